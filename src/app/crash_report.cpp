/*
 * Tells a crashed run from a clean one by a stored marker: each start sets it to "1" and the exit
 * handling sets it to "0", so a start that still finds "1" follows a run that never got that far.
 */
#include "app/crash_report.hpp"

#include "base/log.hpp"
#include "db/database.hpp"
#include "portal_sync/config_store.hpp"

namespace holvex::app {

bool detect_previous_crash(db::Connection& c) {
  auto log = base::log::logger("holvex_lib::crash_report");
  // Has to be read before the marker is set below; with no stored value, as on a first run, there
  // is no crash.
  const auto flag = portal_sync::get_portal_sync_value(c, portal_sync::kSessionActiveKey);
  const bool crashed = flag && *flag == "1";
  if (crashed) log->warn("Previous session ended abnormally (crash detected)");
  if (auto w = portal_sync::set_portal_sync_value(c, portal_sync::kSessionActiveKey, "1"); !w)
    log->error("Failed to mark session active: {}", w.error().message());
  return crashed;
}

std::string build_crash_context(db::Connection& c) {
  auto st = c.prepare(
      "SELECT id, job_type, error_message, completed_at FROM jobs\n"
      "WHERE status = 'failed' ORDER BY completed_at DESC LIMIT 5");
  if (!st) return {};
  std::string text = "Recent failed jobs:\n";
  while (true) {
    auto more = st->step();
    // A failed step ends the list just as the last row does, keeping the lines gathered so far.
    if (!more || !*more) break;
    const auto row = st->row();
    auto id = row.text(0);
    auto type = row.text(1);
    auto err = row.opt_text(2);
    if (!id || !type || !err) continue;
    text += fmt::format("  {} ({}): {}\n", *id, *type, err->value_or(""));
  }
  if (auto last = portal_sync::get_portal_sync_value(c, portal_sync::kLastErrorKey))
    text += "Last sync error: " + *last + "\n";
  return text;
}

}  // namespace holvex::app
