#include "platform/dynlib.hpp"

#include <dlfcn.h>

namespace holvex::platform {

namespace {

// dlerror() is per thread and cleared by reading it.
std::string take_dl_error(const char* what) {
  if (const char* e = ::dlerror()) return e;
  return std::string(what) + " failed, but system did not report the error";
}

}  // namespace

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  // dlopen searches the library path for a bare name; an explicit folder keeps it to this file.
  std::filesystem::path p = path;
  if (p.native().find('/') == std::string::npos) p = std::filesystem::path(".") / p;
  ::dlerror();
  void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::unexpected(take_dl_error("dlopen"));
  return DynamicLibrary(h);
}

std::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return std::unexpected(std::string("dlsym failed: no library is open"));
  ::dlerror();
  void* s = ::dlsym(handle_, name);
  if (!s) return std::unexpected(take_dl_error("dlsym"));
  return s;
}

void DynamicLibrary::close() {
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace holvex::platform
