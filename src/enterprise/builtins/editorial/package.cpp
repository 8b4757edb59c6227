/*
 * Turns an editorial payload into a request, and the request into the clips that the writers work
 * from. A payload goes through read_editorial_payload to read_editorial_package_request, which
 * checks the array lengths before the JSON reader sees it. collect_editorial_assets then picks the
 * clips from the request, building them from media paths or clip ids when it lists no assets.
 * media_path and has_picture answer for one clip at a time, and nothing is kept between calls.
 */
#include "enterprise/builtins/editorial/package.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"

namespace holvex::enterprise::editorial {

namespace {

constexpr base::JsonReadOptions kReadOptions{AppError::Kind::Workflow, true};

// Only the card, id, name and path are filled; the rest stays absent, so has_picture decides for
// such a clip by its file extension.
ResolvedClipAsset asset_of(const EditorialPackageRequest& request, std::string clip_id, std::string clip_name,
                           std::string source_path) {
  ResolvedClipAsset a;
  a.card_id = request.card_id;
  a.clip_id = std::move(clip_id);
  a.clip_name = std::move(clip_name);
  a.source_path = std::move(source_path);
  return a;
}

}  // namespace

// The members added since the array forms were fixed (`video_copy`, an asset's
// `audio_channels`, `has_video` and `whole_clip`, a subclip's `name`) are named members
// only: the array forms keep their lengths.
constexpr std::size_t kRequestArrayFields = 12;
// The record lists 14 members for an asset, and the three late ones at its end leave 11; a
// subclip's 6 leave 5 without `name`. A new member has to go after these in the record, or the
// array positions shift.
constexpr std::size_t kAssetArrayFields = 11;
constexpr std::size_t kSubclipArrayFields = 5;

// Checks lengths alone and gives the message for the first list that is too long. An asset of 12
// elements at index 2 gives "assets[2]: invalid length 12, expected at most 11 elements".
std::optional<std::string> array_form_fault(const json& payload) {
  auto too_long = [](std::string_view what, std::size_t size, std::size_t fields) {
    return fmt::format("{}invalid length {}, expected at most {} elements", what, size, fields);
  };
  if (payload.is_array() && payload.size() > kRequestArrayFields)
    return too_long("", payload.size(), kRequestArrayFields);
  // `position` is the list's place among the request's members: six come before "assets" (0 to 5),
  // so it is 6, and "subclips" is 7. The same list is found by `key` when the request is an
  // object.
  auto list_fault = [&](std::size_t position, const char* key, std::size_t fields) -> std::optional<std::string> {
    const json* list = nullptr;
    if (payload.is_array() && payload.size() > position) list = &payload[position];
    if (payload.is_object() && payload.contains(key)) list = &payload[key];
    // A value that is no array passes here, so that a wrong type is left to the reader.
    if (list && list->is_array())
      for (std::size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].is_array() && (*list)[i].size() > fields)
          return too_long(fmt::format("{}[{}]: ", key, i), (*list)[i].size(), fields);
    return std::nullopt;
  };
  if (auto fault = list_fault(6, "assets", kAssetArrayFields)) return fault;
  return list_fault(7, "subclips", kSubclipArrayFields);
}

Result<EditorialPackageRequest> read_editorial_package_request(const json& payload) {
  if (auto fault = array_form_fault(payload)) return fail(AppError::Workflow("{}", *fault));
  return base::read_json_value<EditorialPackageRequest>(payload, kReadOptions);
}

Result<EditorialPackageRequest> read_editorial_payload(const json& payload) {
  auto request = read_editorial_package_request(payload);
  if (!request) return fail(AppError::Workflow("invalid editorial payload: " + request.error().detail()));
  return request;
}

// The sources are tried in order and the first that yields clips wins; an empty or textless
// source_paths falls through to the clip ids.
Result<std::vector<ResolvedClipAsset>> collect_editorial_assets(const EditorialPackageRequest& request,
                                                                bool allow_clip_id_fallback) {
  if (!request.assets.empty()) return request.assets;
  if (request.metadata.is_object()) {
    const auto it = request.metadata.find("source_paths");
    if (it != request.metadata.end() && it->is_array()) {
      const std::vector<std::string> paths = collect_json_strings(*it);
      if (!paths.empty()) {
        std::vector<ResolvedClipAsset> out;
        out.reserve(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
          // Ids pair with paths by position: one id and two paths give that id and then "clip-2".
          // Ids beyond the last path are not used.
          std::string clip_id = i < request.clip_ids.size() ? request.clip_ids[i] : "clip-" + std::to_string(i + 1);
          out.push_back(asset_of(request, std::move(clip_id), path_stem(paths[i]), paths[i]));
        }
        return out;
      }
    }
  }
  if (allow_clip_id_fallback) {
    // The id stands in for name and path as well. With no clip ids this succeeds with an empty
    // list, so callers must allow for that.
    std::vector<ResolvedClipAsset> out;
    out.reserve(request.clip_ids.size());
    for (const auto& id : request.clip_ids) out.push_back(asset_of(request, id, id, id));
    return out;
  }
  return fail(AppError::Workflow("editorial export requires assets or metadata.source_paths"));
}

// The reference points into `asset`, so it must not outlive it.
const std::string& media_path(const ResolvedClipAsset& asset) {
  if (asset.output_path && !is_blank(*asset.output_path)) return *asset.output_path;
  return asset.source_path;
}

bool has_picture(const ResolvedClipAsset& asset) {
  if (asset.has_video) return *asset.has_video;
  static constexpr std::string_view kSoundExtensions[] = {".wav", ".bwf", ".w64", ".rf64", ".aif", ".aiff",
                                                          ".flac", ".mp3", ".m4a", ".aac", ".ogg", ".opus"};
  // Lower case makes "A.WAV" match ".wav"; a file without an extension matches nothing and counts
  // as picture.
  const std::string extension = base::ascii_lower(std::filesystem::path(media_path(asset)).extension().string());
  for (const auto e : kSoundExtensions)
    if (extension == e) return false;
  return true;
}

// "/a/shot.01.mov" gives "shot.01", and "/a/b/" gives "clip" because its file name is empty.
std::string path_stem(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  const std::filesystem::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return "clip";
  return p.stem().string();
}

}  // namespace holvex::enterprise::editorial
