#pragma once
// TEMPORARY: stand-ins for the shared adapter helpers of the integration runtime, which is
// being built on another branch. Removed when that branch is merged; the kit calls the real
// ones under the same names.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace holvex::enterprise {

Result<std::string> hash_file_sha256(const std::filesystem::path& path);
Result<void> serialize_json_payload(const std::filesystem::path& path, const json& value);
std::string escape_xml(std::string_view text);
std::vector<std::string> payload_source_paths(const json& payload);

}  // namespace holvex::enterprise

namespace holvex::base {
std::string trim_unicode_space(std::string_view text);
bool is_blank_unicode(std::string_view text);
}  // namespace holvex::base
