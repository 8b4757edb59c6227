#pragma once
// Native libraries opened at run time: dlopen(RTLD_NOW | RTLD_LOCAL), dlsym, dlclose. A
// failure answers the loader's own description (dlerror()).
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace holvex::platform {

class DynamicLibrary {
public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { close(); }
  DynamicLibrary(DynamicLibrary&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  DynamicLibrary& operator=(DynamicLibrary&& o) noexcept {
    if (this != &o) {
      close();
      handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
  }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Every symbol resolved now; the library's own symbols stay out of the global scope.
  // A path without a "/" is never searched for: it is taken relative to the working folder.
  static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);

  // The address of an exported symbol; a symbol that resolves to null counts as missing.
  std::expected<void*, std::string> symbol(const char* name) const;
  // The same, typed as a function: `lib.function<const char*()>("init")`.
  template <class F>
  std::expected<F*, std::string> function(const char* name) const {
    auto s = symbol(name);
    if (!s) return std::unexpected(std::move(s).error());
    return reinterpret_cast<F*>(*s);
  }

  explicit operator bool() const { return handle_ != nullptr; }
  // Unloads now (a failure to close is not reported); the object is then empty.
  void close();

private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace holvex::platform
