#pragma once
// The destination folder template ("{project}/{date}/{card}") and the folder-name cleaner.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_reader.hpp"

namespace holvex::offload {

inline constexpr std::string_view kDefaultLayout = "{project}/{date}/{card}";

struct LayoutContext {
  std::string project;
  std::string date;
  std::string card;
  std::string reel;
  std::string camera;
  std::string format;
  bool operator==(const LayoutContext&) const = default;
};

inline auto json_record(std::type_identity<LayoutContext>) {
  return base::json_record_desc(
      "LayoutContext", base::json_field("project", &LayoutContext::project),
      base::json_field("date", &LayoutContext::date), base::json_field("card", &LayoutContext::card),
      base::json_field("reel", &LayoutContext::reel), base::json_field("camera", &LayoutContext::camera),
      base::json_field("format", &LayoutContext::format));
}

// Reads the object form (six string keys, others ignored) or the positional form (an
// array of exactly six strings); a fault is a Processing error with the reader's message.
Result<LayoutContext> layout_context_from_json(const json& value);

// Replaces characters no file system accepts, trims white space and dots, keeps at most
// 120 characters. May return an empty text.
std::string sanitize_folder_name(std::string_view name);

// The relative "/"-joined folder for a template and its token values. A value can never
// add folder levels: separators inside values are cleaned away.
Result<std::string> resolve_destination_layout(std::string_view layout_template, const LayoutContext& context);

}  // namespace holvex::offload
