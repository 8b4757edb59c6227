// The mailbox parser and the message builder behind e-mail notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "workflow/mail.hpp"

namespace holvex::workflow {
namespace {

using namespace std::chrono;

// The display name and the address treat quotes differently. Around a name they are syntax, so
// "Lee, Ann" loses them and an escaped quote inside loses its backslash. In a local part they
// belong to the address, so "odd local"@lab.test keeps them. An address without a name yields an
// empty display_name, with or without angle brackets.
TEST(MailboxTest, ReadsOneMailboxInItsUsualForms) {
  const struct {
    const char* text;
    Mailbox want;
  } cases[] = {
      {"prod@lab.test", {"", "prod@lab.test"}},
      {"  <prod@lab.test> ", {"", "prod@lab.test"}},
      {"Ann Lee <ann.lee+dit@mail.lab.test>", {"Ann Lee", "ann.lee+dit@mail.lab.test"}},
      {"\"Lee, Ann\" <ann@lab.test>", {"Lee, Ann", "ann@lab.test"}},
      {"\"say \\\"hi\\\"\" <ann@lab.test>", {"say \"hi\"", "ann@lab.test"}},
      {"Åse Ødegård <ase@lab.test>", {"Åse Ødegård", "ase@lab.test"}},
      {"J. Doe <j@lab.test>", {"J. Doe", "j@lab.test"}},
      {"station@[127.0.0.1]", {"", "station@[127.0.0.1]"}},
      {"\"odd local\"@lab.test", {"", "\"odd local\"@lab.test"}},
  };
  for (const auto& c : cases) {
    auto m = parse_mailbox(c.text);
    // This must stop the test, since the next line dereferences the result.
    ASSERT_TRUE(m) << c.text << ": " << m.error().detail();
    EXPECT_EQ(*m, c.want) << c.text;
  }
}

// The reason is compared as well as the refusal, so a text turned down by the wrong check also
// fails. For instance "a@" must reach the domain check and report "empty domain", while
// "no-at-sign" has to be caught earlier. Changing the parser's wording means changing this table.
TEST(MailboxTest, RefusesWhatIsNotExactlyOneMailbox) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty mailbox"},
      {"a@x.test, b@y.test", "a list of addresses where one mailbox is expected"},
      {"Ann <a@x.test>, Bo <b@y.test>", "a list of addresses where one mailbox is expected"},
      {"no-at-sign", "missing '@' in the address"},
      {"a@", "empty domain"},
      {"@x.test", "empty local part"},
      {"a..b@x.test", "misplaced '.' in the local part"},
      {"Ann <a@x.test", "unbalanced angle brackets"},
      {"a@x.test> trailing", "unbalanced angle brackets"},
      {"Ann Lee a@x.test", "invalid character a space in the local part"},
      {"a@x y.test", "invalid character a space in the domain"},
      {"Ann: Lee <a@x.test>", "invalid character ':' in the display name (quote the name)"},
      {"æ@x.test", "non-ASCII characters in an address are not supported"},
      {"\"open <a@x.test>", "unterminated quoted string"},
      {"a@x.test\r\nBcc: b@y.test", "invalid character byte 0x0D in the domain"},
      // A backslash makes only a printable character literal: a line break there would have
      // gone into RCPT TO and the To header as a command and a header of its own.
      {"\"\\\nBcc: evil@attacker.example\"@example.com", "invalid character byte 0x0A after a backslash in the local part"},
      {"\"a\\\rb\"@x.test", "invalid character byte 0x0D after a backslash in the local part"},
      {"\"a\\\tb\"@x.test", "invalid character byte 0x09 after a backslash in the local part"},
      {"\"a\\\x7F\"@x.test", "invalid character byte 0x7F after a backslash in the local part"},
      {"\"a\\", "unterminated quoted string"},
      {"\"Ann\\\nBcc: e@x.test\" <a@x.test>", "invalid character byte 0x0A after a backslash in the display name"},
      // A control in the name itself: saved, it would have failed every message after.
      {"Ann\r\n <a@x.test>", "invalid character byte 0x0D in the display name"},
      {"\"Ann\rBcc: e@x.test\" <a@x.test>", "invalid character byte 0x0D in the display name"},
      {"\"Ann\nLee\" <a@x.test>", "invalid character byte 0x0A in the display name"},
      {"Ann\x1B <a@x.test>", "invalid character byte 0x1B in the display name"},
      {"Ann\x7F <a@x.test>", "invalid character byte 0x7F in the display name"},
  };
  for (const auto& c : cases) {
    auto m = parse_mailbox(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().detail(), c.why) << c.text;
  }
  using namespace std::string_literals;
  // The s suffix builds a std::string of the literal's full length, so the zero byte reaches the
  // parser. As a const char* in the table above, the text would have ended at that byte and tested
  // an unterminated string instead.
  const auto nul = parse_mailbox("\"a\\\0b\"@x.test"s);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().detail(), "invalid character byte 0x00 after a backslash in the local part");
  const auto nul_name = parse_mailbox("Ann\0Lee <a@x.test>"s);
  ASSERT_FALSE(nul_name);
  EXPECT_EQ(nul_name.error().detail(), "invalid character byte 0x00 in the display name");
  // The tab is kept in the name as it stands, although the table refuses one that follows a
  // backslash in a local part.
  EXPECT_EQ(parse_mailbox("Ann\tLee <a@x.test>")->display_name, "Ann\tLee") << "a tab is white space";
  // Printable characters after a backslash stay as they were.
  EXPECT_EQ(parse_mailbox("\"a\\\"b\\ c\"@x.test")->address, "\"a\\\"b\\ c\"@x.test");
}

