#pragma once
// Noticing at start that the previous run did not end through the application's own exit.
#include <string>

namespace holvex::db {
class Connection;
}

namespace holvex::app {

// True when the previous run ended abnormally; marks this run active. Caller holds the
// Database mutex. Never fails.
bool detect_previous_crash(db::Connection& c);
// The last failed jobs and the portal sync's last error, for the log. Never fails.
std::string build_crash_context(db::Connection& c);

}  // namespace holvex::app
