#pragma once
// The reader for cards of no known camera layout: one clip per video file.
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::parser {

inline constexpr std::size_t kGenericDetailLimit = 400;

// The video files below the root (folders deeper than 8 are not entered), each folder's
// entries in the order of their names' bytes; hidden entries, system artefacts and links
// are passed over.
std::vector<std::filesystem::path> collect_generic_video_files(const std::filesystem::path& root);

Result<model::CardParseResult> parse_generic_card(std::string_view mount_point);

}  // namespace holvex::parser
