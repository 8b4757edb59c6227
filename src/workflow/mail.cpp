#include "workflow/mail.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"

namespace holvex::workflow {

namespace {

constexpr std::size_t kMaxLine = 998;        // RFC 5322 line limit, CRLF not counted
constexpr std::size_t kShortLine = 76;       // quoted-printable and encoded-word lines
constexpr std::size_t kWordPayloadBytes = 45;  // 60 Base64 characters: a 72-character encoded word

std::unexpected<AppError> refuse(std::string text) { return fail(AppError::Workflow(std::move(text))); }
// Passes an inner error on unchanged, so a message from a nested check is not wrapped a second
// time.
std::unexpected<AppError> refuse(AppError e) { return fail(std::move(e)); }

bool is_alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Neither '.' nor the space belongs to the set; callers that accept them test for them separately.
bool is_atext(char c) {
  return is_alnum_ascii(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
bool is_printable_ascii(char c) { return c >= 0x20 && c <= 0x7E; }

// Keeps error texts readable: a line feed is shown as "byte 0x0A" instead of breaking the message.
std::string describe(char c) {
  if (c == ' ') return "a space";
  if (is_printable_ascii(c)) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02X}", static_cast<unsigned char>(c));
}

// Strips spaces and tabs only. A line break at either end stays in the text and is refused by the
// later checks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Positions of the characters that stand outside quoted strings; an open quote is an error.
Result<std::vector<std::size_t>> unquoted_positions(std::string_view s) {
  std::vector<std::size_t> out;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoted) {
      // Skipping the escaped character keeps `\"` from closing the string. A backslash at the very
      // end leaves `quoted` set and so ends in the error below.
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') quoted = false;
      continue;
    }
    if (s[i] == '"') quoted = true;
    else out.push_back(i);
  }
  if (quoted) return refuse("unterminated quoted string");
  return out;
}

// What a backslash in a quoted string may make literal: a printable character, never a
// control (a line break there would start a header or an SMTP command of its own).
std::optional<std::string> quoted_pair_problem(char after, std::string_view where) {
  if (is_printable_ascii(after)) return std::nullopt;
  return fmt::format("invalid character {} after a backslash in the {}", describe(after), where);
}

// The content of one quoted string that spans all of `s`.
Result<std::string> unquote(std::string_view s) {
  // The caller has checked that `s` has at least two characters and both begins and ends with a
  // quote, so the loop covers only what lies between them.
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // Here the backslash stands right before the last quote, as in `"a\"`, and would escape the
      // quote that has to close the string.
      if (i + 2 >= s.size()) return refuse("unterminated quoted string");
      c = s[++i];
      if (auto p = quoted_pair_problem(c, "display name")) return refuse(*p);
    } else if (c == '"') {
      // Catches `"a" "b"`, which begins and ends with a quote but is not one string.
      return refuse("text after a quoted string");
    }
    out += c;
  }
  return out;
}

// Answers the problem as text, or nullopt when there is none. `domain` selects the narrower
// character set of host names; otherwise the wider set of local parts applies.
std::optional<std::string> dot_atom_problem(std::string_view s, std::string_view what, bool domain) {
  // Has to come first: front() and back() need a character to look at.
  if (s.empty()) return fmt::format("empty {}", what);
  if (s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    return fmt::format("misplaced '.' in the {}", what);
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return "non-ASCII characters in an address are not supported";
    const bool ok = domain ? (is_alnum_ascii(c) || c == '-' || c == '.' || c == '_') : (is_atext(c) || c == '.');
    if (!ok) return fmt::format("invalid character {} in the {}", describe(c), what);
  }
  return std::nullopt;
}

