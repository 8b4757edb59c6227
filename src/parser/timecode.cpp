/*
 * Cuts a timecode text at its separators from left to right and builds a Timecode from the four
 * numbers, giving none as soon as a piece does not fit.
 */
#include "parser/timecode.hpp"

#include <array>

#include "parser/common.hpp"

namespace holvex::parser {

std::optional<model::Timecode> parse_timecode(std::string_view text, double fps) {
  std::array<std::uint8_t, 4> v{};
  std::size_t count = 0;
  std::size_t start = 0;
  bool drop = false;
  for (;;) {
    // The frames may follow a ";", which marks drop-frame counting.
    auto colon = text.find(':', start);
    // Only the third piece may end at ";": in "01:02:03;04" no ":" is left there, so `drop` is
    // set.
    if (count == 2 && colon == std::string_view::npos) {
      colon = text.find(';', start);
      drop = colon != std::string_view::npos;
    }
    const auto piece = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // A fifth piece ends here, before it could be written past the array.
    if (count == 4) return std::nullopt;
    auto n = parse_u8(piece);
    if (!n) return std::nullopt;
    v[count++] = *n;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != 4) return std::nullopt;
  model::Timecode tc{v[0], v[1], v[2], v[3], fps, std::nullopt};
  if (drop) tc.drop_frame = true;
  return tc;
}

}  // namespace holvex::parser
