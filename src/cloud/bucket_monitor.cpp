/*
 * Polls buckets for new objects and tells the rest of the program about them. A timer drives the
 * passes, and each pass runs on a blocking thread, lists the stored watches and polls those that
 * are due. A poll lists keys after the watch's last seen key, may start a workflow, emits an event
 * and then stores the new marks, which decide where and when the next poll starts. The monitor and
 * its loops share one Shared object, where a running flag and a generation number decide which
 * loop goes on, and a mutex keeps passes from overlapping.
 */
#include "cloud/bucket_monitor.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "cloud/db.hpp"
#include "cloud/s3_client.hpp"
#include "db/database.hpp"
#include "db/record.hpp"
#include "platform/credential_store.hpp"
#include "workflow/engine.hpp"

namespace holvex::cloud {

namespace {

auto log() { return base::log::logger("holvex_lib::cloud::bucket_monitor"); }

// Upper bound on the keys one poll asks for. A larger backlog is worked off over several polls:
// 2500 unseen objects take three, each starting where the mark of the one before ended.
constexpr std::int32_t kMaxKeysPerPoll = 1000;

// State of one started polling loop. The pending handlers own it through shared_ptr, and it owns
// Shared in turn, so both outlive a BucketMonitor destroyed during a wait or a pass. The runtime
// is only referenced and must outlive the loop.
struct Loop {
  Loop(base::Runtime& rt, asio::io_context& io) : runtime(rt), timer(io) {}
  base::Runtime& runtime;
  asio::steady_timer timer;
  std::shared_ptr<BucketMonitor::Shared> shared;
  std::shared_ptr<base::EventSink> events;
  std::uint64_t generation = 0;
};

// The running flag alone cannot tell two loops apart. After a stop and a quick start it is true
// again, but the generation has gone from 1 to 2, so the loop holding 1 ends.
bool current(const Loop& loop) {
  return loop.shared->running.load() && loop.shared->generation.load() == loop.generation;
}

void next_pass(const std::shared_ptr<Loop>& loop) {
  // The flag is read before the wait: a stop during the wait still lets that pass run.
  if (!current(*loop)) {
    log()->info("Bucket monitor stopped");
    return;
  }
  loop->timer.async_wait([loop](const std::error_code& ec) {
    if (ec) return;
    (void)loop->runtime.spawn_blocking([loop] {
      {
        std::lock_guard one_pass(loop->shared->pass_mu);
        // A newer start owns the polling from here.
        if (loop->shared->generation.load() == loop->generation) run_bucket_monitor_pass(*loop->shared, loop->events.get());
      }
      // Counts from the previous expiry, not from now, so the time a pass takes does not add to
      // the tick. After a pass longer than the tick the new expiry is already past and the next
      // wait completes at once. The next wait is armed only after this, so passes of one loop
      // follow each other.
      loop->timer.expires_at(loop->timer.expiry() + loop->shared->tick);
      next_pass(loop);
    });
  });
}

// Any early return leaves both marks as they were, so the watch stays due and is tried again at
// the next pass from the same key.
Result<void> poll_watch(BucketMonitor::Shared& shared, const BucketWatch& w, base::EventSink* events) {
  const ProviderKeys keys{shared.key, *shared.credentials};
  HOLVEX_TRY(auto provider, get_cloud_provider(*shared.db, keys, w.provider_id));
  if (!provider) return fail(AppError::Cloud("Provider not found for watch {}: {}", w.id, w.provider_id));
  auto credentials = parse_cloud_credentials(provider->credentials_json);
  if (!credentials) return fail(AppError::Cloud("Invalid credentials JSON: parse error"));
  HOLVEX_TRY(auto client, build_s3_client(*credentials));
  // Starting after the last key seen keeps one page enough past the first 1000 objects.
  HOLVEX_TRY(auto listed, list_bucket_objects(client, w.bucket, w.prefix, kMaxKeysPerPoll, w.last_seen_key.value_or("")));
  // An empty result skips the workflow and the event, but the poll time is still stored below.
  const auto keys_new = new_keys_after(listed, w.last_seen_key);
  std::optional<std::string> last_seen = w.last_seen_key;
  if (!keys_new.empty()) {
    const std::string context = bucket_watch_context(w, keys_new);
    if (w.auto_workflow_id) {
      if (shared.workflows) {
        Result<workflow::WorkflowExecution> started = [&] {
          // The engine's mutex is held just for the start call and released when the lambda
          // returns, before the logging and the event.
          std::lock_guard engine_lock(shared.workflows->mutex());
          return shared.workflows->start_workflow_execution(*w.auto_workflow_id, workflow::kTriggerBucketWatch, context);
        }();
        if (started)
          log()->info("Bucket watch {} triggered workflow {} (execution {})", w.id, *w.auto_workflow_id, started->id);
        else
          log()->error("Bucket watch {} failed to trigger workflow {}: {}", w.id, *w.auto_workflow_id,
                       started.error().message());
      } else {
        log()->info("Bucket watch {} found {} new files, would trigger workflow {} (no engine)", w.id, keys_new.size(),
                    *w.auto_workflow_id);
      }
    }
    if (events) base::emit(*events, events::kBucketNewFiles, bucket_new_files(w, keys_new));
    // The last key serves as the mark because S3 lists general purpose buckets in ascending key
    // order and new_keys_after keeps that order.
    last_seen = keys_new.back();
  }
  // Taken after the listing and the workflow start, so the interval to the next poll counts from
  // the end of this work.
  const std::string polled_at = base::now_utc_rfc3339();
  HOLVEX_TRY_VOID(shared.db->with([&](db::Connection& c) { return write_bucket_watch_marks(c, w.id, last_seen, polled_at); }));
  if (!keys_new.empty()) log()->info("Bucket watch {} polled: {} new objects", w.id, keys_new.size());
  return {};
}

}  // namespace

Result<void> insert_bucket_watch(db::Connection& c, const BucketWatch& w) {
  HOLVEX_TRY_VOID(c.execute(db::insert_sql<BucketWatch>(), db::params_of(w)));
  return {};
}

// Writes the marks as well as the settings, so the values in w replace whatever a poll stored
// since w was read. Provider, bucket and creation time are left alone.
Result<void> update_bucket_watch_row(db::Connection& c, const BucketWatch& w) {
  HOLVEX_TRY_VOID(c.execute(
      "UPDATE bucket_watches SET prefix = ?1, auto_workflow_id = ?2, last_seen_key = ?3, last_poll_at = ?4, "
      "enabled = ?5, poll_interval_secs = ?6 WHERE id = ?7",
      {w.prefix, w.auto_workflow_id, w.last_seen_key, w.last_poll_at, w.enabled, w.poll_interval_secs, w.id}));
  return {};
}

Result<void> delete_bucket_watch(db::Connection& c, std::string_view id) {
  HOLVEX_TRY_VOID(c.execute("DELETE FROM bucket_watches WHERE id = ?1", {id}));
  return {};
}

// Touches the two marks and nothing else, so settings edited while a poll was under way are kept.
Result<void> write_bucket_watch_marks(db::Connection& c, std::string_view id,
                                      const std::optional<std::string>& last_seen_key, std::string_view last_poll_at) {
  HOLVEX_TRY_VOID(c.execute("UPDATE bucket_watches SET last_seen_key = ?1, last_poll_at = ?2 WHERE id = ?3",
                            {last_seen_key, last_poll_at, id}));
  return {};
}

// Both marks stay unset: the watch is due at the first pass, and its first poll reports objects
// already in the bucket.
BucketWatch new_bucket_watch(std::string provider_id, std::string bucket, std::optional<std::string> prefix,
                             std::optional<std::string> auto_workflow_id, std::optional<std::int32_t> interval) {
  BucketWatch w;
  w.id = base::uuid_v4();
  w.provider_id = std::move(provider_id);
  w.bucket = std::move(bucket);
  w.prefix = prefix.value_or("");
  w.auto_workflow_id = std::move(auto_workflow_id);
  w.enabled = true;
  w.poll_interval_secs = interval.value_or(30);
  w.created_at = base::now_utc_rfc3339();
  return w;
}

// A watch never polled, or whose stored time cannot be parsed, counts as due; the next successful
// poll then writes a fresh time.
bool watch_is_due(const BucketWatch& w, base::Clock::time_point now) {
  if (!w.enabled) return false;
  if (!w.last_poll_at) return true;
  const auto last = base::parse_rfc3339(*w.last_poll_at);
  if (!last) return true;
  // The cast drops fractions: with an interval of 30, 29.9 seconds count as 29 and the watch waits
  // for a later pass.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  return elapsed >= w.poll_interval_secs;
}

// Keeps the listed order and compares bytewise. The comparison is strict, so the mark itself is
// not reported twice: with "b/2" seen, a list of "b/2" and "b/3" gives "b/3".
std::vector<std::string> new_keys_after(const std::vector<std::string>& listed,
                                        const std::optional<std::string>& last_seen) {
  std::vector<std::string> out;
  for (const auto& k : listed)
    if (!last_seen || std::string_view(k) > std::string_view(*last_seen)) out.push_back(k);
  return out;
}

events::BucketNewFiles bucket_new_files(const BucketWatch& w, const std::vector<std::string>& keys) {
  return {w.bucket, keys, w.provider_id, w.id};
}

// The workflow context carries the same fields as the new-files event, since both are built by
// bucket_new_files.
std::string bucket_watch_context(const BucketWatch& w, const std::vector<std::string>& keys) {
  return to_json_text(base::write_fields(bucket_new_files(w, keys)));
}

BucketMonitor::BucketMonitor(std::shared_ptr<db::Database> db, crypto::FieldKey key,
                             std::shared_ptr<platform::CredentialStore> credentials,
                             std::shared_ptr<workflow::WorkflowEngine> workflows, std::chrono::milliseconds tick)
    : shared_(std::make_shared<Shared>()) {
  shared_->db = std::move(db);
  shared_->key = key;
  shared_->credentials = std::move(credentials);
  shared_->workflows = std::move(workflows);
  shared_->tick = tick;
}

// Does not wait for a pass in progress; the loop's own references keep what it uses alive.
BucketMonitor::~BucketMonitor() { stop(); }

void BucketMonitor::start(base::Runtime& runtime, std::shared_ptr<base::EventSink> events) {
  if (shared_->running.load()) {
    log()->warn("Bucket monitor already running");
    return;
  }
  shared_->running.store(true);
  auto loop = std::make_shared<Loop>(runtime, runtime.io());
  loop->shared = shared_;
  loop->events = std::move(events);
  loop->generation = ++shared_->generation;
  // An expiry of now makes the first pass run without waiting a tick.
  loop->timer.expires_at(std::chrono::steady_clock::now());
  log()->info("Bucket monitor started");
  next_pass(loop);
}

void BucketMonitor::stop() { shared_->running.store(false); }

void BucketMonitor::run_pass(base::EventSink* events) {
  // The same mutex the timed loop takes, so a pass run by hand cannot read marks that another pass
  // is about to move. It works whether or not the monitor is started.
  std::lock_guard one_pass(shared_->pass_mu);
  run_bucket_monitor_pass(*shared_, events);
}

void run_bucket_monitor_pass(BucketMonitor::Shared& shared, base::EventSink* events) {
  shared.passes.fetch_add(1);
  auto watches = shared.db->with([](db::Connection& c) { return list_bucket_watches(c); });
  if (!watches) {
    log()->error("Failed to list bucket watches: {}", watches.error().message());
    return;
  }
  for (const auto& w : *watches) {
    if (!watch_is_due(w, base::Clock::now())) continue;
    // A failed watch is logged and the pass goes on, so one bad provider does not hold up the
    // others.
    if (auto r = poll_watch(shared, w, events); !r) log()->error("Bucket watch {} poll failed: {}", w.id, r.error().message());
  }
}

}  // namespace holvex::cloud
