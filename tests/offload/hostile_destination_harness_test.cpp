#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <ctime>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/card_fixture.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/special_files.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// What a destination or a user-named path may hold in place of a hash list, a chain or a
// marker: each answers a clear error (or an offload that goes on without that file) well
// inside the waits below, the card still ejects and a running verify still stops on cancel.
struct HostileFixture : CardFixture {
  HostileFixture() { clips(2, 1000); }
  const fs::path d1 = destination("ssd1");
  const fs::path d2 = destination("ssd2");
  const fs::path elsewhere = destination("elsewhere");
};

enum class Road { Offload, OffloadWithLayout, VerifyMhl, GetMhlChain, MhlVerifyJob };

struct Row {
  const char* name;
  Road road;
  // Plants the hostile file and answers the path the command is given (unused for offloads).
  std::function<fs::path(HostileFixture&)> plant;
  std::string expected;  // in the error, or in the offload's result
};

fs::path sparse_file(const fs::path& p, std::uintmax_t size) {
  write_file(p);
  fs::resize_file(p, size);
  return p;
}

const json kLayoutContext = {{"project", "Film"}, {"date", "20250301"}, {"card", "A001"},
                             {"reel", ""},        {"camera", ""},         {"format", ""}};

std::string submit(HarnessProcess& h, const std::string& type, const json& payload) {
  auto r = h.call("submit_job", {{"jobType", type}, {"payloadJson", payload.dump()}, {"priority", 0}}, 20s);
  EXPECT_TRUE(is_ok(r)) << r.dump();
  return r["ok"].value("id", "");
}

// The first "job-completed" or "job-failed" of this job.
std::optional<json> job_end(HarnessProcess& h, const std::string& job_id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const char* name : {"job-completed", "job-failed"})
      if (auto e = h.wait_event(name, 200ms); e && (*e)["job_id"] == job_id) return json{{"event", name}, {"payload", *e}};
  }
  return std::nullopt;
}

