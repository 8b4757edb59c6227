/*
 * Answers the page's "plugin:" calls. A name is first checked against a fixed list, then a chain
 * of comparisons picks the operation, and each branch either replies once or hands the reply on to
 * the window's chooser. Work that needs the window goes through the ShellHost callbacks, while the
 * automation event goes to the App. Dialog arguments are parsed in full before the chooser is
 * asked for, so a wrong type is answered with an error and nothing is shown.
 */
#include "shell/shell_ops.hpp"

#include <array>

#include <fmt/format.h>
#include <glib.h>

#include "base/log.hpp"
#include "base/version.hpp"

namespace holvex::shell {

namespace {

// A new operation needs an entry here and a branch in handle(); an entry alone still ends in the
// refusal at the bottom. Keep the size equal to the number of entries: a spare slot would be an
// empty view, and allowed() would then accept an empty name.
constexpr std::array<std::string_view, 8> kAllowed = {
    "plugin:dialog|open",     "plugin:process|restart",  "plugin:updater|check",
    "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
    "plugin:path|download_dir", "plugin:app|version",
};
// Lets the end-to-end test emit a native event; exists only with --automation.
constexpr std::string_view kAutomationEmit = "plugin:automation|emit";

AppError bad_arg(std::string_view key, std::string_view detail) {
  return AppError::Internal("invalid args `{}` for command `plugin:dialog|open`: {}", key, detail);
}

// A missing key and an explicit null both give an empty optional; a value of another type is an
// error.
Result<std::optional<std::string>> opt_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(bad_arg(key, "expected a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// Missing or null counts as false, but there is no conversion: the number 1 is an error, not true.
Result<bool> opt_bool(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail(bad_arg(key, "expected a boolean"));
  return it->get<bool>();
}

}  // namespace

Result<DialogOptions> parse_dialog_options(const json& args) {
  DialogOptions d;
  // Without an argument object or without "options" the defaults stand: one file, no title, no
  // filters.
  if (!args.is_object()) return d;
  auto it = args.find("options");
  if (it == args.end() || it->is_null()) return d;
  if (!it->is_object()) return fail(bad_arg("options", "expected an object"));
  const json& o = *it;
  HOLVEX_TRY(d.directory, opt_bool(o, "directory"));
  HOLVEX_TRY(d.multiple, opt_bool(o, "multiple"));
  HOLVEX_TRY(d.title, opt_string(o, "title"));
  HOLVEX_TRY(d.default_path, opt_string(o, "defaultPath"));
  if (auto f = o.find("filters"); f != o.end() && !f->is_null()) {
    if (!f->is_array()) return fail(bad_arg("filters", "expected a sequence"));
    for (const auto& item : *f) {
      if (!item.is_object()) return fail(bad_arg("filters", "expected an object per filter"));
      DialogFilter filter;
      HOLVEX_TRY(auto name, opt_string(item, "name"));
      filter.name = name.value_or("");
      auto ext = item.find("extensions");
      if (ext == item.end() || !ext->is_array()) return fail(bad_arg("filters", "each filter needs a list of extensions"));
      for (const auto& e : *ext) {
        // An empty extension would become the pattern "*." in the window and match names that end
        // in a dot.
        if (!e.is_string() || e.get<std::string>().empty()) return fail(bad_arg("filters", "extensions must be texts"));
        filter.extensions.push_back(e.get<std::string>());
      }
      d.filters.push_back(std::move(filter));
    }
  }
  return d;
}

ShellOps::ShellOps(bridge::App& app, ShellHost host, BuildSettings settings, bool automation)
    : app_(app), host_(std::move(host)), settings_(std::move(settings)), automation_(automation) {}

bool ShellOps::allowed(std::string_view name, bool automation) {
  for (auto n : kAllowed)
    if (n == name) return true;
  return automation && name == kAutomationEmit;
}

void ShellOps::handle(bridge::PendingCall call) {
  const std::string& name = call.name;
  if (!allowed(name, automation_)) {
    call.reply(bridge::Reply::failure(fmt::format("Command {} not allowed by ACL", name)));
    return;
  }
  // A body that is not JSON is treated as an empty object, so args is never null below. The object
  // is static because args points at it.
  const json* args = std::get_if<json>(&call.body);
  static const json kEmpty = json::object();
  if (!args) args = &kEmpty;

  if (name == "plugin:dialog|open") {
    auto options = parse_dialog_options(*args);
    if (!options) {
      // Worded like the dispatcher's own argument errors, without a kind prefix.
      call.reply(bridge::Reply::failure(options.error().detail()));
      return;
    }
    if (!host_.open_dialog) {
      call.reply(bridge::Reply::failure("No window to show the dialog in"));
      return;
    }
    // The reply moves into the host, so this branch returns unanswered; the answer comes when the
    // chooser closes.
    host_.open_dialog(std::move(*options), std::move(call.reply));
    return;
  }
  if (name == "plugin:path|download_dir") {
    // GLib's Downloads folder, else the home folder.
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // GLib gives null when no Downloads folder is known.
    if (!dir || !*dir) dir = g_get_home_dir();
    call.reply(bridge::Reply::success(to_json_text(json(std::string(dir ? dir : "")))));
    return;
  }
  if (name == "plugin:app|version") {
    call.reply(bridge::Reply::success(to_json_text(json(std::string(base::kVersion)))));
    return;
  }
  if (name == "plugin:process|restart") {
    // A restart that works replaces the process, so getting a text back already means failure.
    std::string why = host_.restart ? host_.restart() : std::string("Restart is not available");
    call.reply(bridge::Reply::failure(why));
    return;
  }
  if (name.starts_with("plugin:updater|")) {
    // Nothing is fetched or installed without an endpoint and the key that verifies packages.
    const bool configured = !settings_.update_host.empty() && !settings_.update_pubkey.empty();
    base::log::logger("holvex_lib::shell")->info("{} refused: {}", name, configured ? "unavailable" : "not configured");
    call.reply(bridge::Reply::failure(configured ? kUpdaterUnavailable : kUpdaterNotConfigured));
    return;
  }
  if (name == kAutomationEmit) {
    auto ev = args->find("event");
    if (ev == args->end() || !ev->is_string() || ev->get<std::string>().empty()) {
      call.reply(
          bridge::Reply::failure("invalid args `event` for command `plugin:automation|emit`: expected a string"));
      return;
    }
    auto payload = args->find("payload");
    // A missing payload is emitted as JSON null.
    app_.emit(ev->get<std::string>(), payload == args->end() ? json(nullptr) : *payload);
    call.reply(bridge::Reply::success("null"));
    return;
  }
  // Reached by a name that is allowed but has no branch above, so that the caller still gets an
  // answer.
  call.reply(bridge::Reply::failure(fmt::format("Command {} not allowed by ACL", name)));
}

}  // namespace holvex::shell
