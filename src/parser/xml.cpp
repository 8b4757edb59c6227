/*
 * Loads camera XML into a pugixml tree and answers lookups on it. parse_xml fills the tree; the
 * other functions only read it and keep no state. Both element searches share one tree walk and
 * differ in their test. The text and attribute readers answer nothing for a null node, so the
 * result of a failed search can be passed straight to them.
 */
#include "parser/xml.hpp"

#include "base/xml_nesting.hpp"
#include "parser/common.hpp"

namespace holvex::parser {

Result<void> parse_xml(pugi::xml_document& doc, std::string_view text) {
  // A plain text search, so the same characters inside a comment or a CDATA section are refused as
  // well.
  if (text.find("<!DOCTYPE") != std::string_view::npos)
    return fail(AppError::Xml("document type declarations are not allowed"));
  HOLVEX_TRY_VOID(base::check_xml_nesting(text));
  // parse_doctype makes pugixml keep a declaration as a node; by default it is dropped silently
  // and the loop below would find nothing.
  const auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype,
                                   pugi::encoding_utf8);
  if (!res) return fail(AppError::Xml("{} at offset {}", res.description(), res.offset));
  for (auto n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype)
      return fail(AppError::Xml("document type declarations are not allowed"));
  if (!doc.document_element()) return fail(AppError::Xml("no root element"));
  return {};
}

std::string_view local_name(const char* qualified) {
  std::string_view q(qualified ? qualified : "");
  const auto colon = q.find(':');
  return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

// For "nrt:Duration" the attribute looked for is "xmlns:nrt", for "Duration" it is "xmlns".
std::string namespace_uri(const pugi::xml_node& element) {
  std::string_view q(element.name());
  const auto colon = q.find(':');
  const std::string attr = colon == std::string_view::npos ? std::string("xmlns")
                                                           : "xmlns:" + std::string(q.substr(0, colon));
  // Climbs from the element outwards, so the nearest declaration wins, even an empty one.
  for (auto n = element; n && n.type() == pugi::node_element; n = n.parent())
    if (auto a = n.attribute(attr.c_str())) return a.value();
  // XML binds this prefix without a declaration.
  if (attr == "xmlns:xml") return "http://www.w3.org/XML/1998/namespace";
  return {};
}

namespace {
template <class Pred>
pugi::xml_node find_first(const pugi::xml_node& from, Pred pred) {
  if (from.type() == pugi::node_element && pred(from)) return from;
  // Iterative pre-order walk: deep documents must not exhaust the stack.
  pugi::xml_node cur = from.first_child();
  while (cur) {
    if (cur.type() == pugi::node_element && pred(cur)) return cur;
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && cur != from && !cur.next_sibling()) cur = cur.parent();
    // Back at `from` the subtree is done; stepping on would search its siblings too.
    if (!cur || cur == from) break;
    cur = cur.next_sibling();
  }
  return {};
}
}  // namespace

pugi::xml_node first_element(const pugi::xml_node& from, std::string_view name) {
  return find_first(from, [&](const pugi::xml_node& n) { return local_name(n.name()) == name; });
}

pugi::xml_node first_element_ns(const pugi::xml_node& from, std::string_view ns, std::string_view name) {
  return find_first(from, [&](const pugi::xml_node& n) {
    return local_name(n.name()) == name && namespace_uri(n) == ns;
  });
}

std::optional<std::string> element_text(const pugi::xml_node& element) {
  if (!element) return std::nullopt;
  auto child = element.first_child();
  // Text that follows a child element is not found, and an element without children gives nothing
  // rather than an empty string.
  if (!child || (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata)) return std::nullopt;
  return std::string(child.value());
}

std::optional<std::string> element_text_trimmed(const pugi::xml_node& element) {
  auto t = element_text(element);
  if (!t) return std::nullopt;
  auto v = trim(*t);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> plain_attribute(const pugi::xml_node& element, std::string_view name) {
  if (!element) return std::nullopt;
  for (auto a = element.first_attribute(); a; a = a.next_attribute()) {
    std::string_view n(a.name());
    // An empty value comes back as an empty string, which keeps it apart from a missing attribute.
    if (n.find(':') == std::string_view::npos && n == name) return std::string(a.value());
  }
  return std::nullopt;
}

}  // namespace holvex::parser
