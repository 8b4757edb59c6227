/*
 * Checks that check_xml_nesting counts open elements and ignores markup that only looks like one,
 * in comments, CDATA, instructions, declarations and quoted values. Most rows sit exactly at the
 * limit of 4, so a single miscounted tag turns the answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/xml_nesting.hpp"

namespace holvex::base {
namespace {

// Puts `inner` at the deepest point, inside `levels` open elements; with 4 levels, one more open
// tag in `inner` makes five.
std::string nested(std::size_t levels, std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += "<a x=\"1\">";
  s += inner;
  for (std::size_t i = 0; i < levels; ++i) s += "</a>";
  return s;
}

TEST(XmlNestingTest, CountsElementsOnly) {
  const std::string deep = "too deeply nested (more than 4 levels)";
  const struct {
    const char* what;
    std::string text;
    bool refused;
  } cases[] = {
      {"four levels", nested(4), false},
      {"five levels", nested(5), true},
      {"four open, never closed", "<a><b><c><d>", false},
      {"self-closing elements add no level", nested(4, "<b/><b x='/'/><b\n/>"), false},
      {"siblings do not add up", "<r>" + std::string(1000, ' ') + nested(3) + nested(3) + nested(3) + "</r>", false},
      {"markup in a comment", nested(4, "<!-- <b><b> -->"), false},
      {"markup in CDATA", nested(4, "<![CDATA[<b><b>]]>"), false},
      {"a processing instruction", "<?xml version=\"1.0\"?>" + nested(4, "<?pi <b> ?>"), false},
      {"quoted '>' in an attribute", nested(3, "<b t='a>b'></b><c t=\"/>\"/>"), false},
      {"a quoted '>' hides no level", nested(4, "<b t='>'>"), true},
      {"a declaration's internal subset", "<!DOCTYPE r [<!ELEMENT r (b)> <!-- ]> -->]>" + nested(4), false},
      {"a comment left open", nested(4, "<!-- <b><b>"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_xml_nesting(c.text, 4);
    EXPECT_EQ(!r, c.refused);
    // The message is checked only on refusal, since an accepted text has no error to read.
    if (!r) EXPECT_EQ(r.error().message(), "XML error: " + deep);
  }
  // The default limit is inclusive: exactly kMaxXmlDepth levels pass and one more is refused.
  EXPECT_TRUE(check_xml_nesting(nested(kMaxXmlDepth)));
  EXPECT_FALSE(check_xml_nesting(nested(kMaxXmlDepth + 1)));
}

}  // namespace
}  // namespace holvex::base
