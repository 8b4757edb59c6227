#pragma once
// Pieces of the editorial export tests: the readers of the written files (xmllint), the
// golden files and the package most tests describe.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"

namespace holvex::test {

// xmllint's complaints about a file ("" when it reads): well-formedness, and with `rng` the
// RELAX NG grammar.
inline std::string xml_errors(const std::filesystem::path& file, const std::filesystem::path& rng = {}) {
  std::vector<std::string> args = {"--noout", "--nonet"};
  if (!rng.empty()) args.insert(args.end(), {"--relaxng", rng.string()});
  args.push_back(file.string());
  auto r = platform::run_process("xmllint", args);
  if (!r) return "cannot run xmllint: " + r.error().message();
  return r->exit_code == 0 ? "" : r->stderr_text + r->stdout_text;
}

// The text an XPath expression reads from a file, as xmllint gives it (its own final line
// feed taken off); "" when it does not run.
inline std::string xml_xpath(const std::filesystem::path& file, const std::string& expression) {
  auto r = platform::run_process("xmllint", {"--nonet", "--xpath", expression, file.string()});
  if (!r || r->exit_code != 0) return "";
  std::string out = r->stdout_text;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::filesystem::path fcpxml_rng() { return source_dir() / "tests/enterprise/fixtures/fcpxml-1.11-subset.rng"; }

inline std::filesystem::path golden_path(const std::string& name) {
  return source_dir() / "tests/enterprise/golden" / name;
}

// The text against the golden file, byte for byte. HOLVEX_WRITE_GOLDEN=1 writes the text
// as the new golden file instead (to be read and committed by hand).
inline void expect_golden(const std::string& text, const std::string& name) {
  const auto path = golden_path(name);
  if (const char* w = std::getenv("HOLVEX_WRITE_GOLDEN"); w && std::string(w) == "1") {
    write_file(path, text);
    return;
  }
  EXPECT_EQ(text, read_file(path)) << "golden file " << path;
  EXPECT_EQ(text.find('\r'), std::string::npos) << name;
}

// Three clips of one card as a camera report describes them (two rates, a subclip past the
// end of its clip).
inline json golden_package() {
  return json::parse(R"({
    "card_id": "CARD7",
    "sequence_name": "Day 3 & \"Selects\"",
    "assets": [
      {"card_id": "CARD7", "clip_id": "c1", "clip_name": "A001C003", "source_path": "/media/A001/A001C003.mov",
       "reel_name": "A001C003_220101", "timecode_in": "01:00:00:00", "timecode_out": "01:00:10:00",
       "frame_rate": 25, "duration_frames": 250,
       "metadata": {"color_tag": "Green", "camera_label": "A cam", "lut": "show.cube", "scene": "12", "take": 3}},
      {"card_id": "CARD7", "clip_id": "c2", "clip_name": "Take <1> & \"2\"", "source_path": "/media/B001/Take 1.mov",
       "output_path": "/proxies/Take 1'.mov", "timecode_in": "14:30:00:00", "frame_rate": 25,
       "duration_frames": 125, "metadata": {"scene": "12A", "camera_label": "B"}},
      {"card_id": "CARD7", "clip_id": "c3", "clip_name": "A002C001", "source_path": "/media/A002/A002C001.mov",
       "output_path": "  ", "reel_name": "A002", "timecode_in": "01:00:00:00", "timecode_out": "01:00:10:00",
       "frame_rate": 23.976}
    ],
    "subclips": [
      {"subclip_id": "A001C003_sc1", "source_clip_id": "c1", "source_card_id": "CARD7", "mark_in": 250, "mark_out": 375},
      {"subclip_id": "unmatched", "source_clip_id": "c9", "source_card_id": "CARD7", "mark_in": 0, "mark_out": 10},
      {"subclip_id": "A002C001_sc1", "source_clip_id": "c3", "source_card_id": "CARD7", "mark_in": 24, "mark_out": 72}
    ]
  })");
}

// The rates the exports are shown at.
struct GoldenRate {
  const char* tag;  // in the golden files' names
  double fps;
  bool drop;
  std::int64_t whole;  // frames a timecode counts a second
};
inline const GoldenRate kGoldenRates[] = {
    {"25", 25, false, 25}, {"23976", 23.976, false, 24}, {"2997df", 29.97, true, 30}, {"50", 50, false, 50}};

// Three clips of one rate: stereo with a frame count, four channels with only timecodes,
// picture only (picked whole beside the subclips); names with spaces and non-ASCII letters,
// a path with "# % ? & '", a reel with a blank; one subclip per picture-and-sound clip (one
// named, one not), one that matches nothing.
inline json rate_package(const GoldenRate& r) {
  const char sep = r.drop ? ';' : ':';
  auto tc = [&](int h, int m, int s, int f) { return fmt::format("{:02}:{:02}:{:02}{}{:02}", h, m, s, sep, f); };
  json p = json::parse(R"({"card_id": "CARD7", "sequence_name": "Day 3 & \"Selects\" Ünï"})");
  p["assets"] = json::array({
      json{{"card_id", "CARD7"}, {"clip_id", "c1"}, {"clip_name", "A001C003"},
           {"source_path", "/media/A001/A001C003.mov"}, {"reel_name", "A001C003_220101"},
           {"timecode_in", tc(1, 0, 0, 0)}, {"frame_rate", r.fps}, {"duration_frames", 10 * r.whole},
           {"audio_channels", 2},
           {"metadata", {{"color_tag", "Green"}, {"camera_label", "A cam"}, {"lut", "show.cube"}, {"scene", "12"}}}},
      json{{"card_id", "CARD7"}, {"clip_id", "c2"}, {"clip_name", "Take 1 Ünïçødé Łódź"},
           {"source_path", "/media/B001/Take #1 100% ?&'.mov"}, {"output_path", "/proxies/Take #1 100% ?&'.mov"},
           {"reel_name", "B 001"}, {"timecode_in", tc(14, 29, 59, 20)}, {"timecode_out", tc(14, 30, 4, 20)},
           {"frame_rate", r.fps}, {"audio_channels", 4}, {"metadata", {{"scene", "12A"}, {"camera_label", "B"}}}},
      json{{"card_id", "CARD7"}, {"clip_id", "c3"}, {"clip_name", "A002C001"},
           {"source_path", "/media/A002/A002C001.mov"}, {"output_path", "  "}, {"reel_name", "A002"},
           {"timecode_in", tc(1, 0, 0, 0)}, {"frame_rate", r.fps}, {"duration_frames", 4 * r.whole},
           {"whole_clip", true}},
  });
  p["subclips"] = json::array({
      json{{"subclip_id", "5d1c2b7a-0f4e-4a39-8c61-2e9b7d3f1a05"}, {"name", "A001C003 sc1"},
           {"source_clip_id", "c1"}, {"source_card_id", "CARD7"}, {"mark_in", 2 * r.whole},
           {"mark_out", 5 * r.whole + 3}},
      json{{"subclip_id", "unmatched"}, {"source_clip_id", "c9"}, {"source_card_id", "CARD7"}, {"mark_in", 0},
           {"mark_out", 10}},
      json{{"subclip_id", "9a0e4c3d-7b21-4f58-a6d0-5c8e1f2b3a94"}, {"source_clip_id", "c2"}, {"source_card_id", "CARD7"}, {"mark_in", 1},
           {"mark_out", 2 * r.whole}},
  });
  return p;
}

