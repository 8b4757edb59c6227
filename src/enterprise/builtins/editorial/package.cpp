#include "enterprise/builtins/editorial/package.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"

namespace holvex::enterprise::editorial {

namespace {

constexpr base::JsonReadOptions kReadOptions{AppError::Kind::Workflow, true};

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
// `audio_channels`) are named members only: the array forms keep their lengths.
constexpr std::size_t kRequestArrayFields = 12;
constexpr std::size_t kAssetArrayFields = 11;

std::optional<std::string> array_form_fault(const json& payload) {
  auto too_long = [](std::string_view what, std::size_t size, std::size_t fields) {
    return fmt::format("{}invalid length {}, expected at most {} elements", what, size, fields);
  };
  if (payload.is_array() && payload.size() > kRequestArrayFields)
    return too_long("", payload.size(), kRequestArrayFields);
  const json* assets = nullptr;
  if (payload.is_array() && payload.size() > 6) assets = &payload[6];
  if (payload.is_object() && payload.contains("assets")) assets = &payload["assets"];
  if (assets && assets->is_array())
    for (std::size_t i = 0; i < assets->size(); ++i)
      if ((*assets)[i].is_array() && (*assets)[i].size() > kAssetArrayFields)
        return too_long(fmt::format("assets[{}]: ", i), (*assets)[i].size(), kAssetArrayFields);
  return std::nullopt;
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
          std::string clip_id = i < request.clip_ids.size() ? request.clip_ids[i] : "clip-" + std::to_string(i + 1);
          out.push_back(asset_of(request, std::move(clip_id), path_stem(paths[i]), paths[i]));
        }
        return out;
      }
    }
  }
  if (allow_clip_id_fallback) {
    std::vector<ResolvedClipAsset> out;
    out.reserve(request.clip_ids.size());
    for (const auto& id : request.clip_ids) out.push_back(asset_of(request, id, id, id));
    return out;
  }
  return fail(AppError::Workflow("editorial export requires assets or metadata.source_paths"));
}

const std::string& media_path(const ResolvedClipAsset& asset) {
  if (asset.output_path && !is_blank(*asset.output_path)) return *asset.output_path;
  return asset.source_path;
}

std::string path_stem(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  const std::filesystem::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return "clip";
  return p.stem().string();
}

}  // namespace holvex::enterprise::editorial
