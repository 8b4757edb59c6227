#pragma once
// E-mail text of our own: one mailbox parsed from a setting, and the plain-text message
// built for SMTP (headers in RFC 5322 form, a non-ASCII subject or name as RFC 2047 words,
// the body in UTF-8, quoted-printable where 7-bit lines would not carry it).
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace holvex::workflow {

struct Mailbox {
  std::string display_name;  // may be empty
  std::string address;       // local-part@domain

  bool operator==(const Mailbox&) const = default;
};

// One mailbox: "user@example.com", "<user@example.com>", "Name <user@example.com>" or
// "\"Last, First\" <user@example.com>". A list of addresses is refused. The error's detail
// says what is wrong.
Result<Mailbox> parse_mailbox(std::string_view text);

// The mailboxes of an e-mail channel's settings (JSON text), checked when the channel is
// saved: "from_address" and "to_address", where they are texts, must each be one mailbox
// ("Invalid to_address: ..."). Settings that are no JSON object name none.
Result<void> check_mail_addresses(std::string_view config_json);

struct MailMessage {
  Mailbox from;
  Mailbox to;
  std::string subject;
  std::string body;
};

// The whole message, lines ending in CRLF. A line break in the subject or a display name
// is refused (it would start a header of its own).
Result<std::string> build_message(const MailMessage& message, std::chrono::system_clock::time_point date,
                                  std::string_view message_id_local);

}  // namespace holvex::workflow
