#pragma once
// The JSON value types by name only, for headers that pass them by reference.
#include <nlohmann/json_fwd.hpp>

namespace holvex {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

}  // namespace holvex
