#pragma once
// Delivery of one message through a notification channel: an e-mail over SMTP with STARTTLS
// and authentication, or a JSON post to Slack, Teams or any other webhook. The call blocks
// the calling thread (one transfer per send, nothing kept between calls); a disabled
// channel is a success that sends nothing.
#include <chrono>
#include <string_view>

#include "base/deadlines.hpp"
#include "base/error.hpp"
#include "workflow/db.hpp"

namespace holvex::workflow {

inline constexpr std::string_view kChannelEmail = "email";
inline constexpr std::string_view kChannelSlack = "slack";
inline constexpr std::string_view kChannelTeams = "teams";
inline constexpr std::string_view kChannelWebhook = "webhook";

inline constexpr std::uint16_t kDefaultSmtpPort = 587;

// The longest one delivery may take, start to end; the error that ends it names it.
struct NotificationDeadlines {
  std::chrono::milliseconds post = base::deadlines::kWebhook;           // webhook, Slack, Teams
  std::chrono::milliseconds smtp_exchange = base::deadlines::kSmtpExchange;  // the whole e-mail
  std::chrono::seconds smtp_step = base::deadlines::kSmtpStep;                 // each step of it
};

// Failures are Workflow errors; their texts never show a URL's path or query, and carry at
// most the first 4 KiB of a peer's reply. A 2xx reply's body is not read.
Result<void> send_notification(const NotificationChannel& channel, std::string_view subject, std::string_view body,
                               const NotificationDeadlines& deadlines = {});

}  // namespace holvex::workflow
