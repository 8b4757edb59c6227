#pragma once
// The front end's built files, gzip-compressed at build time and linked into the program.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace holvex::shell {

struct EmbeddedAsset {
  const char* path;  // URL path such as "/index.html"
  const unsigned char* data;
  std::size_t size;
};

// Generated at build time from the Vite output.
std::span<const EmbeddedAsset> embedded_assets();

// The asset for a URL path, or null.
const EmbeddedAsset* find_asset(std::string_view path);

// Inflates gzip data; truncated or corrupt data is an error.
Result<std::string> gunzip(std::span<const unsigned char> data);

}  // namespace holvex::shell