TEST(HostileDestinationTest, DestinationFilesAndNamedListsNeverHangTheRoad) {
  const Row rows[] = {
      {"FIFO named ascmhl_chain.xml in a destination", Road::Offload,
       [](HostileFixture& f) {
         EXPECT_TRUE(make_special_file(f.d1 / "ascmhl" / "ascmhl_chain.xml", SpecialFile::Fifo));
         return fs::path();
       },
       "ascmhl_chain.xml: not a regular file"},
      {"chain file linked to a 1 GiB file", Road::Offload,
       [](HostileFixture& f) {
         fs::create_directories(f.d1 / "ascmhl");
         fs::create_symlink(sparse_file(f.elsewhere / "huge.xml", 1ull << 30), f.d1 / "ascmhl" / "ascmhl_chain.xml");
         return fs::path();
       },
       "ascmhl_chain.xml: a symbolic link"},
      {"FIFO named .holvex-offload.json in the layout folder", Road::OffloadWithLayout,
       [](HostileFixture& f) {
         EXPECT_TRUE(make_special_file(f.d1 / "Film" / "20250301" / "A001" / ".holvex-offload.json", SpecialFile::Fifo));
         return fs::path();
       },
       ""},
      {"hash list that is a FIFO", Road::VerifyMhl,
       [](HostileFixture& f) {
         EXPECT_TRUE(make_special_file(f.elsewhere / "list.mhl", SpecialFile::Fifo));
         return f.elsewhere / "list.mhl";
       },
       "MHL error: Failed to read MHL file: {path} is not a regular file"},
      {"hash list that is /dev/zero", Road::VerifyMhl, [](HostileFixture&) { return fs::path("/dev/zero"); },
       "MHL error: Failed to read MHL file: /dev/zero is not a regular file"},
      {"hash list linked to a 1 GiB file", Road::VerifyMhl,
       [](HostileFixture& f) {
         fs::create_symlink(sparse_file(f.elsewhere / "huge.mhl", 1ull << 30), f.elsewhere / "list.mhl");
         return f.elsewhere / "list.mhl";
       },
       // The command resolves the user's path first: the link's target is what is refused.
       "MHL error: Failed to read MHL file: {elsewhere}/huge.mhl is larger than 256 MiB"},
      {"chain file of a hash-list folder that is a FIFO", Road::GetMhlChain,
       [](HostileFixture& f) {
         EXPECT_TRUE(make_special_file(f.elsewhere / "lists" / "_mhl_chain.json", SpecialFile::Fifo));
         return f.elsewhere / "lists";
       },
       "MHL error: Failed to read chain file: {path}/_mhl_chain.json is not a regular file"},
      {"chain file of a hash-list folder linked to a 1 GiB file", Road::GetMhlChain,
       [](HostileFixture& f) {
         fs::create_directories(f.elsewhere / "lists");
         fs::create_symlink(sparse_file(f.elsewhere / "huge.json", 1ull << 30), f.elsewhere / "lists" / "_mhl_chain.json");
         return f.elsewhere / "lists";
       },
       "MHL error: Failed to read chain file: {path}/_mhl_chain.json is a symbolic link"},
      {"verify job over a FIFO", Road::MhlVerifyJob,
       [](HostileFixture& f) {
         EXPECT_TRUE(make_special_file(f.elsewhere / "list.mhl", SpecialFile::Fifo));
         return f.elsewhere / "list.mhl";
       },
       "MHL error: Failed to read MHL file: {path} is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HostileFixture f;
    const fs::path path = row.plant(f);
    std::string expected = row.expected;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{path}", path.string()},
                                     {"{elsewhere}", f.elsewhere.string()}})
      if (const auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
    HarnessProcess h(f.data, f.env());

    switch (row.road) {
      case Road::Offload:
      case Road::OffloadWithLayout: {
        ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
        auto card = h.wait_event("card-identified");
        ASSERT_TRUE(card);
        const std::string card_id = (*card)["id"];
        ASSERT_TRUE(wait_for_card(h, card_id));
        json payload = {{"source_root", f.card.string()},       {"dest_dirs", {f.d1.string(), f.d2.string()}},
                        {"hash_algorithms", {"xxh128"}},         {"verify", true},
                        {"card_id", card_id},                    {"card_fingerprint", (*card)["fingerprint"]}};
        if (row.road == Road::OffloadWithLayout) {
          payload["layout"] = "{project}/{date}/{card}";
          payload["layout_context"] = kLayoutContext;
        }
        const std::string job_id = submit(h, "backup", payload);
        auto end = job_end(h, job_id);
        ASSERT_TRUE(end) << "the offload never ended: " << h.call("get_job", {{"jobId", job_id}}, 20s).dump();
        EXPECT_EQ((*end)["event"], "job-completed") << end->dump();
        const json result = json::parse((*end)["payload"].value("result_json", std::string("{}")));
        EXPECT_EQ(result["all_ok"], true) << "every file arrived: " << result.dump();
        if (!expected.empty()) EXPECT_NE(result.dump().find(expected), std::string::npos) << result.dump();

        // The guard answers (it may ask to confirm the missing hash list), and a forced eject goes.
        const json guarded = h.call("eject_drive", {{"cardId", card_id}}, 20s);
        EXPECT_TRUE(guarded.contains("ok") || guarded.contains("err")) << guarded.dump();
        if (!is_ok(guarded)) EXPECT_TRUE(is_ok(h.call("eject_drive", {{"cardId", card_id}, {"force", true}}, 20s)));
        EXPECT_TRUE(h.wait_event("card-ejected", 20s));
        break;
      }
      case Road::VerifyMhl:
        EXPECT_EQ(err_of(h.call("verify_mhl", {{"mhlPath", path.string()}, {"baseDir", f.elsewhere.string()}}, 20s)),
                  expected);
        break;
      case Road::GetMhlChain:
        EXPECT_EQ(err_of(h.call("get_mhl_chain", {{"mhlDir", path.string()}}, 20s)), expected);
        break;
      case Road::MhlVerifyJob: {
        const std::string job_id =
            submit(h, "mhl_verify", {{"mhl_path", path.string()}, {"base_dir", f.elsewhere.string()}});
        auto end = job_end(h, job_id);
        ASSERT_TRUE(end) << "the verify never ended";
        EXPECT_EQ((*end)["event"], "job-failed");
        EXPECT_EQ((*end)["payload"]["error"], expected) << end->dump();
        break;
      }
    }
    EXPECT_TRUE(is_ok(h.call("get_runtime_capabilities", json::object(), 20s))) << "the commands still answer";
    EXPECT_EQ(h.finish(20s), 0);
  }
}

