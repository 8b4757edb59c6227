/*
 * Answers a request for a clip's audio waveform: the path is resolved, the extraction runs through
 * the runtime's run_blocking, and the resulting values go back as JSON.
 */
#include <exception>

#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "player/waveform.hpp"

namespace holvex::commands {

void register_waveform_commands(bridge::Dispatcher& d) {
  d.set_handler("extract_audio_waveform", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(const auto resolved, base::resolve_user_path(c.get<std::string>("clipPath")));
    // Without a samplesCount the player's default count applies; a given count is passed on
    // unchanged.
    const auto count = c.opt<std::uint32_t>("samplesCount").value_or(player::kDefaultWaveformSamples);
    auto work =
        [path = base::path_to_utf8_lossy(resolved), count] { return player::extract_waveform(path, count); };
    // Holds an error until the task's own result replaces it; an exception from the task is turned
    // into an Audio error below.
    Result<std::vector<float>> values = fail(AppError::Audio("Task join error: the task did not finish"));
    try {
      values = c.app().runtime().run_blocking(std::move(work));
    } catch (const std::exception& e) {
      return fail(AppError::Audio("Task join error: {}", e.what()));
    }
    HOLVEX_TRY(const auto peaks, std::move(values));
    return player::waveform_to_json(peaks);
  });
}

}  // namespace holvex::commands
