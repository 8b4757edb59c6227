/*
 * Checks the C4 identifier, the XML reader and escaper, and the UTC time text that hash lists are
 * built from. The functions under test are called directly and share no state, so each test stands
 * alone. Fixed expected strings pin the exact output, while tables of cases mark where accepted
 * input ends and refused input begins. The escaping test also sends its text back through the
 * reader.
 */
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "mhl/c4.hpp"
#include "mhl/xml.hpp"

namespace holvex::mhl {
namespace {

TEST(C4IdTest, KnownVectorsAndShape) {
  EXPECT_EQ(c4_id(""),
            "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT");
  EXPECT_EQ(c4_id("abc"),
            "c45S4rnaTNWonxss1u8LzsaJdEph1AJhWUF4sh2waXKMsutyfAxg4ybUeuXVWS9HdNcEypmeXn8FZGonD4w1rj9DZp");
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  bool padded_seen = false;
  // A 512-bit digest needs up to 88 base58 digits, which with "c4" makes 90 characters. About one
  // digest in five fits in 87 digits or fewer, so 400 different inputs are ample to meet the
  // padded form.
  for (int i = 0; i < 400; ++i) {
    const std::string id = c4_id(std::string(static_cast<std::size_t>(i), 'x'));
    ASSERT_EQ(id.size(), 90u);
    ASSERT_TRUE(id.starts_with("c4"));
    ASSERT_EQ(id.find_first_not_of(kAlphabet, 2), std::string::npos) << id;
    padded_seen |= id[2] == '1';
  }
  EXPECT_TRUE(padded_seen) << "short base58 forms are padded with '1' right after c4";
}

TEST(XmlReaderTest, RefusesDocumentTypeDeclarationsAndMalformedText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<a><b>x</b></a>", true},
      {"<?xml version=\"1.0\"?>\n<a/>", true},
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", false},
      {"<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/evil.dtd\"><a/>", false},
      {"<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", false},
      {"<a><b>", false},
      {"<a></b>", false},
      {"", false},
      {"just text", false},
  };
  for (const auto& [text, ok] : cases) {
    pugi::xml_document doc;
    EXPECT_EQ(parse_xml(doc, text).has_value(), ok) << text;
  }
}

TEST(XmlTextTest, EscapingAndCharacterChecks) {
  EXPECT_EQ(escape_xml_text("a&b<c>d\"e'f\rg\th"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&#13;g\th");
  EXPECT_EQ(escape_xml_text("&lt;"), "&amp;lt;") << "an entity already in the text is escaped once";

  const std::vector<std::pair<std::string, std::optional<char32_t>>> cases = {
      {"plain.mov", std::nullopt},         {"tab\tlf\ncr\r", std::nullopt}, {"\xe2\x82\xac", std::nullopt},
      {"\xf0\x9f\x8e\xac", std::nullopt}, {std::string("a\0b", 3), U'\0'}, {"bell\x07", U'\x07'},
      {"\xef\xbf\xbe", U'\xFFFE'},        {"\xef\xbf\xbf", U'\xFFFF'},
  };
  for (const auto& [text, bad] : cases) EXPECT_EQ(first_non_xml_char(text), bad) << text;
  // The literals are split because a hex escape takes in every hex digit after it: "\x01b" would
  // be one character. Both the control character and the invalid byte become U+FFFD.
  EXPECT_EQ(xml_safe_text("a\x01" "b\xff"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

  // A carriage return written as a reference survives the reader's line-end rule.
  pugi::xml_document doc;
  ASSERT_TRUE(parse_xml(doc, "<a>" + escape_xml_text("x\r\ny") + "</a>"));
  EXPECT_EQ(first_text(doc.document_element()), "x\r\ny");
}

TEST(TimeTextTest, Rfc3339Forms) {
  using namespace std::chrono;
  const auto base = sys_days{year{2024} / 5 / 1} + hours{12} + minutes{3} + seconds{22};
  // The fraction is written in groups of three digits, as few as hold the value exactly: 1500
  // microseconds needs six digits, giving .001500, and 7 nanoseconds needs nine.
  const std::vector<std::pair<base::Clock::duration, std::string>> cases = {
      {base::Clock::duration::zero(), "2024-05-01T12:03:22+00:00"},
      {duration_cast<base::Clock::duration>(milliseconds{500}), "2024-05-01T12:03:22.500+00:00"},
      {duration_cast<base::Clock::duration>(microseconds{1500}), "2024-05-01T12:03:22.001500+00:00"},
      {duration_cast<base::Clock::duration>(nanoseconds{7}), "2024-05-01T12:03:22.000000007+00:00"},
  };
  for (const auto& [frac, want] : cases) EXPECT_EQ(base::format_utc_rfc3339(base + frac), want);
  EXPECT_EQ(base::format_utc(base, "%Y%m%d_%H%M%S"), "20240501_120322");
}

}  // namespace
}  // namespace holvex::mhl
