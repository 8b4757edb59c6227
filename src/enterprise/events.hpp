#pragma once
// The integration runtime's events: a library file in the integrations folder was added or
// changed, or removed. The payload is the file's full path.
#include <string>
#include <tuple>

#include "base/event.hpp"

namespace holvex::enterprise::events {

inline constexpr base::Event<std::string> kPluginChanged{"integration-plugin-changed"};
inline constexpr base::Event<std::string> kPluginRemoved{"integration-plugin-removed"};

inline constexpr auto kAll = std::tuple{kPluginChanged, kPluginRemoved};

}  // namespace holvex::enterprise::events