// What others may leave at each name Holvex writes in a destination (the marker and its
// temporary file, the history's chain and its temporary file, a generation's and a report's
// temporary file, the "ascmhl" and "_Holvex" folders): a FIFO, a device, a link to a file, a
// link to a folder, a folder. Each offload ends within seconds and says in words what it met
// (a warning, or the error that ended it), nothing outside the destination is written, and a
// second offload of the card, cancelled while it runs, ends, after which a forced eject goes.
enum class OwnName { Marker, MarkerTemp, Chain, ChainTemp, GenerationTemp, ReportTemp, History, ReportFolder };
enum class Entry { Fifo, Device, LinkToFile, LinkToFolder, Folder };

const char* entry_text(Entry e) {
  switch (e) {
    case Entry::Fifo: return "FIFO";
    case Entry::Device: return "device";
    case Entry::LinkToFile: return "link to a file";
    case Entry::LinkToFolder: return "link to a folder";
    case Entry::Folder: return "folder";
  }
  return "";
}

// The kind as the warnings name it.
const char* entry_kind(Entry e) {
  switch (e) {
    case Entry::Fifo: return "a FIFO";
    case Entry::Device: return "a character device";
    case Entry::LinkToFile:
    case Entry::LinkToFolder: return "a symbolic link";
    case Entry::Folder: return "a folder";
  }
  return "";
}

