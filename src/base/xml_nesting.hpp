#pragma once
// How deep an XML text nests, found by one pass over the text before any reader builds a
// tree of it: no camera, hash list or service writes more than a few dozen levels, and a
// reader of a deeper document (or the tree itself) costs time and memory without end.
#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace holvex::base {

inline constexpr std::size_t kMaxXmlDepth = 256;

// An XML error "too deeply nested (more than N levels)" when the elements of the text nest
// deeper than `max_depth`. Comments, CDATA sections, processing instructions, a document
// type declaration and quoted attribute values are passed over; everything else about the
// text is left to the reader that parses it. Linear in the length of the text.
Result<void> check_xml_nesting(std::string_view text, std::size_t max_depth = kMaxXmlDepth);

}  // namespace holvex::base
