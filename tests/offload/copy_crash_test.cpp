#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include "db/database.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload_test_support.hpp"
#include "support/harness_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Tells the parent once the first block is on every destination, then copies slowly so
// the kill lands in the middle of the file.
struct SlowSink : CopyProgressSink {
  int notify_fd;
  bool told = false;
  explicit SlowSink(int fd) : notify_fd(fd) {}
  void add_copied(std::uint64_t) override {
    if (!told) {
      (void)!::write(notify_fd, "1", 1);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void add_verified(std::uint64_t) override {}
};

TEST(VerifiedCopyCrashTest, KilledMidCopyLeavesNothingHalfWrittenAfterStartupRecovery) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path card = dir.path() / "card";
  const std::vector<fs::path> roots = {dir.path() / "d1", dir.path() / "d2"};
  const std::string rel = "A001/A001C001.mxf";
  const std::string content = random_content(40 * 1024 * 1024, 5);
  write_file(card / rel, content);
  fs::create_directories(data);
  {
    auto created = db::Database::open(data / "holvex.db");
    ASSERT_TRUE(created) << created.error().message();
  }

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    auto db = db::Database::open(data / "holvex.db");
    auto files = model::list_card_files(card);
    if (!db || !files || files->size() != 1) ::_exit(3);
    SlowSink sink(pipefd[1]);
    CopyOptions options{{base::HashAlgorithm::Xxh128}, std::make_shared<std::atomic<bool>>(false), *db, true};
    (void)copy_file_verified(files->front(), roots, options, sink);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char c = 0;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1) << "the copy never started";
  ::close(pipefd[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Interrupted state: part files with data, no final names, rows still "started".
  for (const auto& r : roots) {
    EXPECT_FALSE(fs::exists(r / rel)) << "a final name appeared before verification";
    ASSERT_TRUE(fs::exists(part_path_for(r / rel)));
    EXPECT_GT(fs::file_size(part_path_for(r / rel)), 0u);
    EXPECT_LT(fs::file_size(part_path_for(r / rel)), content.size());
  }
  {
    auto db = *db::Database::open(data / "holvex.db");
    auto rows = *db->query("SELECT state FROM operation_journal WHERE op_type = 'copy_temp' ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(*row.text(0), "started");
  }

  // Start the application: its start-up recovery resolves the journal.
  test::HarnessProcess h(data);
  EXPECT_EQ(h.finish(), 0) << h.stderr_text();

  for (const auto& r : roots) {
    EXPECT_FALSE(fs::exists(part_path_for(r / rel))) << "no part file survives";
    EXPECT_FALSE(fs::exists(r / rel)) << "no final file is half-written";
  }
  auto db = *db::Database::open(data / "holvex.db");
  auto rows = *db->query("SELECT state FROM operation_journal WHERE op_type = 'copy_temp' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(*row.text(0), "failed:interrupted; temp file removed");
  EXPECT_EQ(read_file(card / rel), content) << "the card is untouched";
}

// Every path below `root` whose name ends with `suffix`.
std::vector<fs::path> named(const fs::path& root, std::string_view suffix) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().native().ends_with(suffix)) out.push_back(e.path());
  return out;
}

// The station killed (SIGKILL) while it offloads 500 small files, at several moments of the
// batches. Three are states on disk, caught by stopping the station until it is in them, so
// the kill lands there however fast the disk is: the first batch being written, the first
// batch written and being flushed, and the second batch under way with the first in place.
// Four are moments the progress reports or the clock pick, which may fall anywhere: while
// the second batch is counted, once every copy is done, and 30 and 150 ms in. After the
// next start's recovery there is no part file, no final file that differs from the card and
// no journal row left "started"; the offload run again copies only the files that were not
// verified before the kill, and finds the others in place.
TEST(VerifiedCopyCrashTest, KilledMidBatchThenRecoveryAndARerunThatCopiesOnlyWhatWasNotVerified) {
  test::TempDir dir;
  const fs::path card = dir.path() / "card";
  constexpr std::size_t kFiles = 500;
  static_assert(kFiles > kBatchFiles && kFiles < 2 * kBatchFiles, "two batches, the second one shorter");
  std::vector<std::string> rels, contents;
  std::map<std::string, std::size_t> size_of, part_size_of;  // file or part file name -> size on the card
  for (std::size_t i = 0; i < kFiles; ++i) {
    rels.push_back(fmt::format("A001/FRAMES/A001_{:05}.dng", i));
    contents.push_back(random_content(64 * 1024 + (i * 7919) % (192 * 1024), static_cast<unsigned>(i + 1)));
    write_file(card / rels.back(), contents.back());
    const fs::path name = fs::path(rels.back()).filename();
    size_of[name.string()] = part_size_of[part_path_for(name).filename().string()] = contents.back().size();
  }
  const nlohmann::json kContext = {{"project", "Film"}, {"date", "20250301"}, {"card", "A001"},
                                   {"reel", ""},        {"camera", ""},         {"format", ""}};
  // What both destinations hold of the card's files: part files (and how many are whole)
  // and files under their final names.
  struct OnDisk {
    std::size_t parts = 0, whole_parts = 0, finals = 0;
    // Destinations holding a whole first batch of part files and no final file.
    std::size_t flushing_destinations = 0;
  };
  auto on_disk_under = [&](const fs::path& folder) {
    OnDisk d;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (size_of.contains(name)) ++d.finals;
      const auto part = part_size_of.find(name);
      if (part == part_size_of.end()) continue;
      ++d.parts;
      if (it->file_size(ec) == part->second) ++d.whole_parts;
    }
    return d;
  };
  auto on_disk = [&](const fs::path& run) {
    OnDisk all;
    for (const char* dest : {"d1", "d2"}) {
      const OnDisk d = on_disk_under(run / dest);
      all.parts += d.parts;
      all.whole_parts += d.whole_parts;
      all.finals += d.finals;
      if (d.parts == kBatchFiles && d.whole_parts == d.parts && d.finals == 0) ++all.flushing_destinations;
    }
    return all;
  };
  constexpr std::size_t kFirstBatchCopies = 2 * kBatchFiles;
  using Progress = nlohmann::json;
  struct Moment {
    const char* name;
    std::function<bool(const OnDisk&)> stop_in;      // a state on disk
    std::function<bool(const Progress&)> kill_when;  // or the first progress that says so
    std::chrono::milliseconds delay{0};              // or this long after the first progress
  };
  const Moment moments[] = {
      {"first batch being written",
       [](const OnDisk& d) { return d.finals == 0 && d.parts > 0 && d.parts < kFirstBatchCopies; }},
      // In one destination at least: each goes on at its own pace, so on a loaded machine one
      // may put files in place while the other is still flushing.
      {"first batch written and being flushed", [](const OnDisk& d) { return d.flushing_destinations > 0; }},
      {"second batch under way, the first in place",
       [](const OnDisk& d) { return d.finals >= kFirstBatchCopies && d.parts > 0; }},
      {"second batch counted", nullptr,
       [](const Progress& p) { return p["files_done"] >= kBatchFiles && p["files_done"] < kFiles; }},
      {"every copy done", nullptr, [](const Progress& p) { return p["files_done"] == kFiles; }},
      {"30 ms in", nullptr, nullptr, std::chrono::milliseconds(30)},
      {"150 ms in", nullptr, nullptr, std::chrono::milliseconds(150)},
  };
  int in_flight_kills = 0;  // kills that left part files or open journal rows behind
  for (std::size_t m = 0; m < std::size(moments); ++m) {
    const auto& moment = moments[m];
    SCOPED_TRACE(moment.name);
    const fs::path run = dir.path() / ("run" + std::to_string(m));
    const fs::path data = run / "data";
    const std::vector<fs::path> dests = {run / "d1", run / "d2"};
    const nlohmann::json payload = {{"source_root", card.string()},
                                    {"dest_dirs", {dests[0].string(), dests[1].string()}},
                                    {"layout", "{project}/{date}/{card}"},
                                    {"layout_context", kContext},
                                    {"card_fingerprint", "fp-kill-batch"},
                                    {"hash_algorithms", {"xxh128"}},
                                    {"verify", true}};
    auto submit = [&](test::HarnessProcess& h) {
      auto r = h.call("submit_job", {{"jobType", "backup"}, {"payloadJson", payload.dump()}, {"priority", 0}});
      EXPECT_TRUE(test::is_ok(r)) << r.dump();
      return r["ok"].value("id", "");
    };
    {
      test::HarnessProcess h(data);
      const std::string job = submit(h);
      if (moment.stop_in) {
        ASSERT_TRUE(h.stop_when([&] { return moment.stop_in(on_disk(run)); }, std::chrono::seconds(180)))
            << "the offload never got there";
      } else {
        for (bool first = true;;) {
          auto p = h.wait_event("offload-progress", std::chrono::seconds(120));
          ASSERT_TRUE(p) << "the offload never reported";
          if ((*p)["job_id"] != job) continue;
          if (first && moment.delay.count() > 0) {
            std::this_thread::sleep_for(moment.delay);
            break;
          }
          first = false;
          if (moment.kill_when && moment.kill_when(*p)) break;
          if ((*p)["files_done"] == kFiles && (*p)["current_file"].is_null()) break;  // the last report
        }
      }
      h.kill_hard();
    }
    const std::vector<fs::path> roots = {dests[0] / "Film/20250301/A001", dests[1] / "Film/20250301/A001"};
    {
      auto db = *db::Database::open(data / "holvex.db");
      const bool open_rows = !db->query("SELECT id FROM operation_journal WHERE state = 'started'")->empty();
      if (open_rows || !named(run, model::kPartSuffix).empty()) ++in_flight_kills;
    }

    // The next start resolves what the kill left.
    {
      test::HarnessProcess h(data);
      EXPECT_EQ(h.finish(), 0) << h.stderr_text();
    }
    EXPECT_TRUE(named(run, model::kPartSuffix).empty()) << "no part file survives the recovery";
    std::map<fs::path, std::size_t> in_place;  // per root: the files already there
    for (const auto& root : roots) {
      for (std::size_t i = 0; i < kFiles; ++i) {
        if (!fs::exists(root / rels[i])) continue;
        ++in_place[root];
        EXPECT_EQ(read_file(root / rels[i]), contents[i]) << "a final file differs from the card: " << rels[i];
      }
    }
    {
      auto db = *db::Database::open(data / "holvex.db");
      EXPECT_TRUE(db->query("SELECT id FROM operation_journal WHERE state = 'started'")->empty())
          << "every journal row is resolved";
    }

    // The offload again: what was verified before the kill is found in place, the rest copied.
    test::HarnessProcess h(data);
    const std::string again = submit(h);
    auto done = h.wait_event("job-completed", std::chrono::seconds(180));
    ASSERT_TRUE(done) << h.call("get_job", {{"jobId", again}}).dump();
    const auto result = nlohmann::json::parse((*done)["result_json"].get<std::string>());
    EXPECT_EQ(result["all_ok"], true) << result.dump();
    EXPECT_EQ(result["folder"], "Film/20250301/A001") << "the same folder, not a new one";
    ASSERT_EQ(result["destinations"].size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      const auto& d = result["destinations"][k];
      EXPECT_EQ(d["files_ok"], kFiles) << d.dump();
      EXPECT_EQ(d["files_resumed"], in_place[roots[k]]) << "only the files not in place were copied: " << d.dump();
    }
    h.finish();
    for (const auto& root : roots)
      for (std::size_t i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(root / rels[i]), contents[i]) << rels[i];
    EXPECT_TRUE(named(run, model::kPartSuffix).empty());
  }
  EXPECT_GE(in_flight_kills, 3) << "the kills stopped in a state on disk land while copies are under way";
}

}  // namespace
}  // namespace holvex::offload
