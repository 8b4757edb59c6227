// The measured checks with Debian's ffmpeg and ffprobe on clips made here.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "parser/generic.hpp"
#include "parser/probe.hpp"
#include "parser/sony_xdcam.hpp"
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

TEST_F(QcRealMediaTest, AnUnreadableFileIsNotMeasured) {
  // The first 2 kB of a clip: no black frame, no silence and no stream can be measured,
  // whatever the catalogue says of its sound.
  const fs::path cut = dir_->path() / "cut.mov";
  write_file(cut, read_file(black()).substr(0, 2048));
  for (const json& clip : {kSound, json::object()}) {
    const auto result = run_qc_profile(clip, cut.string(), standard(), "card", "clip");
    EXPECT_EQ(result.overall_status, QcSeverity::Fail);
    for (const char* id : {"black_frame", "silence", "av_sync"}) {
      SCOPED_TRACE(id);
      const auto* r = result_of(result, id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->severity, QcSeverity::Fail);
      EXPECT_TRUE(r->message.starts_with("Check failed with error: QC error: Not measured, the file cannot be read: "))
          << r->message;
    }
  }
}

// Five minutes of picture and AAC sound: a frame list of over a megabyte, every line of which
// counts (a frame left uncounted would read as a frame missing from the file). The pass's
// scratch folder goes where TMPDIR says and is gone afterwards.
TEST_F(QcRealMediaTest, ALongClipIsCountedToItsLastFrame) {
  const fs::path clip = dir_->path() / "long.mp4";
  make_clip({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:d=300", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=300", "-c:v", "libx264", "-preset", "ultrafast", "-g",
             "250", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()});
  const test::TempDir scratch("holvex-qc-scratch");
  const test::EnvGuard tmp("TMPDIR", scratch.path().string());
  const json facts = {{"codec", "h264"}, {"audio_channels", 1}, {"duration_frames", 7500}, {"fps", 25.0}};
  const auto result = run_qc_profile(facts, clip.string(), standard(), "card", "clip");
  const auto* integrity = result_of(result, "integrity");
  ASSERT_TRUE(integrity);
  EXPECT_EQ(integrity->severity, QcSeverity::Pass) << integrity->message;
  // The sound's last AAC frame runs a few milliseconds past the picture.
  EXPECT_TRUE(std::regex_match(integrity->details.value_or(""), std::regex(R"(Decoded 300\.0\d s of 300\.0\d s)")))
      << integrity->details.value_or("");
  const auto* sync = result_of(result, "av_sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->severity, QcSeverity::Pass) << sync->message << " " << sync->details.value_or("");
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// Clips a DIT meets on a card and beyond it, each catalogued by the card reader that lists
// it and judged by the three built-in profiles as the user sees the verdicts: "-" where the
// profile does not run the check.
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

    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    auto made = [&](std::vector<std::string> args, const fs::path& out) {
      args.push_back(out.string());
      make_clip(args);
    };
    // A phone's clip: frames 1/30 s apart give or take 45 % of that (a 1/600 clock), AAC sound.
    made({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=48000:duration=10", "-filter_complex",
          "[0:v]trim=end_frame=300,settb=1/600,setpts='(N+0.45*sin(N*1.3))/30/TB'[v]", "-map", "[v]", "-map", "1:a",
          "-fps_mode", "passthrough", "-enc_time_base:v", "1/600", "-video_track_timescale", "600", "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
         d / "phone-vfr.mp4");
    // Broadcast: H.264 and AAC in MPEG-TS; AVCHD: H.264 and AC-3 in M2TS.
    auto broadcast = [&](const std::string& audio, std::vector<std::string> format, const fs::path& out) {
      std::vector<std::string> args = picture_and_tone;
      args.insert(args.end(), h264.begin(), h264.end());
      args.insert(args.end(), {"-g", "50", "-c:a", audio});
      args.insert(args.end(), format.begin(), format.end());
      made(args, out);
    };
    broadcast("aac", {"-f", "mpegts"}, d / "broadcast.ts");
    broadcast("ac3", {"-f", "mpegts", "-mpegts_m2ts_mode", "1"}, d / "avchd.m2ts");
    // 64 KiB of noise in the middle of an intra-frame MXF and MOV.
    auto noisy = [&](std::vector<std::string> codec, const std::string& name, const std::string& sound = "pcm_s16le") {
      std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:d=10", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=48000:duration=10"};
      args.insert(args.end(), codec.begin(), codec.end());
      args.insert(args.end(), {"-c:a", sound});
      made(args, d / name);
      std::string bytes = read_file(d / name);
      std::uint32_t x = 12345;
      for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 65536; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 24);
      }
      write_file(d / name, bytes);
    };
    noisy({"-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p"}, "noise-dnxhr.mxf");
    noisy({"-c:v", "prores_ks", "-profile:v", "3"}, "noise-prores.mov");
    noisy({"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-f", "mpegts"}, "noise.ts",
          "aac");
    {
      // An MXF cut short, as a card pulled mid-write leaves it.
      made({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:d=10", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt",
            "yuv422p", "-c:a", "pcm_s16le"},
           d / "whole.mxf");
      const std::string bytes = read_file(d / "whole.mxf");
      write_file(d / "cut60.mxf", bytes.substr(0, bytes.size() * 60 / 100));
    }
    // A Sony card whose sidecars leave the audio layout out: PCM tone in one clip, silence in the other.
    const fs::path clips = d / "sony" / "XDROOT" / "Clip";
    fs::create_directories(clips);
    auto sony = [&](const std::string& name, const std::string& sound) {
      made({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:d=10", "-f", "lavfi", "-i", sound, "-t", "10", "-c:v",
            "mpeg2video", "-b:v", "8M", "-g", "12", "-pix_fmt", "yuv422p", "-c:a", "pcm_s24le", "-timecode",
            "10:00:00:00"},
           clips / (name + ".MXF"));
      write_file(clips / (name + "M01.XML"),
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                 "<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\">"
                 "<Duration value=\"250\"/><LtcChangeTable tcFps=\"25\"><LtcChange frameCount=\"0\" "
                 "value=\"10:00:00:00\" status=\"increment\"/></LtcChangeTable>"
                 "<CreationDate value=\"2026-12-01T10:00:00+01:00\"/><VideoFormat><VideoFrame "
                 "videoCodec=\"MPEG2HD422_CBR_50\"/><VideoLayout pixel=\"1280\" numOfVerticalLine=\"720\"/>"
                 "</VideoFormat></NonRealTimeMeta>");
    };
    sony("C0001", "sine=frequency=1000:sample_rate=48000:duration=10");
    sony("C0002", "anullsrc=r=48000:cl=mono");
    // A broadcast recording joined mid-GOP: MPEG-2 and MP2 in MPEG-TS from its 150th packet on.
    made({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=10", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "mpeg2video", "-g", "15", "-c:a", "mp2", "-f",
          "mpegts"},
         d / "whole.ts");
    write_file(d / "joined-mid-gop.ts", read_file(d / "whole.ts").substr(188 * 150));
    // A picture this ffmpeg has no decoder for (as a camera's raw format): its sample
    // description names a codec no one knows.
    {
      std::string bytes = read_file(d / "clean.mov");
      bytes.replace(bytes.find("avc1"), 4, "zzzz");
      write_file(d / "no-decoder.mov", bytes);
    }
    // What no demuxer takes for media.
    std::string junk(200000, '\0');
    std::uint32_t y = 99;
    for (auto& c : junk) {
      y = y * 1103515245u + 12345u;
      c = static_cast<char>(y >> 24);
    }
    write_file(d / "junk.mov", junk);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The clip as the catalogue holds it: from the Sony reader for the card's clips, else from
  // the reader of cards of no known layout (its probe of the one file).
  static json catalogued(const std::string& file) {
    const fs::path path = dir_->path() / file;
    if (file.starts_with("sony/")) {
      auto card = parser::parse_sony_xdcam_card(dir_->path() / "sony");
      EXPECT_TRUE(card) << card.error().message();
      if (card)
        for (const auto& c : card->clips)
          if (fs::path(c.file_path).filename() == path.filename()) return json::parse(to_json_text(c.to_json()));
      ADD_FAILURE() << file << " is not on the card";
      return json::object();
    }
    const fs::path alone = dir_->path() / "cards" / path.filename() / path.filename();
    fs::create_directories(alone.parent_path());
    if (!fs::exists(alone)) fs::create_hard_link(path, alone);
    auto card = parser::parse_generic_card(alone.parent_path().string());
    if (!card || card->clips.empty()) {
      // A name the generic reader does not list (".ts"): its probe, as the reader would take it.
      model::ClipInfo c;
      c.file_path = path.string();
      if (auto p = parser::probe_media(path)) {
        c.duration_frames = p->duration_frames;
        c.timecode_in = p->timecode;
        c.codec = p->codec;
        c.resolution = p->resolution;
        c.fps = p->fps;
        c.audio_channels = p->audio_channels;
        c.color_info = p->color_info;
      }
      return json::parse(to_json_text(c.to_json()));
    }
    return json::parse(to_json_text(card->clips[0].to_json()));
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
  const auto profiles = builtin_qc_profiles();
  std::map<std::pair<std::string, std::string>, QcResult> runs;
  std::string table;
  for (const auto& row : rows) {
    std::array<std::string, 3> seen_row;
    for (std::size_t p = 0; p < 3; ++p) {
      SCOPED_TRACE(row.file + " " + row.check_id + " " + profiles[p].id);
      const auto key = std::pair{row.file, profiles[p].id};
      if (!runs.contains(key)) {
        const json clip = catalogued(row.file);
        runs[key] = run_qc_profile(clip, clip.value("file_path", ""), profiles[p], "card", "clip");
      }
      const QcCheckResult* r = nullptr;
      for (const auto& x : runs[key].results)
        if (x.check_id == row.check_id) r = &x;
      seen_row[p] = r ? fmt::format("{}: {}", to_string(r->severity), r->message) : "-";
      EXPECT_TRUE(matches(seen_row[p], row.verdicts[p])) << seen_row[p] << "\nexpected: " << row.verdicts[p];
    }
    table += fmt::format("{} | {} | {} | {} | {}\n", row.file, row.check_id, seen_row[0], seen_row[1], seen_row[2]);
  }
  std::cout << "file | check | quick | standard | strict\n" << table;
}

}  // namespace
}  // namespace holvex::qc::testing
