// The long reads of a path the user named are answered with an error once no byte moved for
// their window, and only then: through the harness, on a mount that is slow but steady, and
// on one whose reads stop midway.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "support/cut_fs.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

namespace holvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// `seconds` of a mono 16-bit tone at 48 kHz as a WAV file: a clip whose whole read is long.
std::string wav_of(std::uint32_t seconds) {
  const std::uint32_t data = seconds * 48000u * 2u;
  std::string out;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(48000 * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  for (std::uint32_t i = 0; i < data / 2; ++i) u16(static_cast<std::uint16_t>((i % 100) * 300));
  return out;
}

std::string md5_of(const fs::path& file) {
  const base::HashAlgorithm md5[] = {base::HashAlgorithm::Md5};
  auto h = base::hash_file(file, md5, [](std::uint64_t) {}, nullptr);
  if (!h) throw std::runtime_error("no md5 of " + file.string());
  return h->front().hex;
}

std::string err_of(const json& r) { return r.contains("err") ? r["err"].get<std::string>() : std::string(); }

struct Mount {
  test::TempDir dir;
  test::CutFs fs{dir.path() / "share"};
  fs::path clip = fs.mount() / "A001C001.wav";
  fs::path mhl = fs.mount() / "A001.mhl";

  Mount() {
    if (!fs.mounted()) return;
    test::write_file(dir.path() / "local.wav", wav_of(16));  // 1.5 MB
    test::write_file(clip, test::read_file(dir.path() / "local.wav"));
    test::write_file(mhl, "<hashlist version=\"1.1\"><hash><file>A001C001.wav</file><md5>" +
                              md5_of(dir.path() / "local.wav") + "</md5></hash></hashlist>");
  }
};

struct LongRead {
  const char* name;
  std::function<json(const Mount&)> args;
  fs::path Mount::* path;  // the path its error names
  // The slow mount's answer to each read: a decoder reads a little at a time, a hash 1 MiB.
  std::chrono::milliseconds pace;
};

const LongRead kLongReads[] = {
    {"extract_audio_waveform", [](const Mount& m) { return json{{"clipPath", m.clip.string()}, {"samplesCount", 100}}; },
     &Mount::clip, 400ms},
    {"verify_mhl", [](const Mount& m) { return json{{"mhlPath", m.mhl.string()}, {"baseDir", m.fs.mount().string()}}; },
     &Mount::mhl, 1500ms},
};

// The window of no progress the test kit sets; each of the mount's reads answers within it.
constexpr auto kWindow = 2000ms;

std::map<std::string, std::string> env() { return {{"HOLVEX_TEST_STALLED_FILE_MS", "2000"}}; }

TEST(PathProgressTest, SlowButSteadyReadIsNotCut) {
  for (const auto& c : kLongReads) {
    SCOPED_TRACE(c.name);
    Mount m;
    if (!m.fs.mounted()) GTEST_SKIP() << m.fs.why();
    m.fs.pace_reads(c.pace);
    test::HarnessProcess h(m.dir.path() / "data", env());
    const auto started = std::chrono::steady_clock::now();
    const json r = h.call(c.name, c.args(m), 120s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(r.contains("ok")) << r;
    if (c.name == std::string("verify_mhl")) EXPECT_EQ(r["ok"]["verified"], 1) << r;
    // Otherwise the case shows nothing: the read must outlast the window.
    EXPECT_GT(took, kWindow + 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  }
}

// Nine hash lists verified at once from a slow but steady share: the ninth waits for its turn
// longer than the window, behind eight that move, and is not told its share stopped.
TEST(PathProgressTest, ALongReadQueuedBehindMovingOnesIsNotCut) {
  test::TempDir dir;
  test::CutFs share(dir.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  const std::string clip = wav_of(312);  // 30 MB: thirty reads of 1 MiB
  test::write_file(dir.path() / "local.wav", clip);
  const std::string md5 = md5_of(dir.path() / "local.wav");
  for (int i = 0; i < 9; ++i) {
    const std::string name = "A00" + std::to_string(i) + ".wav";
    test::write_file(share.mount() / name, clip);
    test::write_file(share.mount() / ("A00" + std::to_string(i) + ".mhl"),
                     "<hashlist version=\"1.1\"><hash><file>" + name + "</file><md5>" + md5 + "</md5></hash></hashlist>");
  }
  share.pace_reads(300ms);
  // A window wide enough that one paced read of 1 MiB (eight requests of 128 KiB) fits in it
  // even on a loaded machine under the sanitizers; each file still takes several windows.
  test::HarnessProcess h(dir.path() / "data", {{"HOLVEX_TEST_STALLED_FILE_MS", "5000"}});
  std::vector<long> sent;
  for (int i = 0; i < 9; ++i)
    sent.push_back(h.send("verify_mhl", {{"mhlPath", (share.mount() / ("A00" + std::to_string(i) + ".mhl")).string()},
                                         {"baseDir", share.mount().string()}}));
  for (const long id : sent) {
    const json r = h.reply_to(id, 120s);
    ASSERT_TRUE(r.contains("ok")) << r;
    EXPECT_EQ(r["ok"]["verified"], 1) << r;
  }
}

TEST(PathProgressTest, ReadThatStopsMidwayIsAnsweredAtItsWindow) {
  for (const auto& c : kLongReads) {
    SCOPED_TRACE(c.name);
    Mount m;
    if (!m.fs.mounted()) GTEST_SKIP() << m.fs.why();
    m.fs.hold_read("/" + m.clip.filename().string(), 1u << 20);
    test::HarnessProcess h(m.dir.path() / "data", env());
    const json r = h.call(c.name, c.args(m), 60s);
    EXPECT_TRUE(m.fs.read_held());
    const std::string path = (m.*c.path).string();
    EXPECT_EQ(err_of(r), "IO error: " + path +
                             " stopped answering: nothing was read or written for 2 s; its disk or network share "
                             "may have stopped responding")
        << r;
    m.fs.release_read();
  }
}

}  // namespace
}  // namespace holvex
