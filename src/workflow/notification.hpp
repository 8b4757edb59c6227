#pragma once
// Delivery of one message through a notification channel: an e-mail over SMTP with STARTTLS
// and authentication, or a JSON post to Slack, Teams or any other webhook. The call blocks
// the calling thread (one transfer handle per send, nothing kept between calls); a disabled
// channel is a success that sends nothing.
#include <string_view>

#include "base/error.hpp"
#include "workflow/db.hpp"

namespace holvex::workflow {

inline constexpr std::string_view kChannelEmail = "email";
inline constexpr std::string_view kChannelSlack = "slack";
inline constexpr std::string_view kChannelTeams = "teams";
inline constexpr std::string_view kChannelWebhook = "webhook";

inline constexpr std::uint16_t kDefaultSmtpPort = 587;

// Failures are Workflow errors; their texts never show a URL's path or query.
Result<void> send_notification(const NotificationChannel& channel, std::string_view subject, std::string_view body);

}  // namespace holvex::workflow
