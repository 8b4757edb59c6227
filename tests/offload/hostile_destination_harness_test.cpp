#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/card_fixture.hpp"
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
