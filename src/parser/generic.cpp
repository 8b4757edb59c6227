/*
 * Turns a card without a known layout into one clip per video file. A depth-limited walk first
 * collects the files by extension; then each becomes a clip with its key, name, path and size, and
 * the media probe adds the rest. The whole list is needed before the first clip is built, because
 * its length decides whether the probe runs at all. Clips stay in the order of the walk.
 */
#include "parser/generic.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "parser/common.hpp"
#include "parser/probe.hpp"
#include "parser/walk.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxDepth = 8;
constexpr std::array<std::string_view, 12> kVideoExtensions = {"mov", "mp4",  "mxf", "mts", "m2ts", "avi",
                                                               "insv", "360", "mkv", "braw", "r3d", "crm"};

bool is_video_file(const fs::path& p) {
  const std::string ext = p.extension().string();
  // The extension counts its dot, so this accepts 1 to 15 bytes after it; a bare "." and a name
  // without extension are turned down before substr.
  if (ext.size() < 2 || ext.size() - 1 > 15) return false;
  const std::string e = base::ascii_lower(ext.substr(1));
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), e) != kVideoExtensions.end();
}

void walk(const fs::path& dir, unsigned depth, std::vector<fs::path>& out) {
  for (const auto& entry : card_folder_entries(dir, depth == 0)) {
    if (is_dot_name(entry.name())) continue;
    if (entry.is_folder) {
      // The root is depth 0, so files in a folder eight levels down are still collected, and the
      // recursion is bounded by the same limit.
      if (depth + 1 <= kMaxDepth) walk(entry.path, depth + 1, out);
    } else if (is_video_file(entry.path)) {
      out.push_back(entry.path);
    }
  }
}

}  // namespace

std::vector<fs::path> collect_generic_video_files(const fs::path& root) {
  std::vector<fs::path> out;
  walk(root, 0, out);
  return out;
}

Result<model::CardParseResult> parse_generic_card(std::string_view mount_point) {
  const fs::path root{std::string(mount_point)};
  std::error_code ec;
  // With the error code given, a root that cannot be examined counts as no directory instead of
  // throwing.
  if (!fs::is_directory(root, ec))
    return fail(AppError::Io("Card root is not a directory: {}", base::path_to_utf8_lossy(root)));
  const auto files = collect_generic_video_files(root);
  model::CardParseResult result;
  if (files.size() > kGenericDetailLimit)
    result.warnings.push_back(fmt::format("{} video files found; detailed metadata skipped for speed", files.size()));
  result.clips.reserve(files.size());
  for (const auto& f : files) {
    model::ClipInfo clip;
    clip.id = clip_id(root, f);
    clip.name = base::path_to_utf8_lossy(f.stem());
    clip.file_path = base::path_to_utf8_lossy(f);
    std::error_code ec2;
    const auto size = fs::file_size(f, ec2);
    clip.file_size_bytes = ec2 ? 0 : size;
    // The limit applies to the card as a whole: 400 files are all probed, 401 get no probe at all,
    // since each probe starts a process of its own.
    if (files.size() <= kGenericDetailLimit) {
      // A file the probe cannot read remains a clip, with key, name, path and size only.
      if (auto probe = probe_media(f)) {
        clip.duration_frames = probe->duration_frames;
        clip.timecode_in = probe->timecode;
        clip.codec = probe->codec;
        clip.resolution = probe->resolution;
        clip.fps = probe->fps;
        clip.audio_channels = probe->audio_channels;
        clip.created_at = probe->created_at;
        clip.color_info = probe->color_info;
        clip.extended_metadata = probe->extended_metadata;
      }
    }
    result.clips.push_back(std::move(clip));
  }
  return result;
}

}  // namespace holvex::parser