// Headers and body of a built message; the body's lines without their CRLF.
struct Parsed {
  // A folded header is one entry here: its continuation lines are appended with their leading
  // space.
  std::vector<std::string> headers;  // unfolded
  std::vector<std::string> body;
};

// Cuts at each CRLF and sorts the lines with one flag, in_body, which the first empty line sets.
// "A: 1", " b", "", "x" gives the header "A: 1 b" and the body line "x". The empty separator
// itself is stored in neither list.
Parsed split(const std::string& message) {
  Parsed p;
  std::size_t pos = 0;
  bool in_body = false;
  while (pos < message.size()) {
    const auto end = message.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "every line ends in CRLF";
    const std::string line = message.substr(pos, end - pos);
    // The line stops before the first CRLF, so a CR or LF still inside it stands alone. Some mail
    // software would read that as a line end and see a header that was never meant.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "no bare CR or LF";
    pos = end + 2;
    // The flag is tested first so that empty or indented lines in the body stay body lines and are
    // not taken for a separator or a folded header.
    if (in_body) p.body.push_back(line);
    else if (line.empty()) in_body = true;
    else if (line.starts_with(' ')) p.headers.back() += line;
    else p.headers.push_back(line);
  }
  return p;
}

// Returns the value of the first header with this exact spelling. The ": " in the comparison keeps
// a name from matching a longer one that begins alike. For "Subject: Hi" the value starts at 7 + 2
// = 9. The "<missing>" result makes a failed comparison readable.
std::string header(const Parsed& p, const std::string& name) {
  for (const auto& h : p.headers)
    if (h.starts_with(name + ": ")) return h.substr(name.size() + 2);
  return "<missing>";
}

// The text of RFC 2047 words "=?utf-8?B?...?=" separated by blanks.
std::string decode_words(const std::string& text) {
  // Only the encoded words contribute. Text around them is dropped, which is why a From header
  // decodes to the display name alone, and blanks between neighbouring words vanish as RFC 2047
  // asks.
  std::string out;
  std::size_t pos = 0;
  while ((pos = text.find("=?utf-8?B?", pos)) != std::string::npos) {
    // The prefix is 10 characters long, so the payload starts at pos + 10. In "=?utf-8?B?SGk=?="
    // the search finds the "?=" at 14, and the payload is "SGk=" with its padding intact.
    const auto end = text.find("?=", pos + 10);
    auto bytes = crypto::base64_decode(text.substr(pos + 10, end - pos - 10));
    EXPECT_TRUE(bytes);
    if (bytes) out.append(bytes->begin(), bytes->end());
    pos = end + 2;
  }
  return out;
}

// Undoes quoted-printable on lines already stripped of CRLF. The lines "a=3D=" and "b" give "a=b":
// the last "=" of the first line joins it to the second, and "=3D" becomes a literal equals sign.
std::string decode_quoted_printable(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // A literal equals sign is written "=3D", so one at the end of a line can only be a soft
    // break. It has to go before the escapes are read, or it would be taken for the start of one.
    const bool soft = line.ends_with('=');
    if (soft) line.pop_back();
    for (std::size_t k = 0; k < line.size(); ++k) {
      if (line[k] == '=') {
        out += static_cast<char>(std::stoi(line.substr(k + 1, 2), nullptr, 16));
        // Together with the loop's own ++k this steps over the three characters of an escape.
        k += 2;
      } else {
        out += line[k];
      }
    }
    // A hard break becomes a newline only between lines. The last line gets none, so a body that
    // had no final newline compares equal to its source.
    if (!soft && i + 1 < lines.size()) out += '\n';
  }
  return out;
}

