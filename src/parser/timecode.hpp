#pragma once
// The one reader of "HH:MM:SS:FF" and drop-frame "HH:MM:SS;FF" timecode texts.
#include <optional>
#include <string_view>

#include "model/records.hpp"

namespace holvex::parser {

// Exactly four unsigned 8-bit decimal pieces (optional "+", digits only, nothing trimmed)
// separated by ":", the last separator ":" or ";" (";" sets `drop_frame`); no range check
// beyond 0..255. The rate is carried over unchanged.
std::optional<model::Timecode> parse_timecode(std::string_view text, double fps);

}  // namespace holvex::parser