std::string stamp(std::time_t t, bool utc, const char* format) {
  std::tm tm{};
  if (utc) gmtime_r(&t, &tm);
  else localtime_r(&t, &tm);
  char buf[40];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// The first "job-completed", "job-failed" or "job-cancelled" of the job, as {event, payload}.
// Looks at least once, however short `within` is.
std::optional<json> job_outcome(HarnessProcess& h, const std::string& job_id, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  do {
    for (const char* name : {"job-completed", "job-failed", "job-cancelled"})
      if (auto e = h.wait_event(name, 20ms); e && (*e)["job_id"] == job_id) return json{{"event", name}, {"payload", *e}};
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

class OwnNamesTest : public ::testing::TestWithParam<OwnName> {};

TEST_P(OwnNamesTest, HostileEntriesAtOurOwnNamesNeverHangTheOffloadAndAreTold) {
  const OwnName name = GetParam();
  for (const Entry entry : {Entry::Fifo, Entry::Device, Entry::LinkToFile, Entry::LinkToFolder, Entry::Folder}) {
    SCOPED_TRACE(entry_text(entry));
    HostileFixture f;
    const fs::path root = f.d1 / "Film" / "20250301" / "A001";
    const fs::path victim = f.elsewhere / "victim.txt", outside = f.elsewhere / "folder";
    write_file(victim, "not Holvex's");
    fs::create_directories(outside);
    HarnessProcess h(f.data, f.env());
    ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
    auto card = h.wait_event("card-identified");
    ASSERT_TRUE(card);
    const std::string card_id = (*card)["id"], fingerprint = (*card)["fingerprint"];
    ASSERT_TRUE(wait_for_card(h, card_id));

    // The card's folder is its own (an earlier offload of it was cut: its marker is there),
    // so this offload goes into it and meets what stands at our names.
    fs::create_directories(root);
    if (name != OwnName::Marker)
      write_file(root / ".holvex-offload.json",
                 json{{"card_fingerprint", fingerprint}, {"started_at", "2025-03-01T09:00:00+00:00"}}.dump(2));
    // Names that hold the time of the write: planted for every second the run may take.
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> at;
    switch (name) {
      case OwnName::Marker: at = {root / ".holvex-offload.json"}; break;
      case OwnName::MarkerTemp: at = {root / ".holvex-offload.json.tmp-holvex"}; break;
      case OwnName::Chain: at = {root / "ascmhl" / "ascmhl_chain.xml"}; break;
      case OwnName::ChainTemp: at = {root / "ascmhl" / "ascmhl_chain.tmp-holvex"}; break;
      case OwnName::GenerationTemp:
        for (std::time_t t = now; t <= now + 30; ++t)
          at.push_back(root / "ascmhl" / ("0001_A001_" + stamp(t, true, "%Y-%m-%d_%H%M%SZ") + ".tmp-holvex"));
        break;
      case OwnName::ReportTemp:
        for (std::time_t t = now; t <= now + 30; ++t)
          at.push_back(root / "_Holvex" / (stamp(t, false, "%Y%m%d_%H%M%S") + "_A001_report.tmp-holvex"));
        break;
      case OwnName::History: at = {root / "ascmhl"}; break;
      case OwnName::ReportFolder: at = {root / "_Holvex"}; break;
    }
    for (const auto& p : at) {
      fs::create_directories(p.parent_path());
      switch (entry) {
        case Entry::Fifo: ASSERT_TRUE(make_special_file(p, SpecialFile::Fifo)); break;
        case Entry::Device:
          if (::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) GTEST_SKIP() << "no right to make a device";
          break;
        case Entry::LinkToFile: fs::create_symlink(victim, p); break;
        case Entry::LinkToFolder: fs::create_symlink(outside, p); break;
        case Entry::Folder: fs::create_directory(p); break;
      }
    }

    // What the user is to be told; a folder at the history's or the report's folder name is
    // the normal case, and the offload is clean.
    const bool folder_is_normal = entry == Entry::Folder && (name == OwnName::History || name == OwnName::ReportFolder);
    std::string told;
    bool fails = false;
    const std::string first = at.front().string();
    const std::string removed = std::string("Removed ") + entry_kind(entry) + " at ";
    switch (name) {
      case OwnName::Marker:
      case OwnName::MarkerTemp:
        if (entry == Entry::Folder) {
          fails = true;
          told = "Cannot write offload marker: " + first + ": Is a directory";
        } else {
          told = removed + first + ", a name Holvex keeps for its own file";
        }
        break;
      case OwnName::Chain:
        told = entry == Entry::LinkToFile || entry == Entry::LinkToFolder ? "ascmhl_chain.xml: a symbolic link"
                                                                          : "ascmhl_chain.xml: not a regular file";
        break;
      case OwnName::ChainTemp:
      case OwnName::GenerationTemp:
        told = entry == Entry::Folder ? "no ASC MHL generation was written: MHL error: Cannot write " + (root / "ascmhl").string()
                                      : removed + (root / "ascmhl").string() + "/";
        break;
      case OwnName::ReportTemp:
        told = entry == Entry::Folder ? "Report not written to " + root.string() + ": Cannot write " : removed + (root / "_Holvex").string() + "/";
        break;
      case OwnName::History:
        told = entry == Entry::LinkToFolder ? first + " is a symbolic link, not a folder of the destination's own"
                                            : first + " is " + entry_kind(entry) + ", not a folder";
        break;
      case OwnName::ReportFolder:
        told = "Report not written to " + root.string() + ": " + first + " is " + entry_kind(entry) + ", not a folder";
        break;
    }
    if (folder_is_normal) told.clear();

    json payload = {{"source_root", f.card.string()},  {"dest_dirs", {f.d1.string(), f.d2.string()}},
                    {"hash_algorithms", {"xxh128"}},    {"verify", true},
                    {"card_id", card_id},               {"card_fingerprint", fingerprint},
                    {"layout", "{project}/{date}/{card}"}, {"layout_context", kLayoutContext}};
    const auto t0 = std::chrono::steady_clock::now();
    const std::string job_id = submit(h, "backup", payload);
    auto end = job_outcome(h, job_id, 30s);
    ASSERT_TRUE(end) << "the offload never ended: " << h.call("get_job", {{"jobId", job_id}}, 20s).dump();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    if (fails) {
      EXPECT_EQ((*end)["event"], "job-failed") << end->dump();
      EXPECT_NE((*end)["payload"].value("error", "").find(told), std::string::npos) << end->dump() << "\n" << told;
    } else {
      ASSERT_EQ((*end)["event"], "job-completed") << end->dump();
      const json result = json::parse((*end)["payload"].value("result_json", std::string("{}")));
      EXPECT_EQ(result["all_ok"], true) << "every file arrived: " << result.dump();
      EXPECT_EQ(result["destinations"][0]["root"], root.string()) << "the card's own folder was used";
      const std::string warnings = result.value("warnings", json::array()).dump();
      if (told.empty()) EXPECT_EQ(warnings, "[]");
      else EXPECT_NE(result.dump().find(json(told).dump().substr(1, json(told).dump().size() - 2)), std::string::npos)
          << result.dump() << "\n" << told;
    }
    EXPECT_EQ(read_file(victim), "not Holvex's");
    EXPECT_TRUE(fs::is_empty(outside)) << "written outside the destination";

    // Again, with a second destination whose writes stall, so that it is still running when
    // cancelled: it ends, and the forced eject then goes.
    CutFs stalled(f.dir.path() / "stalled");
    if (!stalled.mounted()) GTEST_SKIP() << stalled.why();
    stalled.stall_writes(true);
    json held = payload;
    held["dest_dirs"] = {f.d1.string(), (stalled.mount() / "ssd3").string()};
    const std::string again = submit(h, "backup", held);
    // Held in a write on the stalled destination (a run that fails at its marker on the first
    // one never gets there).
    std::optional<json> ended;
    ASSERT_TRUE(eventually([&] { return stalled.stalled_writes() > 0 || (ended = job_outcome(h, again, 0s)); }, 30s))
        << "the second offload neither ran nor ended";
    if (!ended) {
      EXPECT_EQ(h.call("get_job", {{"jobId", again}}, 20s)["ok"]["status"], "running");
      EXPECT_EQ(err_of(h.call("eject_drive", {{"cardId", card_id}, {"force", true}}, 20s)),
                "Eject error: An offload is copying from this card. Cancel the offload before ejecting.");
      EXPECT_TRUE(is_ok(h.call("cancel_job", {{"jobId", again}}, 20s)));
      ended = job_outcome(h, again, 20s);
      ASSERT_TRUE(ended) << "the cancelled offload never ended";
      EXPECT_EQ((*ended)["event"], "job-cancelled") << ended->dump();
    }
    EXPECT_TRUE(is_ok(h.call("eject_drive", {{"cardId", card_id}, {"force", true}}, 20s)));
    EXPECT_TRUE(h.wait_event("card-ejected", 20s));
    EXPECT_EQ(read_file(victim), "not Holvex's");
    EXPECT_TRUE(fs::is_empty(outside)) << "written outside the destination";
    stalled.stall_writes(false);
    EXPECT_EQ(h.finish(20s), 0);
  }
}

std::string own_name_text(const ::testing::TestParamInfo<OwnName>& info) {
  static const char* names[] = {"Marker", "MarkerTemp", "Chain", "ChainTemp", "GenerationTemp", "ReportTemp",
                                "History", "ReportFolder"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(HostileDestinationTest, OwnNamesTest,
                         ::testing::Values(OwnName::Marker, OwnName::MarkerTemp, OwnName::Chain, OwnName::ChainTemp,
                                           OwnName::GenerationTemp, OwnName::ReportTemp, OwnName::History,
                                           OwnName::ReportFolder),
                         own_name_text);

// An offload whose own file write is stuck in a destination whose writes stall (its marker's
// bytes never reach the file system): a cancel ends it within seconds, the forced eject that
// is refused while it copies then goes, and the write left behind completes once the storage
// answers again.
TEST(HostileDestinationTest, ACancelEndsAnOffloadStuckWritingItsOwnFile) {
  HostileFixture f;
  CutFs stalled(f.dir.path() / "stalled");
  if (!stalled.mounted()) GTEST_SKIP() << stalled.why();
  HarnessProcess h(f.data, f.env());
  ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
  auto card = h.wait_event("card-identified");
  ASSERT_TRUE(card);
  const std::string card_id = (*card)["id"];
  ASSERT_TRUE(wait_for_card(h, card_id));
  stalled.stall_writes(true);
  const std::string job_id =
      submit(h, "backup",
             {{"source_root", f.card.string()}, {"dest_dirs", {(stalled.mount() / "ssd1").string(), f.d2.string()}},
              {"hash_algorithms", {"xxh128"}},   {"verify", true},
              {"card_id", card_id},              {"card_fingerprint", (*card)["fingerprint"]},
              {"layout", "{project}/{date}/{card}"}, {"layout_context", kLayoutContext}});
  ASSERT_TRUE(eventually([&] { return stalled.stalled_writes() > 0; }, 30s)) << "the marker's write never began";
  EXPECT_EQ(h.call("get_job", {{"jobId", job_id}}, 20s)["ok"]["status"], "running");
  EXPECT_EQ(err_of(h.call("eject_drive", {{"cardId", card_id}, {"force", true}}, 20s)),
            "Eject error: An offload is copying from this card. Cancel the offload before ejecting.");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(is_ok(h.call("cancel_job", {{"jobId", job_id}}, 20s)));
  auto end = job_outcome(h, job_id, 20s);
  ASSERT_TRUE(end) << "the cancel did not end the offload";
  EXPECT_EQ((*end)["event"], "job-cancelled") << end->dump();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(is_ok(h.call("eject_drive", {{"cardId", card_id}, {"force", true}}, 20s)));
  EXPECT_TRUE(h.wait_event("card-ejected", 20s));
  EXPECT_TRUE(stalled.stalled_writes() > 0) << "the write is still stuck, the offload ended anyway";
  stalled.stall_writes(false);
  const fs::path marker = stalled.mount() / "ssd1" / "Film" / "20250301" / "A001" / ".holvex-offload.json";
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); })) << "the write left behind never completed";
  EXPECT_EQ(h.finish(20s), 0);
}

// A verify job stops on cancel while it hashes, not only between files.
TEST(HostileDestinationTest, RunningVerifyJobStopsOnCancel) {
  HostileFixture f;
  write_file(f.elsewhere / "small.bin", "x");
  // Holes read as fast as memory: far longer than the test still, without costing disk.
  sparse_file(f.elsewhere / "endless.bin", 1ull << 40);
  write_file(f.elsewhere / "list.mhl",
             "<mhl version=\"2.0\"><hashes>"
             "<hash><file>small.bin</file><md5>00000000000000000000000000000000</md5></hash>"
             "<hash><file>endless.bin</file><md5>00000000000000000000000000000000</md5></hash>"
             "</hashes></mhl>");
  HarnessProcess h(f.data, f.env());
  const std::string job_id =
      submit(h, "mhl_verify", {{"mhl_path", (f.elsewhere / "list.mhl").string()}, {"base_dir", f.elsewhere.string()}});
  // The first file's progress: the job is running and now in the second file's hash.
  for (;;) {
    auto p = h.wait_event("job-progress", 30s);
    ASSERT_TRUE(p) << "no progress";
    if ((*p)["job_id"] == job_id) break;
  }
  ASSERT_TRUE(is_ok(h.call("cancel_job", {{"jobId", job_id}}, 20s)));
  auto cancelled = h.wait_event("job-cancelled", 30s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["job_id"], job_id);
  EXPECT_EQ(h.call("get_job", {{"jobId", job_id}}, 20s)["ok"]["status"], "cancelled");
  EXPECT_EQ(h.finish(20s), 0);
}

}  // namespace
}  // namespace holvex::test
