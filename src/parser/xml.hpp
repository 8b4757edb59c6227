#pragma once
// Camera XML: parsed whole from memory, a document type declaration refused (so no
// entity tricks and nothing is ever fetched), elements found by local name.
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "base/error.hpp"

namespace holvex::parser {

// Parses `text` into `doc`; an ill-formed document, one with a DOCTYPE or one nested deeper
// than base::kMaxXmlDepth is an XML error.
Result<void> parse_xml(pugi::xml_document& doc, std::string_view text);

// Local part of a possibly prefixed name ("nrt:Duration" -> "Duration").
std::string_view local_name(const char* qualified);
// Namespace URI bound to the element's prefix (or the default namespace); "" for none.
std::string namespace_uri(const pugi::xml_node& element);

// First element in document order, `from` itself included, whose local name is `name`.
pugi::xml_node first_element(const pugi::xml_node& from, std::string_view name);
// The same, also requiring the namespace URI.
pugi::xml_node first_element_ns(const pugi::xml_node& from, std::string_view ns, std::string_view name);

// The text of the element's first child node when that child is text; none otherwise.
std::optional<std::string> element_text(const pugi::xml_node& element);
// The same, trimmed; none when empty after trimming.
std::optional<std::string> element_text_trimmed(const pugi::xml_node& element);

// An attribute carrying no namespace prefix, by name.
std::optional<std::string> plain_attribute(const pugi::xml_node& element, std::string_view name);

}  // namespace holvex::parser
