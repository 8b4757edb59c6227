#pragma once
// UTF-8 text of native bytes and code points.
#include <filesystem>
#include <string>
#include <string_view>

namespace holvex::base {

// Lossy UTF-8 text of a native path (invalid sequences become U+FFFD); records and
// hash lists use this, file I/O keeps the native bytes.
std::string path_to_utf8_lossy(const std::filesystem::path& p);
std::string utf8_lossy(std::string_view bytes);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace holvex::base
