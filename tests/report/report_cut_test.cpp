// An offload's report write cut short by a kill (what a power cut leaves of it too: the
// temporary file on the disk, the journal entry still open), and the start after it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "support/card_fixture.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Our temporary report files below `folder` (none when it is missing).
std::vector<fs::path> report_temps(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().string().ends_with(".tmp-holvex")) out.push_back(it->path());
  return out;
}

std::int64_t open_report_writes(const fs::path& data) {
  auto db = db::Database::open(data / "holvex.db");
  EXPECT_TRUE(db);
  if (!db) return -1;
  return (*db)->query_one("SELECT COUNT(*) FROM operation_journal WHERE op_type = 'report_write' AND state = 'started'")
      ->i64(0)
      .value();
}

std::string start_offload(HarnessProcess& h, CardFixture& f, const std::vector<fs::path>& dests) {
  EXPECT_TRUE(is_ok(h.call("start_drive_watcher")));
  auto card = h.wait_event("card-identified");
  EXPECT_TRUE(card);
  if (!card) return "";
  EXPECT_TRUE(wait_for_card(h, (*card)["id"]));
  json dest_dirs = json::array();
  for (const auto& d : dests) dest_dirs.push_back(d.string());
  const json payload = {{"source_root", f.card.string()},
                        {"dest_dirs", dest_dirs},
                        {"hash_algorithms", {"xxh128"}},
                        {"verify", true},
                        {"card_id", (*card)["id"]},
                        {"card_fingerprint", (*card)["fingerprint"]},
                        {"layout", "{card}"},
                        {"layout_context", {{"project", ""}, {"date", ""}, {"card", "A001"},
                                            {"reel", ""}, {"camera", ""}, {"format", ""}}}};
  auto r = h.call("submit_job", {{"jobType", "backup"}, {"payloadJson", payload.dump()}, {"priority", 0}}, 20s);
  EXPECT_TRUE(is_ok(r)) << r.dump();
  return is_ok(r) ? r["ok"].value("id", "") : "";
}

// Killed while the page is rendered into the data folder's reports: the next start removes
// the temporary file and closes the journal entry.
TEST(ReportCutTest, AKillWhileTheReportIsRenderedLeavesNothingAfterTheNextStart) {
  CardFixture f;
  f.clips(4000, 0);  // a page long enough to be caught while it is written
  const fs::path reports = f.data / "reports";
  {
    HarnessProcess h(f.data, f.env());
    ASSERT_NE(start_offload(h, f, {f.destination("ssd1")}), "");
    ASSERT_TRUE(h.stop_when([&] { return !report_temps(reports).empty(); }, 180s)) << "no report was written";
    h.kill_hard();
  }
  ASSERT_FALSE(report_temps(reports).empty());
  EXPECT_EQ(open_report_writes(f.data), 1);
  {
    HarnessProcess h(f.data, f.env());
    EXPECT_TRUE(is_ok(h.call("get_runtime_capabilities")));
    EXPECT_EQ(h.finish(30s), 0);
  }
  EXPECT_TRUE(report_temps(reports).empty());
  EXPECT_EQ(open_report_writes(f.data), 0);
}

// Killed while the report's copy into a destination's "_Holvex" is on its way (the
// destination's writes held there): the next start removes the copy's temporary file.
TEST(ReportCutTest, AKillWhileTheReportIsCopiedIntoADestinationLeavesNothingAfterTheNextStart) {
  CardFixture f;
  f.clips(3, 0);  // empty clips: the destination gets no write before the report's but its own files'
  CutFs stalled(f.dir.path() / "stalled");
  if (!stalled.mounted()) GTEST_SKIP() << stalled.why();
  const fs::path root = stalled.mount() / "ssd1" / "A001";
  {
    HarnessProcess h(f.data, f.env());
    ASSERT_NE(start_offload(h, f, {stalled.mount() / "ssd1"}), "");
    // Held once the history is there: every later write on that destination is the report's.
    ASSERT_TRUE(h.stop_when([&] { return fs::exists(root / "ascmhl" / "ascmhl_chain.xml"); }, 120s));
    stalled.stall_writes(true);
    ::kill(h.pid(), SIGCONT);
    ASSERT_TRUE(eventually([&] { return stalled.stalled_writes() > 0; }, 60s)) << "the report was never copied";
    ASSERT_EQ(report_temps(root / "_Holvex").size(), 1u);
    // Killed while the write waits; it can end only once the file system answers it, and the
    // harness is dead before any code of its own runs again.
    ::kill(h.pid(), SIGKILL);
    stalled.stall_writes(false);
    h.kill_hard();
  }
  ASSERT_EQ(report_temps(root / "_Holvex").size(), 1u);
  EXPECT_EQ(open_report_writes(f.data), 1);
  {
    HarnessProcess h(f.data, f.env());
    EXPECT_TRUE(is_ok(h.call("get_runtime_capabilities")));
    EXPECT_EQ(h.finish(30s), 0);
  }
  EXPECT_TRUE(report_temps(root / "_Holvex").empty());
  EXPECT_EQ(open_report_writes(f.data), 0);
}

}  // namespace
}  // namespace holvex::test
