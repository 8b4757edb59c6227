#pragma once
// Reading a JSON array of clip records (what card-format plug-ins hand back). Strict about
// names and types, lenient about unknown keys; the first fault ends the read with a message
// ending " at line L column C".
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"

namespace holvex::model {

std::expected<std::vector<ClipInfo>, std::string> parse_clip_list_json(std::string_view text);

}  // namespace holvex::model
