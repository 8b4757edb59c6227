/*
 * Checks GPU encoder detection against scripted ffmpeg programs put first on PATH, and once
 * against the ffmpeg installed on the machine. A generated script answers both the encoder listing
 * and the short test encode, and its run log lets a test check how many processes were started as
 * well as what was returned. The fake must exist before detection is called, because the program
 * is looked up through PATH. The last fake-based tests cover the holder that keeps its first
 * result, even an empty one.
 */
#include <gtest/gtest.h>

#include "processing/fixture.hpp"
#include "processing/gpu_encode.hpp"
#include "support/log_capture.hpp"

namespace holvex::processing {
namespace {

using test::FakeFfmpeg;

// An ffmpeg that lists `listed` as video encoders and fails the test encode of `failing`.
std::string fake_listing(const std::vector<std::string>& listed, const std::vector<std::string>& failing) {
  // The script tells the two kinds of run apart by their second argument, so the listing call must
  // keep "-encoders" there. The quoted 'LIST' stops the shell from expanding anything in the
  // listing.
  std::string body = "if [ \"$2\" = \"-encoders\" ]; then\ncat <<'LIST'\nEncoders:\n V..... = Video\n ------\n";
  // One software and one audio encoder are in each fake listing, so detection has to leave them
  // out; the case without GPU names expects an empty record.
  body += " V....D libx264              libx264 H.264 / AVC (codec h264)\n";
  body += " A....D aac                  AAC (Advanced Audio Coding)\n";
  for (const auto& name : listed) body += " V....D " + name + "           GPU encoder (codec x)\n";
  body += "LIST\nexit 0\nfi\n";
  // Remembers the previous argument, so enc becomes the word after -c:v: "-c:v h264_nvenc
  // -frames:v 1" gives h264_nvenc.
  body += "enc=''; prev=''; for a in \"$@\"; do [ \"$prev\" = '-c:v' ] && enc=\"$a\"; prev=\"$a\"; done\n";
  // The spaces around each name make the match a whole-word one: failing {"hevc_nvenc"} gives '
  // hevc_nvenc ', which " hevc_nvenc " matches and " h264_nvenc " does not. With nothing in
  // failing, only one space is left and a named encoder passes.
  body += "case ' ";
  for (const auto& f : failing) body += f + " ";
  body += "' in *\" $enc \"*) echo \"Cannot load $enc\" >&2; exit 1;; esac\nexit 0\n";
  return body;
}

GpuEncoderInfo row(const char* name, const char* codec, GpuBackend b, bool validated) {
  return {name, codec, b, validated};
}

TEST(GpuDetection, ListingParse) {
  // Covers flags behind spaces or a tab, a CRLF line end, a last line without a newline, and lines
  // on either side of the 9-byte minimum. A lower-case v is not a video flag.
  const std::string listing =
      "Encoders:\n"
      " V..... = Video\n"
      " ------\n"
      " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\r\n"
      " A....D aac                  AAC\n"
      "V.....\n"          // 6 bytes: too short
      "  V....D  \n"      // 6 bytes once trimmed
      "V....D x\n"        // 8 bytes: too short
      "V....D xy\n"       // 9 bytes: counts
      "v....D lower      lower case flag\n"
      "\tV..... hevc_qsv\tHEVC (Intel Quick Sync Video acceleration)";
  // The legend line "V..... = Video" has the form of an entry, so "=" comes out as a name. It does
  // no harm in detection, where the fake listing has the same legend and no such row is expected.
  EXPECT_EQ(listed_video_encoders(listing), (std::vector<std::string>{"=", "h264_nvenc", "xy", "hevc_qsv"}));
}

TEST(GpuDetection, FakeFfmpegListings) {
  // Listed in the reverse of the expected order, to show that the rows follow the detector's own
  // order and not ffmpeg's.
  const std::vector<std::string> all = {"hevc_qsv", "h264_qsv", "hevc_nvenc", "h264_nvenc"};
  struct Case {
    const char* what;
    std::vector<std::string> listed;
    std::vector<std::string> failing;
    GpuCapabilities expected;
  };
  // A listed encoder that fails its test stays in the record with validated false. In the first
  // case Nvenc is still preferred with one of its two encoders failing; with none validated there
  // is no preference.
  const Case cases[] = {
      {"all four listed, hevc_nvenc fails",
       all,
       {"hevc_nvenc"},
       {{row("h264_nvenc", "h264", GpuBackend::Nvenc, true), row("hevc_nvenc", "hevc", GpuBackend::Nvenc, false),
         row("h264_qsv", "h264", GpuBackend::Qsv, true), row("hevc_qsv", "hevc", GpuBackend::Qsv, true)},
        GpuBackend::Nvenc}},
      {"Quick Sync only",
       {"h264_qsv", "hevc_qsv"},
       {},
       {{row("h264_qsv", "h264", GpuBackend::Qsv, true), row("hevc_qsv", "hevc", GpuBackend::Qsv, true)},
        GpuBackend::Qsv}},
      {"every test fails",
       {"h264_nvenc", "hevc_qsv"},
       {"h264_nvenc", "hevc_qsv"},
       {{row("h264_nvenc", "h264", GpuBackend::Nvenc, false), row("hevc_qsv", "hevc", GpuBackend::Qsv, false)},
        std::nullopt}},
      {"only software encoders", {}, {}, {{}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so the log starts empty and the run count belongs to this case
    // alone: five runs for the first case, one for the last.
    FakeFfmpeg fake(fake_listing(c.listed, c.failing));
    test::LogCapture log("holvex_lib::processing::gpu_encode");
    const auto caps = probe_gpu_encoders();
    EXPECT_EQ(caps, c.expected);
    // The listing, then one test per listed table row.
    EXPECT_EQ(fake.runs().size(), 1 + c.expected.encoders.size());
    EXPECT_TRUE(log.has("Detected GPU capabilities: " + caps.describe()));
  }
  FakeFfmpeg fake(fake_listing(all, {"hevc_nvenc"}));
  const auto caps = probe_gpu_encoders();
  EXPECT_EQ(caps.describe(),
            "GpuCapabilities { encoders: [GpuEncoderInfo { name: \"h264_nvenc\", codec: \"h264\", backend: Nvenc, "
            "validated: true }, GpuEncoderInfo { name: \"hevc_nvenc\", codec: \"hevc\", backend: Nvenc, validated: "
            "false }, GpuEncoderInfo { name: \"h264_qsv\", codec: \"h264\", backend: Qsv, validated: true }, "
            "GpuEncoderInfo { name: \"hevc_qsv\", codec: \"hevc\", backend: Qsv, validated: true }], "
            "preferred_backend: Some(Nvenc) }");
  // The adjacent raw strings join into one line without spaces, so key order and spacing are part
  // of the check.
  EXPECT_EQ(to_json_text(caps.to_json()),
            R"({"encoders":[{"name":"h264_nvenc","codec":"h264","backend":"Nvenc","validated":true},)"
            R"({"name":"hevc_nvenc","codec":"hevc","backend":"Nvenc","validated":false},)"
            R"({"name":"h264_qsv","codec":"h264","backend":"Qsv","validated":true},)"
            R"({"name":"hevc_qsv","codec":"hevc","backend":"Qsv","validated":true}],"preferred_backend":"Nvenc"})");
  // The test encode's arguments, "NUL" included: the null muxer opens no file.
  EXPECT_EQ(fake.runs()[1],
            "-hide_banner -loglevel error -f lavfi -i color=black:s=256x256:d=0.1 -c:v h264_nvenc -frames:v 1 -f "
            "null NUL");
}

TEST(GpuDetection, WithoutFfmpegTheRecordIsEmptyAndKept) {
  // The empty folder is the whole PATH here, not an addition to it, so no installed ffmpeg can be
  // found.
  test::TempDir empty;
  test::EnvGuard path("PATH", empty.path().string());
  test::LogCapture log("holvex_lib::processing::gpu_encode");
  GpuCapabilitiesOnce once;
  EXPECT_EQ(once.get(), GpuCapabilities{});
  EXPECT_EQ(to_json_text(once.get().to_json()), R"({"encoders":[],"preferred_backend":null})");
  std::size_t warnings = 0;
  // Adds one for each matching line. Two calls to get() came before, so a count of one shows that
  // the failed detection was not repeated.
  for (const auto& l : log.lines()) warnings += l == "Failed to run ffmpeg -encoders: No such file or directory";
  EXPECT_EQ(warnings, 1u);

  // An ffmpeg installed later is not looked at again.
  FakeFfmpeg fake(fake_listing({"h264_nvenc"}, {}));
  EXPECT_EQ(once.get(), GpuCapabilities{});
  EXPECT_TRUE(fake.runs().empty());
}

TEST(GpuDetection, DetectedOnceAndThenKept) {
  // Two runs are expected: the listing and the test encode of the one listed GPU encoder.
  FakeFfmpeg fake(fake_listing({"h264_nvenc"}, {}));
  GpuCapabilitiesOnce once;
  const auto& first = once.get();
  const auto runs = fake.runs().size();
  EXPECT_EQ(runs, 2u);
  // Comparing addresses shows that get() hands out the same kept object, not an equal copy made
  // again.
  EXPECT_EQ(&once.get(), &first);
  EXPECT_EQ(fake.runs().size(), runs) << "a second request starts no process";
  EXPECT_EQ(first.preferred_backend, GpuBackend::Nvenc);
}

// Debian's ffmpeg lists the four, and no GPU here passes the test.
TEST(GpuDetection, RealFfmpeg) {
  const auto caps = probe_gpu_encoders();
  // ASSERT, because the loop below indexes four entries.
  ASSERT_EQ(caps.encoders.size(), 4u) << caps.describe();
  const char* names[] = {"h264_nvenc", "hevc_nvenc", "h264_qsv", "hevc_qsv"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(caps.encoders[i].name, names[i]);
    EXPECT_FALSE(caps.encoders[i].validated) << names[i];
  }
  EXPECT_EQ(caps.preferred_backend, std::nullopt);
  // Validation takes names outside the GPU table too: a software encoder passes, while an unknown
  // or empty name is false.
  EXPECT_TRUE(validate_encoder("libx264"));
  EXPECT_FALSE(validate_encoder("nope"));
  EXPECT_FALSE(validate_encoder(""));
}

}  // namespace
}  // namespace holvex::processing
