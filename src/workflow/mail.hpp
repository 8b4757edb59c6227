#pragma once
// E-mail text of our own: one mailbox parsed from a setting, and the plain-text message
// built for SMTP (headers in RFC 5322 form, a non-ASCII subject or name as RFC 2047 words,
// the body in UTF-8, quoted-printable where 7-bit lines would not carry it).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace holvex::workflow {

struct Mailbox {
  std::string display_name;  // may be empty
  std::string address;       // local-part@domain

  bool operator==(const Mailbox&) const = default;
};

// One mailbox: "user@example.com", "<user@example.com>", "Name <user@example.com>" or
// "\"Last, First\" <user@example.com>". A list of addresses is refused. The error says what
// is wrong.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

struct MailMessage {
  Mailbox from;
  Mailbox to;
  std::string subject;
  std::string body;
};

// The whole message, lines ending in CRLF. A line break in the subject or a display name
// is refused (it would start a header of its own).
std::expected<std::string, std::string> build_message(const MailMessage& message,
                                                      std::chrono::system_clock::time_point date,
                                                      std::string_view message_id_local);

}  // namespace holvex::workflow
