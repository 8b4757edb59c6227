#pragma once
// Panasonic P2 cards: CONTENTS/CLIP metadata joined with CONTENTS/VIDEO essence; parts
// sharing a GlobalClipID become one clip.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::parser {

struct P2ClipEntry {
  std::string clip_name;
  std::filesystem::path media_path;
  std::string metadata_text;
  std::optional<std::string> global_clip_id;
};

Result<model::CardParseResult> parse_p2_card(const std::filesystem::path& root);
// One clip from its parts, the first entry leading. `root` names the clip id.
Result<model::ClipInfo> parse_p2_clip(const std::filesystem::path& root, const std::vector<P2ClipEntry>& parts);
std::optional<std::string> p2_element_text(const pugi::xml_document& doc, std::string_view name);
std::optional<std::string> p2_element_text_within(const pugi::xml_node& element, std::string_view name);

}  // namespace holvex::parser
