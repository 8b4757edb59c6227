#pragma once
// The card reader for a card format. Plug-in formats are parsed through the plug-in
// registry by clip loading, not here.
#include <string_view>

#include "card/records.hpp"
#include "core/error.hpp"

namespace holvex::parser {

// Unknown gives an empty result; Plugin is refused (it has no built-in reader).
Result<card::CardParseResult> parse_card(const card::CardFormat& format, std::string_view mount_point);

}  // namespace holvex::parser
