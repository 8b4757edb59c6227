#pragma once
// The desktop window: GTK 3 + WebKitGTK showing the front end, wired to the command bridge.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib.hpp"
#include "shell/schemes.hpp"

namespace holvex::shell {

struct ShellOptions {
  // Started by WebKitWebDriver: the window's web view is handed to the automation session.
  bool automation = false;
  // The program's command line, for a restart.
  std::vector<std::string> argv;
  // The player's current frame; empty while there is no player.
  FrameSource frames;
};

// Opens the display; on failure says why, and how to run without one.
std::optional<std::string> init_display(int& argc, char**& argv);

// Runs the window until the exit request; returns the exit code. The shell lives until the
// process ends: replies and frames may still arrive from other threads.
int run_window(app::Application& application, ShellOptions options);

}  // namespace holvex::shell
