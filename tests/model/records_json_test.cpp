/*
 * Pins the exact JSON text that clips, cards and timecodes are written as, along with the frame
 * count of a timecode and the display names of card formats. Records are filled by hand, turned
 * into JSON by to_json and into text by to_json_text. Whole strings are compared in most places,
 * so a change of key order or number format fails here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.hpp"
#include "model/records.hpp"

namespace holvex::model {
namespace {

TEST(RecordsJsonTest, FloatsAndNonFinite) {
  // A whole number keeps its `.0`, other values appear with no extra digits, and NaN and infinity
  // become null because JSON has no number for them.
  const std::pair<double, const char*> cases[] = {
      {25.0, "25.0"}, {23.976, "23.976"},     {29.97002997002997, "29.97002997002997"},
      {0.1, "0.1"},   {std::nan(""), "null"}, {INFINITY, "null"},
  };
  for (const auto& [v, text] : cases) {
    Timecode tc{1, 2, 3, 4, v};
    EXPECT_EQ(to_json_text(tc.to_json()),
              std::string("{\"hours\":1,\"minutes\":2,\"seconds\":3,\"frames\":4,\"fps\":") + text + "}");
  }
  // The flag is written, as the last key, when it is set; the timecodes above show that it is left
  // out otherwise.
  Timecode df{1, 0, 0, 0, 29.97};
  df.drop_frame = true;
  EXPECT_EQ(to_json_text(df.to_json()),
            "{\"hours\":1,\"minutes\":0,\"seconds\":0,\"frames\":0,\"fps\":29.97,\"drop_frame\":true}");
}

TEST(TimecodeFrameNumberTest, PlainAndDropFrame) {
  auto df = [](Timecode t) {
    t.drop_frame = true;
    return t;
  };
  // Rates are counted at the nearest whole rate, so an hour at 23.976 is 3600 * 24 = 86400. Drop
  // frame at 29.97 skips two numbers a minute except in each tenth minute: 108000 - 2 * 54 =
  // 107892 for an hour, 18000 - 2 * 9 = 17982 for ten minutes. At 59.94 it skips four. The flag
  // changes nothing at 25 or 30, and a rate of 0 gives 0.
  const std::pair<Timecode, std::uint64_t> cases[] = {
      {{1, 0, 0, 0, 25.0}, 90000},          {{1, 0, 0, 0, 23.976}, 86400},
      {{1, 0, 0, 0, 29.97}, 108000},        {df({1, 0, 0, 0, 29.97}), 107892},
      {df({0, 1, 0, 2, 29.97}), 1800},      {df({0, 10, 0, 0, 29.97}), 17982},
      {df({0, 1, 0, 4, 59.94}), 3600},      {df({1, 0, 0, 0, 25.0}), 90000},
      {df({1, 0, 0, 0, 30.0}), 108000},     {{1, 0, 0, 0, 0.0}, 0},
  };
  // The cast prints the minutes as a number; an 8-bit value would be streamed as a character.
  for (const auto& [tc, n] : cases) EXPECT_EQ(timecode_frame_number(tc), n) << tc.fps << " " << int(tc.minutes);
}

TEST(RecordsJsonTest, MinimalClipWritesAllFourteenKeys) {
  ClipInfo c;
  c.id = "id1";
  c.name = "A001";
  c.file_path = "/m/A001.mov";
  c.duration_frames = 10;
  c.file_size_bytes = 18446744073709551615ULL;
  EXPECT_EQ(to_json_text(c.to_json()),
            "{\"id\":\"id1\",\"name\":\"A001\",\"file_path\":\"/m/A001.mov\",\"duration_frames\":10,"
            "\"timecode_in\":null,\"codec\":null,\"resolution\":null,\"fps\":null,\"audio_channels\":null,"
            "\"created_at\":null,\"thumbnail_path\":null,\"file_size_bytes\":18446744073709551615,"
            "\"color_info\":null,\"extended_metadata\":null}");
  c.resolution = std::pair{3840u, 2160u};
  c.fps = 25.0;
  c.audio_channels = 2;
  c.color_info = ColorInfo{std::nullopt, TransferFunction::LogC};
  // A map that is present but empty is written as `{}`, whereas an absent one was null above.
  c.extended_metadata = std::map<std::string, std::string>{};
  c.name = "quote\" back\\ nl\n tab\t \x01 /é";
  const auto text = to_json_text(c.to_json());
  EXPECT_NE(text.find("\"resolution\":[3840,2160],\"fps\":25.0,\"audio_channels\":2"), std::string::npos);
  EXPECT_NE(text.find("\"color_info\":{\"color_space\":null,\"transfer_function\":\"LogC\"}"), std::string::npos);
  EXPECT_NE(text.find("\"extended_metadata\":{}"), std::string::npos);
  EXPECT_NE(text.find("\"name\":\"quote\\\" back\\\\ nl\\n tab\\t \\u0001 /é\""), std::string::npos) << text;
}

TEST(RecordsJsonTest, CardKeyOrderStatusAndFormat) {
  Card card;
  card.id = "card-0123456789abcdef";
  card.fingerprint = "ff";
  card.drive = DriveInfo{"A001", "/media/A001", 100, 50, true};
  card.format = CardFormat::of(CardFormat::Kind::SonyXdcamFam);
  // A kind that carries text is written as an object with the kind as its key, as here and for a
  // plugin format. One without text, such as SafeToEject, is a bare string.
  card.status = CardStatus::error("Ingest locked by another instance: EDIT-02 (x)");
  EXPECT_EQ(to_json_text(card.to_json()),
            "{\"id\":\"card-0123456789abcdef\",\"fingerprint\":\"ff\",\"drive\":{\"name\":\"A001\",\"mount_point\":"
            "\"/media/A001\",\"total_bytes\":100,\"available_bytes\":50,\"is_removable\":true},\"format\":"
            "\"SonyXdcamFam\",\"status\":{\"Error\":\"Ingest locked by another instance: EDIT-02 (x)\"},"
            "\"camera_model\":null,\"camera_serial\":null,\"clips\":[],\"write_protected\":false,"
            "\"has_active_ingest\":false}");
  card.status = CardStatus::of(CardStatus::Kind::SafeToEject);
  EXPECT_EQ(to_json_text(card.status.to_json()), "\"SafeToEject\"");
  EXPECT_EQ(to_json_text(CardFormat::plugin("X").to_json()), "{\"Plugin\":\"X\"}");
}

TEST(RecordsJsonTest, FormatDisplayTexts) {
  using F = CardFormat::Kind;
  // These texts are separate from the JSON names: SonyXdcamFam in JSON is `Sony XDCAM (FAM)` here.
  // A plugin shows its own name in brackets.
  const std::pair<CardFormat, const char*> cases[] = {
      {CardFormat::of(F::SonyXdcamFam), "Sony XDCAM (FAM)"},
      {CardFormat::of(F::SonyXdcamSam), "Sony XDCAM (SAM)"},
      {CardFormat::of(F::PanasonicP2), "Panasonic P2"},
      {CardFormat::of(F::CanonXf), "Canon XF"},
      {CardFormat::of(F::Arri), "ARRI"},
      {CardFormat::of(F::Red), "RED"},
      {CardFormat::of(F::Blackmagic), "Blackmagic"},
      {CardFormat::of(F::Generic), "Camera media"},
      {CardFormat::plugin("Foo"), "Plugin (Foo)"},
      {CardFormat::of(F::Unknown), "Unknown"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(f.display_text(), text);
}

}  // namespace
}  // namespace holvex::model
