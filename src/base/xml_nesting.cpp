#include "base/xml_nesting.hpp"

namespace holvex::base {

namespace {

// The index just past `end` found from `from`, or the text's end.
std::size_t past(std::string_view text, std::size_t from, std::string_view end) {
  const auto at = text.find(end, from);
  return at == std::string_view::npos ? text.size() : at + end.size();
}

// Past the '>' that closes markup opened before `from`, quoted values passed over; in a
// declaration (<!DOCTYPE ...>) also its bracketed internal subset and the comments in it.
// `empty` tells a tag that closes itself.
std::size_t past_markup(std::string_view text, std::size_t from, bool declaration, bool& empty) {
  int brackets = 0;
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (declaration && c == '[') {
      ++brackets;
    } else if (declaration && c == ']') {
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      empty = i > from && text[i - 1] == '/';
      return i + 1;
    } else if (c == '<' && brackets > 0 && text.substr(i).starts_with("<!--")) {
      i = past(text, i + 4, "-->") - 1;
    }
  }
  return text.size();
}

}  // namespace

Result<void> check_xml_nesting(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      i = past(text, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = past(text, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = past(text, i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      bool ignored = false;
      i = past_markup(text, i + 2, true, ignored);
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      i = past(text, i + 2, ">");
    } else {
      bool empty = false;
      i = past_markup(text, i + 1, false, empty);
      if (!empty && ++depth > max_depth)
        return fail(AppError::Xml("too deeply nested (more than {} levels)", max_depth));
    }
  }
  return {};
}

}  // namespace holvex::base
