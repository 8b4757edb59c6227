/*
 * Turns a folder template and its token values into a relative path. The template is split at its
 * separators first, then each piece has its tokens filled in and is cleaned, and pieces left empty
 * are dropped. When nothing remains, the cleaned card value stands in.
 */
#include "offload/layout.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"

namespace holvex::offload {

namespace {

constexpr std::size_t kMaxFolderChars = 120;

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_forbidden(char32_t c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Narrows the range [begin, end) and leaves the vector alone; if every character matches, begin
// meets end.
template <class Pred>
void trim(std::vector<char32_t>& v, std::size_t& begin, std::size_t& end, Pred pred) {
  while (begin < end && pred(v[begin])) ++begin;
  while (end > begin && pred(v[end - 1])) --end;
}

// The search resumes after the inserted text, so a value that contains its own token cannot loop
// forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

Result<LayoutContext> layout_context_from_json(const json& value) {
  return base::read_json_value<LayoutContext>(value, {AppError::Kind::Processing});
}

std::string sanitize_folder_name(std::string_view name) {
  auto cps = base::utf8_code_points_lossy(name);
  // Runs before the trims, so a leading tab becomes "_" and stays.
  for (auto& c : cps)
    if (is_forbidden(c)) c = U'_';
  std::size_t begin = 0, end = cps.size();
  trim(cps, begin, end, is_unicode_space);
  trim(cps, begin, end, [](char32_t c) { return c == U'.'; });
  // Removing dots can bare more white space: ". A ." becomes " A ", then "A".
  trim(cps, begin, end, is_unicode_space);
  // Counts code points, not bytes, so the UTF-8 result can be longer than 120 bytes.
  end = std::min(end, begin + kMaxFolderChars);
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) base::append_utf8(out, cps[i]);
  return out;
}

Result<std::string> resolve_destination_layout(std::string_view layout_template, const LayoutContext& ctx) {
  const auto cps = base::utf8_code_points_lossy(layout_template);
  // Also true for an empty template, which therefore takes the default layout.
  const bool blank = std::all_of(cps.begin(), cps.end(), is_unicode_space);
  const std::string tmpl = blank ? std::string(kDefaultLayout) : std::string(layout_template);
  const std::pair<std::string_view, const std::string*> tokens[] = {
      {"{project}", &ctx.project}, {"{date}", &ctx.date},     {"{card}", &ctx.card},
      {"{reel}", &ctx.reel},       {"{camera}", &ctx.camera}, {"{format}", &ctx.format},
  };
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    // Splitting comes before the tokens are filled in, so a "/" in a value ends up as "_": project
    // "A/B", an empty date and card "C1" give "A_B/C1" under the default layout.
    const auto sep = tmpl.find_first_of("/\\", start);
    std::string piece = tmpl.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    for (const auto& [token, value] : tokens) replace_all(piece, token, *value);
    auto clean = sanitize_folder_name(piece);
    // Drops "..", which the dot trim empties, and the gaps left by leading, doubled or trailing
    // separators.
    if (!clean.empty()) segments.push_back(std::move(clean));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (segments.empty()) {
    auto card = sanitize_folder_name(ctx.card);
    if (card.empty()) return fail(AppError::Processing("Destination layout resolved to an empty folder name"));
    segments.push_back(std::move(card));
  }
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace holvex::offload
