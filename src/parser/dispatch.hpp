#pragma once
// The card reader for a card format. Plug-in formats are parsed through the plug-in
// registry by clip loading, not here.
#include <string_view>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::parser {

// Unknown gives an empty result; Plugin is refused (it has no built-in reader).
Result<model::CardParseResult> parse_card(const model::CardFormat& format, std::string_view mount_point);

}  // namespace holvex::parser
