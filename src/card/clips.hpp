#pragma once
// Loading a card's clips on demand through the reader of its format.
#include <functional>
#include <string>
#include <vector>

#include "card/app_state.hpp"
#include "card/records.hpp"
#include "core/app.hpp"
#include "core/capabilities.hpp"
#include "core/error.hpp"

namespace holvex::card {

using CardParser = std::function<Result<CardParseResult>(const CardFormat& format, const std::string& mount_point)>;

// The built-in readers by format, and the plug-in parse for plug-in formats.
CardParser default_card_parser(core::App& app);

// Answers loaded clips from memory; otherwise parses on the blocking pool, stores the
// result on the card and announces it.
Result<std::vector<ClipInfo>> load_clips(core::App& app, AppState& state, const core::RuntimeCapabilities& caps,
                                         const std::string& card_id, const CardParser& parser);

}  // namespace holvex::card
