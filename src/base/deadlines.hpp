#pragma once
// The one home of the deadlines Holvex gives a wait on something outside itself. Each is
// the longest the whole exchange may take, start to end; the error that ends a wait names
// it. No screen edits them.
#include <chrono>

namespace holvex::base::deadlines {

using namespace std::chrono_literals;

// One webhook, Slack or Teams post, reply included.
inline constexpr std::chrono::seconds kWebhook = 30s;
// A whole SMTP exchange, greeting to QUIT (each step of it as well).
inline constexpr std::chrono::seconds kSmtpExchange = 3min;
// One call to a web connector's peer (transfer, asset management, broadcast receivers).
inline constexpr std::chrono::seconds kWebConnectorCall = 10min;
// A plug-in download from the marketplace.
inline constexpr std::chrono::seconds kPluginDownload = 30min;
// A tape, transfer or AAF hand-off program.
inline constexpr std::chrono::seconds kHandOff = 12h;
// ffmpeg jobs have none: a long transcode is legitimate, and the user cancels it instead.

}  // namespace holvex::base::deadlines