// An interview day at 29.97 drop frame, every clip picked whole: a mono clip, four and eight
// channels, a sound recorder's WAV (no rate of its own), two Sony clips whose timecodes
// overlap (the catalogue's reel C000 for both), a clip named in Cyrillic and Swedish, and
// a named subclip of the mono clip.
inline json channels_package() {
  return json::parse(R"({
    "card_id": "CARD9",
    "sequence_name": "Interviews Day 2",
    "assets": [
      {"card_id": "CARD9", "clip_id": "m1", "clip_name": "A003C001", "source_path": "/cards/A003/A003C001.mov",
       "reel_name": "A003", "timecode_in": "10:00:00;00", "frame_rate": 29.97, "duration_frames": 150,
       "audio_channels": 1, "has_video": true, "whole_clip": true},
      {"card_id": "CARD9", "clip_id": "q4", "clip_name": "A003C002", "source_path": "/cards/A003/A003C002.mov",
       "reel_name": "A003", "timecode_in": "10:20:00;00", "frame_rate": 29.97, "duration_frames": 120,
       "audio_channels": 4, "has_video": true, "whole_clip": true},
      {"card_id": "CARD9", "clip_id": "e8", "clip_name": "A003C003", "source_path": "/cards/A003/A003C003.mov",
       "reel_name": "A003", "timecode_in": "10:09:59;28", "frame_rate": 29.97, "duration_frames": 90,
       "audio_channels": 8, "has_video": true, "whole_clip": true},
      {"card_id": "CARD9", "clip_id": "w1", "clip_name": "S12_T03", "source_path": "/sound/DAY2/S12_T03.WAV",
       "timecode_in": "10:00:02;00", "duration_frames": 300, "audio_channels": 2, "whole_clip": true},
      {"card_id": "CARD9", "clip_id": "x1", "clip_name": "C0001", "source_path": "/cards/XDCAM/Clip/C0001.MXF",
       "reel_name": "C000", "timecode_in": "11:00:00;00", "frame_rate": 29.97, "duration_frames": 90,
       "audio_channels": 4, "has_video": true, "whole_clip": true},
      {"card_id": "CARD9", "clip_id": "x2", "clip_name": "C0002", "source_path": "/cards/XDCAM/Clip/C0002.MXF",
       "reel_name": "C000", "timecode_in": "11:00:01;00", "frame_rate": 29.97, "duration_frames": 90,
       "audio_channels": 4, "has_video": true, "whole_clip": true},
      {"card_id": "CARD9", "clip_id": "u1", "clip_name": "Интервью ÅÄÖ_Ü_ß_Ø1", "source_path": "/cards/B002/Интервью 1.mov",
       "timecode_in": "12:00:00;00", "frame_rate": 29.97, "duration_frames": 60, "audio_channels": 2,
       "whole_clip": true}
    ],
    "subclips": [
      {"subclip_id": "41eed038-5b0e-4c1a-9d2f-0c3b5a6e7f80", "name": "Answer 3 – best take",
       "source_clip_id": "m1", "source_card_id": "CARD9", "mark_in": 30, "mark_out": 90}
    ]
  })");
}

