// Backfill benchmark: 100,000 jobs and 20,000 ingest sessions queued for the portal by the
// backfill as built (one transaction per source on the held connection), against the same
// enqueues committed one by one, in the same run, each into a fresh outbox.
//   scripts/bench portal_backfill [--jobs 100000] [--sessions 20000] [--baseline-rows 120000]
// --baseline-rows times only the first N of those enqueues one by one (each commit waits for
// the disk), and the rate is compared.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/util.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "portal_sync/backfill.hpp"
#include "portal_sync/engine.hpp"
#include "portal_sync/outbox.hpp"

namespace fs = std::filesystem;
using namespace holvex;
using bench::Clock;
using bench::die;
using bench::seconds_since;

namespace {

// Everything goes in through one transaction, so seeding costs a single commit however many rows
// are asked for.
std::shared_ptr<db::Database> seeded(const fs::path& path, long jobs, long sessions) {
  auto db = db::Database::open(path);
  if (!db) die(db.error().message());
  auto r = (*db)->transaction([&](db::Connection& c) -> Result<void> {
    // Session and card ids differ for each i, while card_name wraps after a thousand: i = 1234
    // gives session-001234, card-1234 and A234. total_bytes starts at 64 GiB and grows by one byte
    // per session.
    for (long i = 0; i < sessions; ++i)
      HOLVEX_TRY_VOID(c.query_cached(
          "INSERT INTO ingest_sessions (id, card_id, card_name, card_format, operator_name, started_at, completed_at, "
          "status, source_path, total_bytes, total_clips) VALUES (?1, ?2, ?3, 'arri', 'Ana', "
          "'2025-01-01T10:00:00Z', '2025-01-01T11:00:00Z', 'completed', '/media/card', ?4, ?5)",
          {fmt::format("session-{:06}", i), fmt::format("card-{}", i), fmt::format("A{:03}", i % 1000),
           std::int64_t{68719476736} + i, i % 400}));
    for (long i = 0; i < jobs; ++i)
      HOLVEX_TRY_VOID(
          c.query_cached("INSERT INTO jobs (id, job_type, status, payload_json, created_at) VALUES "
                         "(?1, 'backup', 'completed', '{}', '2025-01-02T00:00:00Z')",
                         {fmt::format("job-{:06}", i)}));
    return {};
  });
  if (!r) die(r.error().message());
  return *db;
}

// Fields stand in the column order of the outbox query in main, which fills them by position;
// moving one means moving the other.
struct Event {
  std::string type, id, at, org;
  std::optional<std::string> site;
  json payload;
};

}  // namespace

int main(int argc, char** argv) {
  long jobs = 100000, sessions = 20000, baseline_rows = -1;
  // Stops one short of the end so that argv[i + 1] exists. With `--jobs 500` the pass at i = 2
  // looks at "500" itself and matches nothing.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--jobs") jobs = std::stol(argv[i + 1]);
    if (a == "--sessions") sessions = std::stol(argv[i + 1]);
    if (a == "--baseline-rows") baseline_rows = std::stol(argv[i + 1]);
  }
  base::log::set_source_level("holvex_lib::db::migrations", spdlog::level::warn);
  const fs::path dir = fs::temp_directory_path() / fmt::format("holvex-bench-portal-backfill-{}", ::getpid());
  fs::create_directories(dir);

  auto secrets = std::make_shared<crypto::SecretStore>();
  auto built_db = seeded(dir / "built.db", jobs, sessions);
  auto engine = std::make_shared<portal_sync::PortalSyncEngine>(
      built_db,
      [&] {
        portal_sync::PortalSyncConfig c;
        c.org_id = "org-bench";
        c.site_id = "site-1";
        return c;
      }(),
      secrets);

  auto t0 = Clock::now();
  auto result = portal_sync::run_portal_manual_backfill(*engine);
  const double built_s = seconds_since(t0);
  if (!result) die(result.error().message());
  const long rows = static_cast<long>(result->ingest_sessions_enqueued) + result->activity_enqueued;
  // The rate is rows over seconds, so it has to rest on the full set: the defaults must give
  // 100,000 + 20,000 = 120,000.
  if (rows != jobs + sessions) die(fmt::format("backfill queued {} of {} events", rows, jobs + sessions));

  // The same events, read back in the order they were queued (not timed).
  std::vector<Event> events;
  auto read = built_db->query(
      "SELECT event_type, event_id, occurred_at, org_id, site_id, payload_json "
      "FROM portal_sync_outbox ORDER BY rowid");
  if (!read) die(read.error().message());
  // The payload is parsed here, ahead of the second clock, so the timed loop pays for enqueueing
  // and not for parsing. site_id is the one column read as possibly null.
  for (const auto& r : *read)
    events.push_back({*r.text(0), *r.text(1), *r.text(2), *r.text(3), *r.opt_text(4), json::parse(*r.text(5))});
  // A negative count, the default, means all events, and a count beyond what was read is cut down:
  // with 120,000 events, 500 stays 500 and 200,000 becomes 120,000.
  const long n = baseline_rows < 0 ? static_cast<long>(events.size()) : std::min<long>(baseline_rows, events.size());

  auto one_by_one = *db::Database::open(dir / "one-by-one.db");
  t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    const auto& e = events[static_cast<std::size_t>(i)];
    // No transaction surrounds this call, so each enqueue commits by itself. An error and a false
    // answer both end the run, because a row not added would distort the baseline.
    auto added = portal_sync::enqueue_portal_event(*one_by_one, e.type, e.id, e.at, e.org, e.site, e.payload);
    if (!added || !*added) die("an enqueue one by one failed");
  }
  const double autocommit_s = seconds_since(t0);

  // Rates keep the two comparable when the baseline ran fewer rows: 120,000 rows in 4 s is 30,000
  // per second, 1,000 rows in 0.5 s is 2,000, and the ratio printed is 15.00.
  const double built_rate = rows / built_s;
  const double autocommit_rate = n / autocommit_s;
  std::printf("jobs %ld\nsessions %ld\n", jobs, sessions);
  std::printf("backfill_s %.3f\nautocommit_rows %ld\nautocommit_s %.3f\n", built_s, n, autocommit_s);
  std::printf("backfill_rows_per_s %.0f\nautocommit_rows_per_s %.0f\n", built_rate, autocommit_rate);
  std::printf("backfill_vs_autocommit %.2f (target >= 10)\n", built_rate / autocommit_rate);
  fs::remove_all(dir);
  return 0;
}
