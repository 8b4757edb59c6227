#pragma once
// Pieces of the editorial export tests: the readers of the written files (xmllint), the
// golden files and the package most tests describe.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// Three clips of one card as a camera report describes them.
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

}  // namespace holvex::test
