// holvex: the desktop window (or, in a build without the shell, the headless harness).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/harness.hpp"
#include "app/lib.hpp"
#include "base/capabilities.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/version.hpp"
#include "platform/child_groups.hpp"

#if HOLVEX_HAS_SHELL
#include "shell/window.hpp"
#endif

int main(int argc, char** argv) {
#if HOLVEX_HAS_SHELL
  std::vector<std::string> command_line(argv, argv + argc);
  holvex::shell::ShellOptions options;
  options.argv = command_line;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") options.automation = true;

  if (auto why = holvex::shell::init_display(argc, argv)) {
    std::cerr << *why;
    return 1;
  }
  if (options.automation) holvex::app::apply_test_settings();
  const auto caps = holvex::app::detect_runtime_capabilities();
  auto application = holvex::app::build_application(caps, holvex::base::AppPaths::from_environment());
  options.frames = [app = application->app.get()] {
    return std::optional(holvex::shell::frame_scheme_response(holvex::app::handle_frame_request(*app)));
  };
  const int code = holvex::shell::run_window(*application, std::move(options));
  // Threads and tasks are not joined at exit: the logs are flushed and the process ends,
  // and no child program outlives it.
  holvex::platform::end_child_groups();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
#else
  (void)argc;
  (void)argv;
  holvex::base::log::console_to_stderr();
  std::cerr << "Holvex " << holvex::base::kVersion << " (headless): one JSON request per line on standard input.\n";
  return holvex::app::run_harness(std::cin, std::cout);
#endif
}
