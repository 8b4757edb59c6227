/*
 * Follows a watermark along its whole path: JSON is parsed into a config, the config is turned
 * into ffmpeg filter text, the text is put into an argument list, and a job runs that list on a
 * clip. Some tests compare strings, others run ffmpeg and compare pixels or probe the written
 * file, so ffmpeg and the DejaVu font have to be installed. Most configs are made through read()
 * from shared JSON constants, so a fault in the parser can also show up in the filter and job
 * tests. Expected strings that contain a font option take it from drawtext_fontfile_option() at
 * run time.
 */
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "processing/fixture.hpp"
#include "processing/watermark.hpp"

namespace holvex::processing {
namespace {

namespace fs = std::filesystem;

// A failed parse is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty config, so anything it dereferences must be checked
// or known to parse. The error is read only on failure, because gtest evaluates the streamed part
// only then.
WatermarkConfig read(const json& v) {
  auto r = parse_watermark_config(v);
  EXPECT_TRUE(r) << v << ": " << r.error();
  return r ? *r : WatermarkConfig{};
}

// The keys stand in the order of the overlay's fields, which the array form in FormsAndTheirFaults
// also follows. The whole number 1 for opacity has to be accepted where a fraction is allowed.
const json kText = {{"text", "HOLVEX"},       {"position", "BottomRight"}, {"font_size", 24},
                    {"font_color", "ffffff"}, {"opacity", 1},              {"background_box", true},
                    {"background_opacity", 0.5}};
// With background_box false the filter must end after the font option, with no box settings,
// whatever background_opacity holds.
const json kTimecode = {{"source", "FrameCount"}, {"position", "TopLeft"},       {"font_size", 18},
                        {"font_color", "ffff00"}, {"background_box", false}, {"background_opacity", 0}};

TEST(WatermarkReaders, FormsAndTheirFaults) {
  EXPECT_FALSE(read(json::object()).text);
  // An explicit null has to read the same as a missing key.
  const auto nulls = read({{"text", nullptr}, {"logo", nullptr}, {"timecode", nullptr}});
  EXPECT_FALSE(nulls.text || nulls.logo || nulls.timecode);

  // A position may be a plain string or an object with the variant's name as its one key and null
  // as its value. Both must give the same enum value, and scale_width may be absent or null.
  const auto a = read({{"logo", {{"file_path", "/l.png"}, {"position", "Center"}, {"opacity", 1}}}});
  const auto b = read({{"logo", {{"file_path", "/l.png"}, {"position", {{"Center", nullptr}}}, {"scale_width", nullptr},
                                 {"opacity", 1}}}});
  // Fatal, because the lines below dereference both logos.
  ASSERT_TRUE(a.logo && b.logo);
  EXPECT_FALSE(a.logo->scale_width);
  EXPECT_FALSE(b.logo->scale_width);
  EXPECT_EQ(a.logo->position, OverlayPosition::Center);
  EXPECT_EQ(b.logo->position, OverlayPosition::Center);

  // An overlay may also be given as an array in field order. The text overlay has seven elements,
  // so six is one short and eight is one too many, and the two faults have different wording.
  const json six = json::array({"t", "TopLeft", 10, "fff", 1, false});
  json eight = six;
  eight.push_back(0.5);
  eight.push_back(1);
  json text_bad_position = kText;
  text_bad_position["position"] = "bottom-right";
  // A JSON 24.0 is a floating point value even though it is whole, and the reader of the font size
  // takes integers only. The message keeps the ".0".
  json text_fraction_size = kText;
  text_fraction_size["font_size"] = 24.0;
  const std::pair<json, std::string> faults[] = {
      {{{"text", six}}, "invalid length 6, expected struct TextOverlay with 7 elements"},
      {{{"text", eight}}, "invalid length 8, expected fewer elements in array"},
      {{{"text", text_bad_position}},
       "unknown variant `bottom-right`, expected one of `TopLeft`, `TopCenter`, `TopRight`, `MiddleLeft`, `Center`, "
       "`MiddleRight`, `BottomLeft`, `BottomCenter`, `BottomRight`"},
      {{{"text", text_fraction_size}}, "invalid type: floating point `24.0`, expected u32"},
      {{{"logo", {{"file_path", "/l.png"}, {"position", "Center"}}}}, "missing field `opacity`"},
      {{{"timecode", json::array({"FrameCount", "TopLeft", 10, "fff", false})}},
       "invalid length 5, expected struct TimecodeBurnin with 6 elements"},
      {json::array({nullptr, nullptr}), "invalid length 2, expected struct WatermarkConfig with 3 elements"},
      {"x", "invalid type: string \"x\", expected struct WatermarkConfig"},
  };
  // The parse must have failed before error() may be read, hence ASSERT for the first check and
  // EXPECT for the text.
  for (const auto& [v, message] : faults) {
    auto r = parse_watermark_config(v);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error(), message) << v;
  }
}

TEST(WatermarkFilters, NumbersPositionsAndTheFilterText) {
  // Numbers go into the filter text as short plain decimals: 0.1f must not show the digits it
  // gains when widened to double, and 0.00001f must not turn into exponent form.
  const std::pair<float, const char*> numbers[] = {{1.0f, "1"}, {0.5f, "0.5"}, {0.1f, "0.1"}, {0.0f, "0"},
                                                   {0.75f, "0.75"}, {0.00001f, "0.00001"}, {0.3f, "0.3"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(float_text(v), text);

  using Xy = std::pair<std::string_view, std::string_view>;
  // drawtext and overlay name their sizes differently: text_w and w in one, overlay_w and main_w
  // in the other. A position therefore needs one table for text and another for logos, both with a
  // margin of 20 at the edges.
  EXPECT_EQ(text_position(OverlayPosition::BottomRight), Xy("w-text_w-20", "h-text_h-20"));
  EXPECT_EQ(logo_position(OverlayPosition::Center), Xy("(main_w-overlay_w)/2", "(main_h-overlay_h)/2"));

  const auto config = read({{"text", kText}, {"timecode", kTimecode}});
  const std::string font = drawtext_fontfile_option();
  EXPECT_EQ(text_overlay_filter(*config.text),
            "drawtext=text=HOLVEX:x=w-text_w-20:y=h-text_h-20:fontsize=24:fontcolor=0xffffff@1" + font +
                ":box=1:boxcolor=0x000000@0.5:boxborderw=8");
  // The frame number is an expansion that drawtext must carry out, so %{n} stays unescaped inside
  // quotes, unlike the percent sign and braces of a user's text.
  EXPECT_EQ(timecode_burnin_filter(*config.timecode),
            "drawtext=text='%{n}':x=20:y=20:fontsize=18:fontcolor=0xffff00" + font);
  // The colour stays one option value.
  TextOverlay odd = *config.text;
  // Two parsers read the value in turn. A colon would end the option and needs two backslashes,
  // one for each parser; a comma would end the filter and needs one. "ff:00,1" thus becomes
  // ff\\:00\,1 in the actual text.
  odd.font_color = "ff:00,1";
  EXPECT_NE(text_overlay_filter(odd).find("fontcolor=0xff\\\\:00\\,1@1"), std::string::npos)
      << text_overlay_filter(odd);
}

TEST(WatermarkFilters, FontCandidates) {
  EXPECT_EQ(font_candidates().back(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  // The candidates are tried in order: a missing file and a folder are passed over, and the first
  // regular file wins. The colon in its name must be escaped even within the quotes.
  test::TempDir dir;
  test::write_file(dir.path() / "a:b.ttf", "font");
  EXPECT_EQ(fontfile_option_for({(dir.path() / "none.ttf").string(), dir.path().string(),
                                 (dir.path() / "a:b.ttf").string()}),
            ":fontfile='" + dir.path().string() + "/a\\:b.ttf'");
  EXPECT_EQ(fontfile_option_for({(dir.path() / "none.ttf").string()}), "");
  // DejaVu comes with the packages; the first two are Windows paths.
  EXPECT_EQ(drawtext_fontfile_option(), ":fontfile='/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf'");
}

TEST(WatermarkFilters, GraphsAndArgumentLists) {
  const std::string font = drawtext_fontfile_option();
  // The four logo variants cover no change, scaling only, fading only and both, as each builds a
  // different chain before the overlay.
  const json logo_top_left = {{"file_path", "/logo.png"}, {"position", "TopLeft"}, {"opacity", 1}};
  json logo_scaled = logo_top_left;
  logo_scaled["scale_width"] = 200;
  json logo_faded = logo_top_left;
  logo_faded["opacity"] = 0.5;
  json logo_center = logo_scaled;
  logo_center["position"] = "Center";
  logo_center["opacity"] = 0.25;
  // The expected graphs reuse the text made by the filter functions, so this test judges only how
  // the pieces are joined and labelled.
  const std::string text = text_overlay_filter(read({{"text", kText}}).text.value());
  const std::string tc = timecode_burnin_filter(read({{"timecode", kTimecode}}).timecode.value());

  struct Case {
    json config;
    std::string graph;
  };
  // A logo that needs no change is overlaid straight from [1:v]. Otherwise its own chain comes
  // first and ends in a label, logo_scaled if scaling takes part and logo_faded if only opacity
  // does. Between overlays the picture is passed on as wm0, wm1 and so on, and the last output has
  // no label.
  const Case cases[] = {
      {{{"logo", logo_top_left}}, "[0:v][1:v]overlay=20:20:format=auto"},
      // Straight alpha through scale: no premultiplied overlay, or the edges come out too bright.
      {{{"logo", logo_scaled}}, "[1:v]scale=200:-1[logo_scaled];[0:v][logo_scaled]overlay=20:20:format=auto"},
      {{{"logo", logo_faded}},
       "[1:v]format=rgba,colorchannelmixer=aa=0.5[logo_faded];[0:v][logo_faded]overlay=20:20:format=auto"},
      {{{"logo", logo_center}},
       "[1:v]scale=200:-1,format=rgba,colorchannelmixer=aa=0.25[logo_scaled];[0:v][logo_scaled]overlay=(main_w-"
       "overlay_w)/2:(main_h-overlay_h)/2:format=auto"},
      {{{"logo", logo_top_left}, {"text", kText}, {"timecode", kTimecode}},
       "[0:v][1:v]overlay=20:20:format=auto[wm0];[wm0]" + text + "[wm1];[wm1]" + tc},
      {{{"text", kText}, {"timecode", kTimecode}}, "[0:v]" + text + "[wm0];[wm0]" + tc},
  };
  for (const auto& c : cases) EXPECT_EQ(build_overlay_graph(read(c.config), "[0:v]"), c.graph) << c.config;

  // The caller's filter and a logo: the scaled picture first, the logo right after the input.
  std::vector<std::string> args = {"-y", "-i", "SRC", "-c:v", "libx264", "-vf", "old", "-vf", "later"};
  // The logo must become the second input, since the graph calls it [1:v]. It also has to stand
  // before the codec options, because ffmpeg applies options to the file that follows them.
  build_watermark_filter(args, read({{"logo", logo_top_left}}), {"scale=1280:-2"});
  EXPECT_EQ(args, (std::vector<std::string>{"-y", "-i", "SRC", "-i", "/logo.png", "-c:v", "libx264", "-vf", "later",
                                            "-filter_complex",
                                            "[0:v]scale=1280:-2[scaled];[scaled][1:v]overlay=20:20:format=auto"}));
  // Without a logo: one -vf, the caller's filters first, text before timecode.
  std::vector<std::string> plain = {"-y", "-i", "SRC", "-vf", "old"};
  build_watermark_filter(plain, read({{"text", kText}, {"timecode", kTimecode}}), {"scale=1280:-2"});
  EXPECT_EQ(plain, (std::vector<std::string>{"-y", "-i", "SRC", "-vf", "scale=1280:-2," + text + "," + tc}));
  std::vector<std::string> nothing = {"-y", "-i", "SRC", "-vf", "old"};
  // With nothing to draw, the old -vf and its value are still removed and no empty filter is put
  // in their place.
  build_watermark_filter(nothing, WatermarkConfig{}, {});
  EXPECT_EQ(nothing, (std::vector<std::string>{"-y", "-i", "SRC"}));

  EXPECT_EQ(build_watermark_args("SRC", "OUT", WatermarkConfig{}, "libx264"),
            (std::vector<std::string>{"-y", "-i", "SRC", "-c:v", "libx264", "-c:a", "copy", "OUT"}));
  EXPECT_EQ(build_watermark_args("SRC", "OUT", read({{"logo", logo_top_left}}), "prores_ks"),
            (std::vector<std::string>{"-y", "-i", "SRC", "-i", "/logo.png", "-c:v", "prores_ks", "-filter_complex",
                                      "[0:v][1:v]overlay=20:20:format=auto", "-c:a", "copy", "OUT"}));
}

// One 640x120 frame drawn by ffmpeg, as raw RGB.
std::string render(const std::vector<std::string>& filter_args, const fs::path& out) {
  // The output is raw rgb24 with no header, so equal strings mean equal pixels. The black source
  // is input 0, which is what [0:v] in a graph refers to.
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:size=640x120:rate=1"};
  args.insert(args.end(), filter_args.begin(), filter_args.end());
  args.insert(args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
  auto r = platform::run_process("ffmpeg", args);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().message());
  return test::read_file(out);
}

TEST(WatermarkFilters, EscapedTextIsDrawnExactlyAsWritten) {
  // Each special character here means something to the graph parser, the option parser or
  // drawtext's own expansion, so one missed escape changes the picture or breaks the graph.
  const std::string words = "It's a: test, ok; [x] \\ 100% {n}";
  test::TempDir dir;
  const fs::path text_file = dir.path() / "words.txt";
  test::write_file(text_file, words);
  // Position, size, colour and opacity have to match the reference below, or the frames would
  // differ for reasons other than escaping.
  TextOverlay t{words, OverlayPosition::TopLeft, 28, "ffffff", 1.0f, false, 0.0f};
  const std::string ours = text_overlay_filter(t);

  // The reference: the same words read from a file, with no expansion at all.
  const std::string reference = "drawtext=textfile='" + text_file.string() +
                                "':expansion=none:x=20:y=20:fontsize=28:fontcolor=0xffffff@1" +
                                drawtext_fontfile_option();
  const std::string expected = render({"-vf", reference}, dir.path() / "ref.rgb");
  ASSERT_EQ(expected.size(), 640u * 120u * 3u);
  // Two black frames would also compare equal, so the reference must be shown to contain some
  // text.
  EXPECT_NE(expected, std::string(expected.size(), '\0')) << "the reference drew something";
  EXPECT_EQ(render({"-vf", ours}, dir.path() / "vf.rgb"), expected);
  EXPECT_EQ(render({"-filter_complex", "[0:v]" + ours}, dir.path() / "fc.rgb"), expected);
}

TEST(WatermarkJob, ReencodesWithLogoTextAndTimecode) {
  test::TempDir dir;
  // The clip carries PCM sound, so the probes below can tell the copied audio from the re-encoded
  // picture.
  const fs::path clip = test::copy_clip(test::clip_with_pcm_mov(), dir.path() / "card" / "A001C003.mov");
  const fs::path logo = test::test_media("logo-64x32.png", {"-f", "lavfi", "-i", "color=c=red@0.5:size=64x32,format=rgba",
                                                            "-frames:v", "1"});
  const auto config = read({{"logo", {{"file_path", logo.string()}, {"position", "TopRight"}, {"scale_width", 32},
                                      {"opacity", 0.8}}},
                            {"text", kText},
                            {"timecode", kTimecode}});
  std::vector<double> seen;
  auto r = run_watermark_job(clip.string(), (dir.path() / "out").string(), config, "prores_ks", "mov",
                             [&](double p) { seen.push_back(p); });
  ASSERT_TRUE(r) << r.error().message();
  // The name is the clip's stem, then "_watermark" and the requested extension. The test does not
  // create the "out" folder, so the job has to.
  const fs::path out = dir.path() / "out" / "A001C003_watermark.mov";
  EXPECT_EQ(r->output_path, out.string());
  EXPECT_EQ(r->file_size, fs::file_size(out));
  // prores_ks is the name of an encoder; the codec in the written stream is called prores.
  EXPECT_EQ(test::probe_entry(out, {"-select_streams", "v:0", "-show_entries", "stream=codec_name"}), "prores");
  EXPECT_EQ(test::probe_entry(out, {"-select_streams", "a:0", "-show_entries", "stream=codec_name"}), "pcm_s16le");
  // The callback is expected once, with 100 at the end.
  EXPECT_EQ(seen, std::vector<double>{100.0});
}

}  // namespace
}  // namespace holvex::processing

namespace holvex::processing {
namespace {

// A half-transparent red logo, scaled, over black: straight alpha gives half red. Overlaid
// as premultiplied, the same pixels came out at full red.
TEST(WatermarkFilters, ScaledLogoKeepsItsTransparency) {
  test::TempDir dir;
  const fs::path logo = test::test_media("logo-64x32.png", {"-f", "lavfi", "-i",
                                                            "color=c=red@0.5:size=64x32,format=rgba", "-frames:v", "1"});
  WatermarkConfig config;
  // Scaling 64x32 to a width of 32 gives 32x16. At the margin of 20 the logo covers x 20 to 51 and
  // y 20 to 35, so (28, 24) lies inside it and (5, 5) outside.
  config.logo = LogoOverlay{logo.string(), OverlayPosition::TopLeft, 32, 1.0f};
  const fs::path out = dir.path() / "frame.rgb";
  auto r = platform::run_process(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:size=64x64:rate=1", "-i", logo.string(),
                 "-filter_complex", build_overlay_graph(config, "[0:v]"), "-frames:v", "1", "-f", "rawvideo",
                 "-pix_fmt", "rgb24", out.string()});
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().message());
  const std::string frame = test::read_file(out);
  ASSERT_EQ(frame.size(), 64u * 64u * 3u);
  // Three bytes per pixel, red first. The cast matters because char may be signed, and 128 would
  // then read as negative.
  auto red_at = [&](int x, int y) { return static_cast<unsigned char>(frame[(y * 64 + x) * 3]); };
  EXPECT_NEAR(red_at(28, 24), 128, 6) << "inside the scaled logo";
  EXPECT_EQ(red_at(5, 5), 0) << "outside it";

  // The two alphas multiply: 0.5 from the picture times 0.5 from the config leaves a quarter of
  // 255, about 64. The tolerance of 6 leaves room for rounding in the colour conversions.
  config.logo->opacity = 0.5f;
  auto faded = platform::run_process(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:size=64x64:rate=1", "-i", logo.string(),
                 "-filter_complex", build_overlay_graph(config, "[0:v]"), "-frames:v", "1", "-f", "rawvideo",
                 "-pix_fmt", "rgb24", out.string()});
  ASSERT_TRUE(faded && faded->exit_code == 0);
  const std::string half = test::read_file(out);
  EXPECT_NEAR(static_cast<unsigned char>(half[(24 * 64 + 28) * 3]), 64, 6) << "opacity 0.5 halves the logo's alpha";
}

}  // namespace
}  // namespace holvex::processing