// Splits at the '@' that ends the local part and checks both sides. `at` is the index of that '@'
// and therefore also the length of the local part, quotes and backslashes included.
Result<std::string> parse_address(std::string_view a) {
  if (a.empty()) return refuse("empty address");
  std::size_t at = std::string_view::npos;
  if (a.front() == '"') {
    std::size_t i = 1;
    // Finds the closing quote, so an '@' inside the quotes does not split the address: in
    // `"a@b"@c.org` the loop stops at index 4 and `at` becomes 5.
    for (; i < a.size() && a[i] != '"'; ++i) {
      if (a[i] == '\\') {
        if (++i >= a.size()) break;
        if (auto p = quoted_pair_problem(a[i], "local part")) return refuse(*p);
      } else if (!is_printable_ascii(a[i])) {
        return refuse(fmt::format("invalid character {} in the local part", describe(a[i])));
      }
    }
    if (i >= a.size()) return refuse("unterminated quoted string");
    if (i + 1 >= a.size() || a[i + 1] != '@') return refuse("missing '@' after the quoted local part");
    at = i + 1;
  } else {
    // The first '@' splits; a second one falls into the domain, where the character check refuses
    // it unless it stands in a literal.
    at = a.find('@');
    if (at == std::string_view::npos) return refuse("missing '@' in the address");
    if (auto p = dot_atom_problem(a.substr(0, at), "local part", false)) return refuse(*p);
  }
  if (at > 64) return refuse("the local part is longer than 64 characters");
  const std::string_view domain = a.substr(at + 1);
  if (domain.starts_with('[')) {
    // The shortest literal accepted is one character between brackets; `[]` is refused.
    if (domain.size() < 3 || !domain.ends_with(']')) return refuse("malformed domain literal");
    for (char c : domain.substr(1, domain.size() - 2))
      if (!is_printable_ascii(c) || c == '[' || c == ']' || c == '\\')
        return refuse(fmt::format("invalid character {} in the domain literal", describe(c)));
  } else if (auto p = dot_atom_problem(domain, "domain", true)) {
    return refuse(*p);
  }
  if (a.size() > 254) return refuse("the address is longer than 254 characters");
  return std::string(a);
}

// ---- building ----

// RFC 2047 words, folded so that no line passes 76 characters; `used` is what the first
// line already holds.
std::string encoded_words(std::string_view text, std::size_t used) {
  const std::string utf8 = base::utf8_lossy(text);
  std::string out;
  std::size_t i = 0;
  // Each round writes one word. For the Subject header `used` starts at 9, so the room is (76 - 9
  // - 12) / 4 * 3 = 39 bytes; they become 52 Base64 characters, and the line ends at 9 + 64 = 73.
  while (i < utf8.size()) {
    // 12 characters of framing; each 3 bytes take 4 characters.
    const std::size_t room = used + 12 + 4 < kShortLine ? (kShortLine - used - 12) / 4 * 3 : 0;
    // Twelve bytes hold at least one whole character, so `end` moves on. After a fold the room is
    // (76 - 1 - 12) / 4 * 3 = 45, so two folds never follow each other.
    if (room < 4 * 3) {  // too little left on this line: fold first
      out += "\r\n ";
      used = 1;
      continue;
    }
    // Whole characters only: a word must decode on its own.
    const std::size_t end =
        i + base::utf8_prefix(std::string_view(utf8).substr(i), std::min(room, kWordPayloadBytes)).size();
    const auto chunk = std::span(reinterpret_cast<const std::uint8_t*>(utf8.data() + i), end - i);
    const std::string word = "=?utf-8?B?" + crypto::base64_encode(chunk) + "?=";
    out += word;
    used += word.size();
    i = end;
    if (i < utf8.size()) {
      // Decoders drop white space between neighbouring encoded words, so this fold adds no space
      // to the text.
      out += "\r\n ";
      used = 1;
    }
  }
  return out;
}

// Length of the last line of a folded text that began `used` characters into its line.
std::size_t last_line_length(std::string_view text, std::size_t used) {
  // Once there is a fold, `used` no longer matters; the space that begins the continuation line is
  // counted.
  const auto fold = text.rfind("\r\n");
  return fold == std::string_view::npos ? used + text.size() : text.size() - fold - 2;
}

