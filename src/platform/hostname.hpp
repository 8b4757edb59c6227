#pragma once
#include <string>

namespace holvex::platform {

// This computer's host name as UTF-8 text (invalid sequences replaced); empty when unknown.
std::string host_name();

}  // namespace holvex::platform
