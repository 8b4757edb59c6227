#pragma once
// The destination folder template ("{project}/{date}/{card}") and the folder-name cleaner.
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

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

// Reads the object form (six string keys, others ignored) or the positional form (an
// array of exactly six strings). The error is the JSON reader's message text.
std::expected<LayoutContext, std::string> layout_context_from_json(const json& value);

// Replaces characters no file system accepts, trims white space and dots, keeps at most
// 120 characters. May return an empty text.
std::string sanitize_folder_name(std::string_view name);

// The relative "/"-joined folder for a template and its token values. A value can never
// add folder levels: separators inside values are cleaned away.
Result<std::string> resolve_destination_layout(std::string_view layout_template, const LayoutContext& context);

}  // namespace holvex::offload