bool plain_ascii(std::string_view s) {
  for (char c : s)
    if (!is_printable_ascii(c) && c != '\t') return false;
  return true;
}

// Header text: as it is when it is short printable ASCII, else RFC 2047 words.
std::string header_text(std::string_view name, std::string_view value) {
  // The 2 stands for the colon and space after the name: a plain subject may have up to 998 - 9 =
  // 989 characters.
  if (plain_ascii(value) && name.size() + 2 + value.size() <= kMaxLine) return std::string(value);
  return encoded_words(value, name.size() + 2);
}

// Leaves a name of atoms and inner spaces bare and quotes the others: `Ann Lee` stays as it is,
// while `J. Lee` becomes `"J. Lee"` because the dot is not an atom character.
std::string phrase(std::string_view name) {
  bool atoms = true;
  for (char c : name)
    if (!is_atext(c) && c != ' ') atoms = false;
  if (atoms && !name.starts_with(' ') && !name.ends_with(' ')) return std::string(name);
  std::string q = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + '"';
}

Result<std::string> mailbox_header(std::string_view header, const Mailbox& m) {
  // Repeated here because a Mailbox can be filled without parse_mailbox, and a line break would
  // start a new header.
  if (m.display_name.find_first_of("\r\n") != std::string::npos)
    return refuse(fmt::format("the display name in {} contains a line break", header));
  if (m.display_name.empty()) return m.address;
  const std::size_t used = header.size() + 2;
  const std::string quoted = phrase(m.display_name);
  // The 3 counts the " <" and ">" around the address.
  if (plain_ascii(m.display_name) && used + quoted.size() + m.address.size() + 3 <= kMaxLine)
    return quoted + " <" + m.address + ">";
  // Encodes the raw name, not `quoted`: encoded words are not recognised inside a quoted string.
  const std::string words = encoded_words(m.display_name, used);
  // With 60 characters on the last line and an address of 20, 60 + 20 + 3 = 83 passes 76, so the
  // address moves to a continuation line.
  const bool fits = last_line_length(words, used) + m.address.size() + 3 <= kShortLine;
  return words + (fits ? " <" : "\r\n <") + m.address + ">";
}

// CR, LF and CRLF each end one line, and a break at the end adds no empty line: "a\r\n\nb" gives
// "a", "" and "b". The views point into `body`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\r' && body[i] != '\n') continue;
    lines.push_back(body.substr(start, i - start));
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

// Encodes one line without its break: `a=b ` becomes `a=3Db=20`. A space or tab at the end is
// encoded because mail transport may strip trailing white space.
std::string quoted_printable_line(std::string_view line) {
  std::string out;
  std::size_t len = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool last = i + 1 == line.size();
    const bool literal = (is_printable_ascii(c) && c != '=' && !(last && c == ' ')) || (c == '\t' && !last);
    const std::string token =
        literal ? std::string(1, c) : fmt::format("={:02X}", static_cast<unsigned char>(c));
    // One column stays free for the '=' of the soft break. The token moves as a whole, so an
    // escape is never split: at 73 characters a "=3D" would reach 76 and goes to the next line.
    if (len + token.size() > kShortLine - 1) {
      out += "=\r\n";
      len = 0;
    }
    out += token;
    len += token.size();
  }
  return out;
}

}  // namespace

