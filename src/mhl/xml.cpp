/*
 * Wraps pugixml for reading and prepares text for writing. Both parse functions run the nesting
 * check on the raw text, load it with the same options and finish in check_parsed, so they apply
 * the same rules to a document. The writing helpers divide the work: xml_safe_text replaces what
 * XML cannot hold, and escape_xml_text handles markup characters.
 */
#include "mhl/xml.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/util.hpp"
#include "base/xml_nesting.hpp"

namespace holvex::mhl {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point at `i` (U+FFFD for a bad byte), advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // A bad byte moves i by one, so loops over broken text still end and resume at the next byte.
  const base::Utf8Step step = base::decode_utf8_at(s, i);
  i += step.ok ? step.length : 1;
  return step.ok ? step.code_point : U'\uFFFD';
}

}  // namespace

namespace {

// parse_doctype keeps a document type declaration as a node; without it pugixml would skip the
// declaration and check_parsed could not refuse it. parse_ws_pcdata_single keeps white space that
// is an element's only content and drops indentation between elements.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;

Result<void> check_parsed(pugi::xml_document& doc, const pugi::xml_parse_result& result) {
  if (!result) return fail(AppError::Xml("{} at offset {}", result.description(), result.offset));
  for (auto child : doc.children()) {
    if (child.type() == pugi::node_doctype) {
      doc.reset();
      return fail(AppError::Xml("document type declarations are not accepted"));
    }
  }
  if (!doc.document_element()) return fail(AppError::Xml("no root element"));
  return {};
}

}  // namespace

Result<void> parse_xml(pugi::xml_document& doc, std::string_view text) {
  HOLVEX_TRY_VOID(base::check_xml_nesting(text));
  return check_parsed(doc, doc.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8));
}

// The tree points into text, which pugixml also changes while parsing, so the string must outlive
// doc and stay untouched. parse_xml loads a copy instead.
Result<void> parse_xml_in_place(pugi::xml_document& doc, std::string& text) {
  HOLVEX_TRY_VOID(base::check_xml_nesting(text));
  return check_parsed(doc, doc.load_buffer_inplace(text.data(), text.size(), kParseOptions, pugi::encoding_utf8));
}

// Strips a namespace prefix: "m:hash" gives "hash". The view points into the document and must not
// outlive it.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view n = node.name();
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::optional<std::string> first_text(const pugi::xml_node& node) {
  const auto child = node.first_child();
  if (!child || (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata)) return std::nullopt;
  return std::string(child.value());
}

std::string trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string escape_xml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // A parser reads a bare carriage return as a line feed, so it is written as a character
      // reference to survive.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<char32_t> first_non_xml_char(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = next_code_point(utf8, i);
    if (!base::xml_char(c)) return c;
  }
  return std::nullopt;
}

std::string xml_safe_text(std::string_view bytes) {
  const std::string valid = base::utf8_lossy(bytes);
  if (!first_non_xml_char(valid)) return valid;
  std::string out;
  std::size_t i = 0;
  while (i < valid.size()) {
    // next_code_point moves i, so the start is kept to copy the character's original bytes;
    // U+0001, for example, is replaced instead.
    const std::size_t start = i;
    const char32_t c = next_code_point(valid, i);
    if (base::xml_char(c)) out.append(valid, start, i - start);
    else out += kReplacement;
  }
  return out;
}

}  // namespace holvex::mhl