// A time in UTC with whole seconds. The first message test expects it as "Tue, 05 Mar 2024
// 07:04:09 +0000", which also covers the padding of one-digit fields.
const auto kDate = sys_days{2024y / March / 5} + 7h + 4min + 9s;

// The sender has a display name and the recipient has none, so one message shows both forms of an
// address header.
MailMessage message(std::string subject, std::string body) {
  return {{"Holvex Station", "station@lab.test"}, {"", "prod@lab.test"}, std::move(subject), std::move(body)};
}

TEST(MailMessageTest, PlainAsciiMessageHasTheHeadersAndBodyAsGiven) {
  // The body separates its lines with a bare newline, and split then demands CRLF, so the
  // conversion is checked on the way. The id is joined to the domain of the From address to form
  // the Message-ID.
  auto built = build_message(message("Test Notification", "Card A001 done.\nAll 3 copies verified."), kDate, "id-1");
  ASSERT_TRUE(built) << built.error().detail();
  const auto p = split(*built);
  // Comparing the whole list fixes the order of the headers too, and fails on one that is added or
  // lost.
  EXPECT_EQ(p.headers, (std::vector<std::string>{"Date: Tue, 05 Mar 2024 07:04:09 +0000",
                                                 "From: Holvex Station <station@lab.test>", "To: prod@lab.test",
                                                 "Subject: Test Notification", "Message-ID: <id-1@lab.test>",
                                                 "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                                                 "Content-Transfer-Encoding: 7bit"}));
  EXPECT_EQ(p.body, (std::vector<std::string>{"Card A001 done.", "All 3 copies verified."}));
  // The given body has no final line break, so this one was added by build_message.
  EXPECT_TRUE(built->ends_with("verified.\r\n"));
}

TEST(MailMessageTest, TextOutsidePrintableAsciiIsEncodedAndReadsBack) {
  const std::string subject = "Kort A001 ferdig – alle kopier er verifisert ✓ 日本語のテキストも入っています";
  // Each part strains one rule of the encoding: 200 equal letters need soft breaks, "ø" is not
  // ASCII, a blank stands right before a line break, and the last line holds a literal equals
  // sign.
  const std::string body = "Tid: 3 min\n" + std::string(200, 'x') + " ø\n\ttab ending \n.=";
  auto m = message(subject, body);
  m.from.display_name = "Åse, DIT";
  m.to.display_name = "Lee, Ann";
  auto built = build_message(m, kDate, "id-2");
  ASSERT_TRUE(built) << built.error().detail();
  // Measures the raw lines before split unfolds them, not counting the CRLF. The subject takes
  // more than 76 characters in base64, so it passes only if it is folded over several lines.
  for (std::size_t pos = 0, end; (end = built->find("\r\n", pos)) != std::string::npos; pos = end + 2)
    EXPECT_LE(end - pos, 76u) << built->substr(pos, end - pos);
  const auto p = split(*built);
  EXPECT_EQ(decode_words(header(p, "Subject")), subject);
  EXPECT_EQ(decode_words(header(p, "From")), "Åse, DIT");
  EXPECT_TRUE(header(p, "From").ends_with(" <station@lab.test>"));
  // A comma alone needs just quotes, as the name is still ASCII. The sender's name also has a
  // comma, but its "Å" calls for an encoded word instead.
  EXPECT_EQ(header(p, "To"), "\"Lee, Ann\" <prod@lab.test>");
  EXPECT_EQ(header(p, "Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_EQ(decode_quoted_printable(p.body), body);
}

// The names are put straight into the MailMessage and never pass parse_mailbox, so build_message
// has to check them itself. CRLF, a lone LF and a lone CR each appear, since looking for the pair
// alone would let the single characters through.
TEST(MailMessageTest, ALineBreakInASubjectOrNameIsRefusedNotInjected) {
  const struct {
    MailMessage m;
    const char* why;
  } cases[] = {
      {message("Done\r\nBcc: x@evil.test", "b"), "the subject contains a line break"},
      {message("Done\nBcc: x@evil.test", "b"), "the subject contains a line break"},
      {{{"Holvex\r\nBcc: x@evil.test", "station@lab.test"}, {"", "prod@lab.test"}, "s", "b"},
       "the display name in From contains a line break"},
      {{{"", "station@lab.test"}, {"Prod\rBcc", "prod@lab.test"}, "s", "b"},
       "the display name in To contains a line break"},
  };
  for (const auto& c : cases) {
    auto built = build_message(c.m, kDate, "id");
    ASSERT_FALSE(built) << c.why;
    EXPECT_EQ(built.error().detail(), c.why);
  }
}

}  // namespace
}  // namespace holvex::workflow