// Accepts a bare address, or an address in angle brackets with an optional name before it.
Result<Mailbox> parse_mailbox(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return refuse("empty mailbox");
  auto outside = unquoted_positions(t);
  if (!outside) return refuse(outside.error());
  std::size_t lt = std::string_view::npos, gt = std::string_view::npos;
  for (std::size_t i : *outside) {
    if (t[i] == ',') return refuse("a list of addresses where one mailbox is expected");
    if (t[i] == '<' && lt == std::string_view::npos) lt = i;
    if (t[i] == '>' && gt == std::string_view::npos) gt = i;
  }
  Mailbox m;
  std::string_view addr = t;
  if (lt != std::string_view::npos || gt != std::string_view::npos) {
    // The '>' has to be the last character, so text after the address is refused, as is a bracket
    // without its partner.
    if (lt == std::string_view::npos || gt != t.size() - 1 || gt < lt) return refuse("unbalanced angle brackets");
    addr = trim(t.substr(lt + 1, gt - lt - 1));
    if (addr.find_first_of("<>") != std::string_view::npos) return refuse("nested angle brackets");
    const std::string_view name = trim(t.substr(0, lt));
    if (name.starts_with('"') && name.size() >= 2 && name.ends_with('"')) {
      auto unquoted = unquote(name);
      if (!unquoted) return refuse(unquoted.error());
      m.display_name = std::move(*unquoted);
    } else {
      // A dot is not in this list, so `J. Lee` may come unquoted; phrase adds the quotes when the
      // header is written.
      for (char c : name)
        if (std::string_view("()<>[]:;@\\,\"").find(c) != std::string_view::npos)
          return refuse(fmt::format("invalid character {} in the display name (quote the name)", describe(c)));
      m.display_name = std::string(name);
    }
    // A control in the name, quoted or not, is one no header can carry: refused here, where
    // the channel is saved, not at every message after.
    for (char c : m.display_name)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        return refuse(fmt::format("invalid character {} in the display name", describe(c)));
  }
  auto address = parse_address(addr);
  if (!address) return refuse(address.error());
  m.address = std::move(*address);
  return m;
}

// Checks only addresses that are present as strings. Text that does not parse to an object, and
// keys that are absent or of another type, are answered with success.
Result<void> check_mail_addresses(std::string_view config_json) {
  auto parsed = base::parse_json_text(config_json, AppError::Kind::Workflow);
  if (!parsed || !parsed->value.is_object()) return {};
  for (const char* key : {"from_address", "to_address"}) {
    const auto it = parsed->value.find(key);
    if (it == parsed->value.end() || !it->is_string()) continue;
    if (auto m = parse_mailbox(it->get_ref<const std::string&>()); !m)
      return fail(AppError::Workflow("Invalid {}: {}", key, m.error().detail()));
  }
  return {};
}

Result<std::string> build_message(const MailMessage& message, std::chrono::system_clock::time_point date,
                                  std::string_view message_id_local) {
  if (message.subject.find_first_of("\r\n") != std::string::npos) return refuse("the subject contains a line break");
  auto from = mailbox_header("From", message.from);
  if (!from) return refuse(from.error());
  auto to = mailbox_header("To", message.to);
  if (!to) return refuse(to.error());

  const auto lines = split_lines(message.body);
  // One encoding serves the whole body: a single line that is over 998 characters or not plain
  // ASCII switches every line to quoted-printable.
  bool seven_bit = true;
  for (auto line : lines)
    if (line.size() > kMaxLine || !plain_ascii(line)) seven_bit = false;

  // Searched from the right because a quoted local part may hold an '@' of its own.
  const auto at = message.from.address.rfind('@');
  std::string out;
  out += "Date: " + base::format_utc_rfc5322(date) + "\r\n";
  out += "From: " + *from + "\r\n";
  out += "To: " + *to + "\r\n";
  out += "Subject: " + header_text("Subject", message.subject) + "\r\n";
  out += fmt::format("Message-ID: <{}@{}>\r\n", message_id_local, message.from.address.substr(at + 1));
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += std::string("Content-Transfer-Encoding: ") + (seven_bit ? "7bit" : "quoted-printable") + "\r\n";
  // The empty line ends the headers; what follows is body.
  out += "\r\n";
  // Every line gets its CRLF here, so a body whose last line had no break gains one, and an empty
  // body adds nothing.
  for (auto line : lines) {
    out += seven_bit ? std::string(line) : quoted_printable_line(line);
    out += "\r\n";
  }
  return out;
}

}  // namespace holvex::workflow
