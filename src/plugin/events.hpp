#pragma once
// The events of card-format plug-ins: a library file in the plug-ins folder changed or went.
#include <string>
#include <tuple>

#include "base/event.hpp"

namespace holvex::plugin::events {

// The library's full path; the registry changes only at the next scan.
inline constexpr base::Event<std::string> kPluginChanged{"plugin-changed"};
inline constexpr base::Event<std::string> kPluginRemoved{"plugin-removed"};

inline constexpr auto kAll = std::tuple{kPluginChanged, kPluginRemoved};

}  // namespace holvex::plugin::events
