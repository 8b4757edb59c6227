#pragma once
// Loading a card's clips on demand through the reader of its format.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/capabilities.hpp"
#include "base/deadlines.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "card/app_state.hpp"
#include "model/records.hpp"

namespace holvex::base {
class Runtime;
}

namespace holvex::plugin {
class PluginRegistry;
}

namespace holvex::card {

using CardParser =
    std::function<Result<model::CardParseResult>(const model::CardFormat& format, const std::string& mount_point)>;

// The built-in readers by format, and the plug-in parse for plug-in formats.
CardParser default_card_parser(std::shared_ptr<plugin::PluginRegistry> plugins);

// Answers loaded clips from memory; otherwise parses on a thread of its own, stores the
// result on the card and announces it. A card that gives no answer within `deadline` (its
// reader stopped answering) leaves the card in Error with that reason, so that it can be
// ejected; the read is left to end alone, and a later load of the card waits for it first.
Result<std::vector<model::ClipInfo>> load_clips(base::Runtime& runtime, base::EventSink& events, AppState& state,
                                                const base::RuntimeCapabilities& caps, const std::string& card_id,
                                                const CardParser& parser,
                                                std::chrono::milliseconds deadline = base::deadlines::kCardClips);

}  // namespace holvex::card