// A timecode text as frames at a whole rate, counted drop frame (2 or 4 numbers skipped each
// minute but every tenth) when asked; none unless "HH:MM:SS:FF" or "HH:MM:SS;FF".
inline std::optional<std::int64_t> tc_frames(const std::string& text, std::int64_t rate, bool drop) {
  static const std::regex form(R"((\d\d):(\d\d):(\d\d)([:;])(\d\d))");
  std::smatch m;
  if (!std::regex_match(text, m, form) || (m[4] == ";") != drop) return std::nullopt;
  const std::int64_t h = std::stoll(m[1]), mi = std::stoll(m[2]), s = std::stoll(m[3]), f = std::stoll(m[5]);
  if (mi > 59 || s > 59 || f >= rate) return std::nullopt;
  const std::int64_t minutes = h * 60 + mi;
  const std::int64_t skipped = drop ? rate / 15 : 0;
  if (drop && s == 0 && f < skipped && mi % 10 != 0) return std::nullopt;  // a number drop frame skips
  return ((h * 60 + mi) * 60 + s) * rate + f - skipped * (minutes - minutes / 10);
}

// The CMX 3600 rules a conform relies on, checked on a list at its rate: the title, the
// frame-count mode matching every timecode, at most 999 events numbered from 001, a reel of
// at most 8 ASCII letters, digits and "_" in its 8 columns, one of the standard's channel
// codes in its field, sound 3 and 4 only on an "AUD" line under the event, each record as
// long as its source, and records laid end to end from 01:00:00:00. Answers the first
// broken rule.
inline std::string cmx3600_faults(const std::string& edl, std::int64_t rate, bool drop) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < edl.size();) {
    const auto nl = edl.find('\n', start);
    if (nl == std::string::npos) return "no final line feed";
    lines.push_back(edl.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() < 2 || lines[0].rfind("TITLE: ", 0) != 0) return "no title line";
  if (lines[1] != (drop ? "FCM: DROP FRAME" : "FCM: NON-DROP FRAME")) return "FCM line does not match: " + lines[1];
  for (const auto& l : lines)
    for (const unsigned char c : l)
      if (c < 0x20 || c == 0x7f) return "control character in: " + l;
  static const std::regex event(
      R"(^(\d{3})  ([A-Za-z0-9_]{1,8} *) (V    |A    |A2   |AA   |B    |AA/V |A2/V ) C        (\S+) (\S+) (\S+) (\S+)$)");
  auto at = [&](const std::string& t) { return tc_frames(t, rate, drop); };
  std::int64_t expected_in = *at(drop ? "01:00:00;00" : "01:00:00:00");
  std::size_t n = 1;
  for (std::size_t i = 2; i < lines.size(); i += 3, ++n) {
    if (n > 999) return "more than 999 events";
    const std::string& line = lines[i];
    std::smatch m;
    if (!std::regex_match(line, m, event)) return "bad event line: " + line;
    if (std::stoul(m[1]) != n) return "event numbered " + m[1].str();
    if (m[2].length() != 8) return "reel not in its 8 columns: " + line;
    const std::string channels = m[3].str().substr(0, m[3].str().find(' '));
    if (i + 1 < lines.size() && lines[i + 1].rfind("AUD", 0) == 0) {
      if (lines[i + 1] != "AUD 3" && lines[i + 1] != "AUD 3 4") return "bad sound line: " + lines[i + 1];
      if (channels != "AA" && channels != "AA/V") return "sound 3 without 1 and 2 at " + m[1].str();
      ++i;
    }
    if (i + 2 >= lines.size()) return "event " + m[1].str() + " has no comment lines";
    if (lines[i + 1].rfind("* FROM CLIP NAME: ", 0) != 0) return "no clip name line after " + m[1].str();
    if (lines[i + 2].rfind("* SOURCE FILE: ", 0) != 0) return "no source file line after " + m[1].str();
    const auto src_in = at(m[4]), src_out = at(m[5]), rec_in = at(m[6]), rec_out = at(m[7]);
    if (!src_in || !src_out || !rec_in || !rec_out) return "timecode not of the list's mode in " + line;
    if (*rec_in != expected_in) return "record of event " + m[1].str() + " does not start where the last ended";
    if (*rec_out <= *rec_in) return "record out not after record in at " + m[1].str();
    if (*rec_out - *rec_in != *src_out - *src_in) return "record and source lengths differ at " + m[1].str();
    expected_in = *rec_out;
  }
  return "";
}

// xmllint's complaints about a document held as text: well-formedness, and for FCPXML the
// grammar.
inline std::string xml_text_errors(const std::string& text, const std::filesystem::path& file, bool fcpxml) {
  write_file(file, text);
  std::string errors = xml_errors(file);
  if (fcpxml) errors += xml_errors(file, fcpxml_rng());
  return errors;
}

}  // namespace holvex::test
