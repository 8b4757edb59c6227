#pragma once
// Reading and writing the XML of hash lists. Documents are parsed from memory with
// pugixml, which neither fetches nor expands entities; a document type declaration is
// refused outright.
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "base/error.hpp"

namespace holvex::mhl {

// Parses a whole document held in memory; a fault is an XML error whose detail is the
// reader's description (or "too deeply nested" past base::kMaxXmlDepth levels).
Result<void> parse_xml(pugi::xml_document& doc, std::string_view text);
// The same without a copy of the text: the document points into `text`, which must outlive
// it (a history's generation names every file of a card).
Result<void> parse_xml_in_place(pugi::xml_document& doc, std::string& text);

// Calls f on every element below `root` in document order, without recursion (hash lists
// from outside may nest arbitrarily deep).
template <class F>
void for_each_element_below(const pugi::xml_node& root, F&& f) {
  pugi::xml_node cur = root.first_child();
  while (cur) {
    if (cur.type() == pugi::node_element) f(cur);
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && cur != root && !cur.next_sibling()) cur = cur.parent();
    if (!cur || cur == root) break;
    cur = cur.next_sibling();
  }
}

// The element's name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node);

// Calls f on every element below `root` whose local name is `name`, in document order.
template <class F>
void for_each_element_named(const pugi::xml_node& root, std::string_view name, F&& f) {
  for_each_element_below(root, [&](const pugi::xml_node& el) {
    if (local_name(el) == name) f(el);
  });
}

// The text of the element's first child node when that child is text.
std::optional<std::string> first_text(const pugi::xml_node& node);

std::string trim_ws(std::string_view s);

// "&", "<", ">", '"' and "'" as the predefined entities; a carriage return as "&#13;" so
// that it survives the reader's line-end normalisation.
std::string escape_xml_text(std::string_view s);

// The first code point of (valid UTF-8) text that XML 1.0 cannot carry at all, if any.
std::optional<char32_t> first_non_xml_char(std::string_view utf8);

// Text fit for an XML 1.0 document: invalid UTF-8 and characters XML cannot carry
// become U+FFFD.
std::string xml_safe_text(std::string_view bytes);

}  // namespace holvex::mhl
