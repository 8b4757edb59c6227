#pragma once
// Process-wide shared services looked up by name. Each service type declares
// `static constexpr const char* service_name`.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace holvex::bridge {

class ServiceRegistry {
public:
  // Registers the one instance of T; a second registration of the same name is ignored.
  template <class T>
  bool manage(std::shared_ptr<T> service) {
    return manage_named(T::service_name, std::static_pointer_cast<void>(std::move(service)), typeid(T));
  }
  bool manage_named(std::string name, std::shared_ptr<void> service, std::type_index type);

  template <class T>
  std::shared_ptr<T> get() const {
    auto [ptr, type] = lookup(T::service_name);
    if (!ptr || type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(ptr);
  }
  bool has(std::string_view name) const { return lookup(name).first != nullptr; }
  std::pair<std::shared_ptr<void>, std::type_index> lookup(std::string_view name) const;

private:
  struct Entry {
    std::shared_ptr<void> ptr;
    std::type_index type;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> services_;
};

}  // namespace holvex::bridge
