#pragma once
// The capabilities of the sixteen built-in connectors, and the list of every capability
// (built-in first, then each loaded library's, duplicates kept).
#include <string>
#include <vector>

#include "enterprise/library_records.hpp"

namespace holvex::enterprise {

class IntegrationRegistry;

IntegrationCapability builtin_capability(std::string id, std::string category, std::vector<std::string> actions);
// The built-in capabilities in their fixed order.
std::vector<IntegrationCapability> builtin_capabilities();
// A registry with no libraries and the built-in capabilities.
IntegrationRegistry register_builtin_capabilities();
std::vector<IntegrationCapability> collect_integration_capabilities(const IntegrationRegistry& registry);

}  // namespace holvex::enterprise
