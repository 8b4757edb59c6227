#pragma once
// The shell's own operations, the "plugin:" names the front end may call.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "shell/settings.hpp"

namespace holvex::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The arguments of "plugin:dialog|open": {"options": {directory, multiple, title, defaultPath, filters}}.
struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
};
Result<DialogOptions> parse_dialog_options(const json& args);

// What the window does for the operations (on its own thread).
struct ShellHost {
  // Shows the chooser; the reply is null when cancelled, a path, or a list of paths.
  std::function<void(DialogOptions, std::function<void(bridge::Reply)>)> open_dialog;
  // Runs the exit handling and starts the program again; returns only on failure, with why.
  std::function<std::string()> restart;
};

inline constexpr std::string_view kUpdaterNotConfigured =
    "The updater is not configured: this build has no update endpoint host or public key";
inline constexpr std::string_view kUpdaterUnavailable = "Updates are not available for this build of Holvex";

class ShellOps {
public:
  ShellOps(bridge::App& app, ShellHost host, BuildSettings settings, bool automation);

  // The router installed on the bridge; answers every call exactly once.
  void handle(bridge::PendingCall call);

  // The names the front end may call; "plugin:automation|emit" only under automation.
  static bool allowed(std::string_view name, bool automation);

private:
  bridge::App& app_;
  ShellHost host_;
  BuildSettings settings_;
  bool automation_;
};

}  // namespace holvex::shell
