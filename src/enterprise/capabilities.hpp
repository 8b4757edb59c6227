#pragma once
// The capabilities of the sixteen built-in connectors, and the list of every capability
// (built-in first, then each loaded library's, duplicates kept).
#include <string>
#include <string_view>
#include <vector>

#include "enterprise/library_records.hpp"

namespace holvex::enterprise {

class IntegrationRegistry;

// With the configuration and payload fields the built-in adapter behind the id reads.
IntegrationCapability builtin_capability(std::string id, std::string category, std::vector<std::string> actions);
// The settings a built-in connector cannot work without, in the order validation names them.
std::vector<std::string> builtin_required_settings(std::string_view key);
// The built-in capabilities in their fixed order.
std::vector<IntegrationCapability> builtin_capabilities();
// A registry with no libraries and the built-in capabilities.
IntegrationRegistry register_builtin_capabilities();
std::vector<IntegrationCapability> collect_integration_capabilities(const IntegrationRegistry& registry);

}  // namespace holvex::enterprise
