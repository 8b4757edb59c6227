// The measured checks with Debian's ffmpeg and ffprobe on clips made here.
#include <gtest/gtest.h>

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
      {silences(), kSound, "silence", QcSeverity::Warn, "6 silence segments detected", 6},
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

}  // namespace
}  // namespace holvex::qc::testing
