#pragma once
// Building the application: the runtime, the shared services in their start-up order,
// the dispatcher with every command area, and the bridge. The window and the headless
// harness both start from here.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capabilities.hpp"
#include "bridge/app.hpp"
#include "bridge/bridge.hpp"
#include "bridge/dispatch.hpp"

namespace holvex::platform {
class CredentialStore;
}
namespace holvex::player {
struct FrameResponse;
}
namespace holvex::lut {
struct LutRegistry;
}

namespace holvex::app {

struct Application {
  std::shared_ptr<base::Runtime> runtime;
  std::unique_ptr<bridge::App> app;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  std::unique_ptr<bridge::Bridge> bridge;
  // Handed from the process-wide steps before the build to the start-up hook.
  std::vector<std::string> migration_notes;
  std::optional<std::string> ffmpeg_error;
  // Where the field key is kept: the system's credential store.
  std::shared_ptr<platform::CredentialStore> credentials;
  // Set by the exit handling when some thread did not stop within its bound: the process
  // must then end without running its destructors (std::_Exit).
  bool work_left_running = false;
};

// The services that need nothing else are registered here; the rest come from the
// start-up hook.
std::unique_ptr<Application> build_application(const base::RuntimeCapabilities& caps, const base::AppPaths& paths);

// Shows a fatal start-up failure to the user (the window's dialog, the harness's output line).
using FatalReporter = std::function<void(const std::string& message)>;

// The start-up hook, run once when the event loop is ready: builds the remaining services in
// their order. Returns false after a fatal failure, which it has logged and reported.
bool run_startup_hook(Application& application, const FatalReporter& fatal);

// The start-up step that fills the LUT registry from the resource folder (the executable's
// folder here); a failure is logged and start-up goes on.
void load_bundled_luts_at_startup(lut::LutRegistry& registry, const std::filesystem::path& resource_dir);

// One request on the frame scheme: the player's frame on screen, or 204 while there is no
// player or no frame. Path and method do not matter.
player::FrameResponse handle_frame_request(bridge::App& app);

// The settings only a test run may change, from the environment: HOLVEX_TEST_PLUGIN_KEY (64
// hexadecimal digits: native libraries need a signature by that key). Called by the headless
// harness and by the window started for automation, before the application is built; no
// other start reads them.
void apply_test_settings();

// The shell's exit request: stops the jobs, ends every child program, and leaves this
// station's shared state clean.
void handle_exit(Application& application);

// A restart: the exit handling, then `exec`, which returns only when the restart failed (with
// its errno). This station's ingest locks and the crash marker are then put back as they
// were, so the program runs on with its cards locked and a later crash noticed. Answers the
// failure's text.
std::string restart_application(Application& application, const std::function<int()>& exec);

}  // namespace holvex::app
