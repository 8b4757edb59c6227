#include "player/thumbnail.hpp"

#include "offload/layout.hpp"
#include "parser/probe.hpp"
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "platform/process.hpp"

namespace holvex::player {

namespace fs = std::filesystem;

namespace {

// The partial file ffmpeg writes: "." + stem + "." + 16 random letters + ".jpg".
constexpr std::size_t kPartialExtraBytes = 1 + 1 + 16 + 4;
// A stem the partial's name and the thumbnail's keep within 255 bytes with; a plain stem
// leaves room for "_" and 8 bytes of the clip's id.
constexpr std::size_t kMaxStemBytes = 255 - kPartialExtraBytes;
constexpr std::size_t kMaxPlainStemBytes = kMaxStemBytes - 9;

std::string cut(std::string s, std::size_t limit) { return std::string(base::utf8_prefix(s, limit)); }

// Whether `file` is the name of a partial of `name`'s thumbnail.
bool is_partial_of(std::string_view file, std::string_view name) {
  const std::size_t token_at = 1 + name.size() + 1;
  if (file.size() != token_at + 16 + 4 || file[0] != '.' || file.substr(1, name.size()) != name ||
      file[token_at - 1] != '.' || !file.ends_with(".jpg"))
    return false;
  return std::ranges::all_of(file.substr(token_at, 16), [](char c) { return base::hex_digit_value(c) >= 0; });
}

// A run that Holvex did not live to finish (killed, a power cut) left its partial behind. A
// partial older than any run may last is no one's now; a younger one may be a run's at work.
void drop_stale_partials(const fs::path& folder, std::string_view name, std::chrono::milliseconds time_limit) {
  const auto oldest = fs::file_time_type::clock::now() - std::max(time_limit, kThumbnailTimeLimit) -
                      std::chrono::minutes(1);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_partial_of(it->path().filename().string(), name)) continue;
    std::error_code ignored;
    if (!fs::is_regular_file(it->symlink_status(ignored))) continue;
    const auto when = fs::last_write_time(it->path(), ignored);
    if (ignored || when >= oldest) continue;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

std::string thumbnail_stem(std::string_view clip_name, std::string_view clip_id) {
  if (auto s = offload::sanitize_folder_name(clip_name); !s.empty()) return cut(std::move(s), kMaxPlainStemBytes);
  if (auto s = offload::sanitize_folder_name(clip_id); !s.empty()) return cut(std::move(s), kMaxPlainStemBytes);
  return "clip";
}

std::string card_thumbnail_stem(const model::ClipInfo& clip, const std::vector<model::ClipInfo>& card_clips) {
  std::string stem = thumbnail_stem(clip.name, clip.id);
  const bool shared = std::any_of(card_clips.begin(), card_clips.end(), [&](const model::ClipInfo& other) {
    return other.id != clip.id && thumbnail_stem(other.name, other.id) == stem;
  });
  if (shared) stem += "_" + offload::sanitize_folder_name(std::string_view(clip.id).substr(0, 8));
  return cut(std::move(stem), kMaxStemBytes);
}

namespace {

// The YUV matrix of the video, as the scale filter names it: its tag, else BT.709 from 720
// lines up and BT.601 below (what the player uses). JPEG holds BT.601, so without this an HD
// clip's thumbnail comes out in shifted colours. None when the look ran past `time_limit`
// (a clip on a card that stopped answering).
std::optional<std::string> source_matrix(const fs::path& input, std::chrono::milliseconds time_limit) {
  auto run = platform::run_process(
      platform::ffprobe_program(),
      {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=height,color_space", "-of", "json",
       input.string()},
      platform::ProcessOptions{time_limit});
  if (run && run->timed_out) return std::nullopt;
  int height = 0;
  std::string tag;
  if (run && run->exit_code == 0) {
    const json probe = base::json_value_or_none(run->stdout_text).value_or(json());
    if (probe.is_object() && probe.contains("streams") && probe["streams"].is_array() && !probe["streams"].empty()) {
      const json& s = probe["streams"][0];
      if (s.contains("height") && s["height"].is_number_integer()) height = s["height"].get<int>();
      if (s.contains("color_space") && s["color_space"].is_string()) tag = s["color_space"].get<std::string>();
    }
  }
  if (tag == "bt709") return "bt709";
  if (tag == "bt470bg" || tag == "smpte170m") return "bt601";
  if (tag == "smpte240m") return "smpte240m";
  if (tag == "bt2020nc" || tag == "bt2020c") return "bt2020";
  if (tag == "fcc") return "fcc";
  return height >= 720 ? "bt709" : "bt601";
}

}  // namespace

Result<fs::path> render_thumbnail(const fs::path& media, const fs::path& folder, const std::string& stem,
                                  const std::string& clip_name, std::chrono::milliseconds time_limit) {
  std::error_code ec;
  // The card's folder is ours: a link at its name (to a folder anywhere) is not followed but
  // replaced by a folder of our own, its target left as it was.
  if (fs::is_symlink(fs::symlink_status(folder, ec))) {
    fs::remove(folder, ec);
    if (ec) return fail(AppError::Ffmpeg("Failed to create thumbnail dir: {}", ec.message()));
  }
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::Ffmpeg("Failed to create thumbnail dir: {}", ec.message()));
  const std::string name = cut(stem, kMaxStemBytes);
  const fs::path out = folder / (name + ".jpg");
  // ffmpeg writes a name of this run's own, which nothing stands at (it would follow a link
  // or wait on a FIFO at the thumbnail's name); the rename then replaces whatever is there.
  std::string token = base::uuid_v4();
  std::erase(token, '-');
  token.resize(16);
  const fs::path partial = folder / ("." + name + "." + token + ".jpg");
  drop_stale_partials(folder, name, time_limit);
  const auto drop_partial = [&] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  const auto not_made = [&] {
    return fail(AppError::Ffmpeg("Thumbnail of {} was not made within {} s", clip_name,
                                 std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
  };
  // An absolute input cannot be taken for an option or a protocol ("concat:", "http:").
  const fs::path input = fs::absolute(media, ec);
  if (ec) return fail(AppError::Ffmpeg("Failed to spawn ffmpeg: {}", ec.message()));
  // One limit for the look at the clip and the picture together.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  const auto matrix = source_matrix(input, std::min<std::chrono::milliseconds>(time_limit, std::chrono::seconds(30)));
  if (!matrix) return not_made();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return not_made();
  auto run = platform::run_process(platform::ffmpeg_program(),
                                   {"-loglevel", "level+info", "-i", input.string(), "-vf",
                                    "select=eq(n\\,0),scale=320:-1:in_color_matrix=" + *matrix +
                                        ",format=rgb24",
                                    // One picture at this very name: without "-update", a "%d" in a
                                    // clip's name is taken for a frame-number pattern.
                                    "-frames:v", "1", "-f", "image2", "-update", "1", "-y", partial.string()},
                                   platform::ProcessOptions{left});
  if (!run) return fail(AppError::Ffmpeg("Failed to spawn ffmpeg: {}", run.error().detail()));
  if (run->timed_out) {
    drop_partial();
    return not_made();
  }
  if (run->exit_code != 0) {
    drop_partial();
    const std::string status =
        run->exit_code < 0 ? std::string("signal") : fmt::format("exit code: {}", run->exit_code);
    return fail(AppError::Ffmpeg("FFmpeg exited with status {} for {}", status, clip_name));
  }
  if (!fs::is_regular_file(fs::symlink_status(partial, ec))) {
    drop_partial();
    return fail(AppError::Ffmpeg("Thumbnail was not generated for {}", clip_name));
  }
  fs::rename(partial, out, ec);
  if (ec) {
    drop_partial();
    return fail(AppError::Ffmpeg("Thumbnail of {} could not be put in place at {}: {}", clip_name, out.string(),
                                 ec.message()));
  }
  return out;
}

}  // namespace holvex::player
