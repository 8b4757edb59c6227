#pragma once
// Bounded looks at a folder tree: the file search card detection relies on, and the test
// that tells an offload destination from a camera card.
#include <filesystem>
#include <functional>
#include <string_view>

namespace holvex::offload {

// The bounded walk (base::find_file_bounded) over a card: hidden entries (but
// ".holvex-offload.json") and system artefacts are skipped.
bool find_file_bounded(const std::filesystem::path& root, unsigned max_depth,
                       const std::function<bool(const std::filesystem::path&)>& pred);

// A folder that holds this program's offload output rather than camera media.
bool is_offload_destination(const std::filesystem::path& folder);

// The text after the last dot of the file name equals `ext`, ASCII letter case ignored
// (a name whose only dot leads it has no extension).
bool has_extension(std::string_view ext, const std::filesystem::path& p);

// ".holvex-offload.json", or "ascmhl_chain.xml" inside a folder named "ascmhl".
bool is_destination_marker_file(const std::filesystem::path& p);

}  // namespace holvex::offload
