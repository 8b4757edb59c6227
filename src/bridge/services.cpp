/*
 * Keeps type-erased shared pointers in a name-keyed map, each beside the type it was stored as, so
 * that the typed getter can refuse a mismatch before casting back.
 */
#include "bridge/services.hpp"

namespace holvex::bridge {

bool ServiceRegistry::manage_named(std::string name, std::shared_ptr<void> service, std::type_index type) {
  std::lock_guard lock(mu_);
  return services_.emplace(std::move(name), Entry{std::move(service), type}).second;
}

std::pair<std::shared_ptr<void>, std::type_index> ServiceRegistry::lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return {nullptr, typeid(void)};
  return {it->second.ptr, it->second.type};
}

}  // namespace holvex::bridge
