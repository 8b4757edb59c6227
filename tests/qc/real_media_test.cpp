// The measured checks with Debian's ffmpeg and ffprobe on clips made here.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "parser/probe.hpp"
#include "qc/profile.hpp"
#include "qc/qc_support.hpp"
#include "qc/runner.hpp"

namespace holvex::qc::testing {
namespace {

class QcRealMediaTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("holvex-qc-media");
    make_black_gap_clip(black());
    // 13 s of tone with six 1.2 s silences.
    make_clip({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=13", "-af",
               "volume=volume=0:enable='between(t,1,2.2)+between(t,3,4.2)+between(t,5,6.2)+between(t,7,8.2)+"
               "between(t,9,10.2)+between(t,11,12.2)'",
               "-c:a", "pcm_s16le", silences().string()});
    // 10.000 s of picture with 10.080 s of PCM sound.
    make_clip({"-f", "lavfi", "-i", "color=c=blue:s=160x120:r=25:d=10", "-f", "lavfi", "-t", "10.08", "-i",
               "anullsrc=r=48000:cl=mono", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
               "pcm_s16le", drift().string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path black() { return dir_->path() / "black_gaps.mov"; }
  static fs::path silences() { return dir_->path() / "silences.wav"; }
  static fs::path drift() { return dir_->path() / "drift.mov"; }

  static QcProfile standard() {
    for (auto& p : builtin_qc_profiles())
      if (p.id == "standard") return p;
    return {};
  }
  static const QcCheckResult* result_of(const QcResult& r, const std::string& id) {
    for (const auto& c : r.results)
      if (c.check_id == id) return &c;
    return nullptr;
  }
  static test::TempDir* dir_;
};

test::TempDir* QcRealMediaTest::dir_ = nullptr;

const json kSound = {{"audio_channels", 1}, {"duration_frames", 250}, {"fps", 25.0}};

TEST_F(QcRealMediaTest, StandardProfileMeasuresGapsSilencesAndDrift) {
  struct Expect {
    fs::path file;
    json clip;
    std::string check_id;
    QcSeverity severity;
    std::string message;
    std::size_t detail_lines;
  };
  const std::vector<Expect> expects = {
      {black(), json::object(), "black_frame", QcSeverity::Warn, "4 black segments detected (threshold: 3)", 4},
      // Over half of it silent: judged by length before the count.
      {silences(), kSound, "silence", QcSeverity::Fail,
       "Silent for 7.2 s from 00:00:01.00 (longest 1.2 s, 55 % of the clip)", 6},
      {drift(), kSound, "av_sync", QcSeverity::Fail, "A/V drift: 80.0ms exceeds 40ms threshold", 1},
  };
  for (const auto& e : expects) {
    SCOPED_TRACE(e.check_id);
    const auto result = run_qc_profile(e.clip, e.file.string(), standard(), "card", "clip");
    const auto* r = result_of(result, e.check_id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->severity, e.severity);
    EXPECT_EQ(r->message, e.message);
    ASSERT_TRUE(r->details);
    EXPECT_EQ(std::count(r->details->begin(), r->details->end(), '\n') + 1, static_cast<long>(e.detail_lines))
        << *r->details;
  }
  const auto synced = run_qc_profile(kSound, drift().string(), standard(), "card", "clip");
  EXPECT_EQ(result_of(synced, "av_sync")->details, "Video: 10.000s, Audio: 10.080s");
}

TEST_F(QcRealMediaTest, AnUnreadableFileFailsTheMeasuredChecks) {
  // The first 2 kB of a clip: no black frame, no silence and no stream can be measured.
  const fs::path cut = dir_->path() / "cut.mov";
  write_file(cut, read_file(black()).substr(0, 2048));
  const auto result = run_qc_profile(kSound, cut.string(), standard(), "card", "clip");
  EXPECT_EQ(result.overall_status, QcSeverity::Fail);
  for (const char* id : {"black_frame", "silence", "av_sync"}) {
    SCOPED_TRACE(id);
    const auto* r = result_of(result, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->severity, QcSeverity::Fail);
    const std::string program = std::string(id) == "av_sync" ? "ffprobe" : "ffmpeg";
    EXPECT_TRUE(r->message.starts_with("Check failed with error: QC error: " + program + " exited with code "))
        << r->message;
  }
}

// Clips a DIT meets on a card, each judged by the three built-in profiles as the user sees
// the verdicts: "-" where the profile does not run the check.
class QcProfileTableTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("holvex-qc-table");
    const auto d = dir_->path();
    // 10 s of picture and tone, its index at the front as cameras and faststart write it.
    const std::vector<std::string> video = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
                                            "yuv420p", "-c:a", "pcm_s16le", "-movflags", "+faststart"};
    auto with = [&](std::vector<std::string> in, const fs::path& out, std::vector<std::string> extra = {}) {
      in.insert(in.end(), video.begin(), video.end());
      in.insert(in.end(), extra.begin(), extra.end());
      in.push_back(out.string());
      make_clip(in);
    };
    const std::vector<std::string> picture_and_tone = {
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=10", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=10"};
    with(picture_and_tone, d / "clean.mov");
    const std::string clean = read_file(d / "clean.mov");
    for (int pct : {35, 70, 99}) write_file(d / fmt::format("cut{}.mov", pct), clean.substr(0, clean.size() * pct / 100));
    // 3 kB of noise in the middle of the media data: one packet damaged, the rest intact.
    std::string damaged = clean;
    for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 3000; ++i)
      damaged[i] = static_cast<char>((i * 37) & 0xff);
    write_file(d / "damaged.mov", damaged);
    with({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=10", "-f", "lavfi", "-i",
          "anullsrc=r=48000:cl=mono", "-t", "10"},
         d / "black.mov");
    with(picture_and_tone, d / "gaps.mov",
         {"-vf", "drawbox=t=fill:c=black:enable='between(t,3.2,5.19)'", "-af", "volume=0:enable='between(t,4,7)'"});
    with(picture_and_tone, d / "timecode.mov", {"-timecode", "01:02:03:04"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::TempDir* dir_;
};

test::TempDir* QcProfileTableTest::dir_ = nullptr;

// `pattern` with each "*" standing for any text (sizes and counts the encoder decides).
bool matches(const std::string& text, const std::string& pattern) {
  std::string re;
  for (char ch : pattern) {
    if (ch == '*') re += ".*";
    else if (std::string_view("\\^$.|?+()[]{}").find(ch) != std::string_view::npos) re += std::string("\\") + ch;
    else re += ch;
  }
  return std::regex_match(text, std::regex(re));
}

TEST_F(QcProfileTableTest, EachProfileJudgesDamagedAndEmptyMedia) {
  struct Row {
    std::string file;
    std::string check_id;
    std::array<std::string, 3> verdicts;  // quick, standard, strict: "severity: message"
  };
  const std::vector<Row> rows = {
#include "qc/profile_table.inc"
  };
  const json clip = {{"codec", "h264"}, {"audio_channels", 1}, {"duration_frames", 250}, {"fps", 25.0}};
  const auto profiles = builtin_qc_profiles();
  std::map<std::pair<std::string, std::string>, QcResult> runs;
  for (const auto& row : rows) {
    for (std::size_t p = 0; p < 3; ++p) {
      SCOPED_TRACE(row.file + " " + row.check_id + " " + profiles[p].id);
      json c = clip;
      if (row.file == "timecode.mov") {
        auto probe = parser::probe_media(dir_->path() / row.file);
        ASSERT_TRUE(probe && probe->timecode);
        c["timecode_in"] = {{"fps", probe->timecode->fps},         {"frames", probe->timecode->frames},
                            {"hours", probe->timecode->hours},     {"minutes", probe->timecode->minutes},
                            {"seconds", probe->timecode->seconds}};
      }
      auto key = std::pair{row.file + (c.contains("timecode_in") ? "+tc" : ""), profiles[p].id};
      if (!runs.contains(key))
        runs[key] = run_qc_profile(c, (dir_->path() / row.file).string(), profiles[p], "card", "clip");
      const QcCheckResult* r = nullptr;
      for (const auto& x : runs[key].results)
        if (x.check_id == row.check_id) r = &x;
      const std::string seen = r ? fmt::format("{}: {}", to_string(r->severity), r->message) : "-";
      EXPECT_TRUE(matches(seen, row.verdicts[p])) << seen << "\nexpected: " << row.verdicts[p];
    }
  }
}

}  // namespace
}  // namespace holvex::qc::testing
