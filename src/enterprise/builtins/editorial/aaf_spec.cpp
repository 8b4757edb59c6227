/*
 * Builds what the AAF bridge script is given: the settings, one JSON row per clip, the spec around
 * the rows and the command line. Settings decide which keys a row has, so they are read first; the
 * finished rows are then moved into the spec under "mobs". first_lines serves the way back,
 * cutting the script's error output to a short message.
 */
#include "enterprise/builtins/editorial/aaf_spec.hpp"

#include <cmath>

#include "platform/process.hpp"

namespace holvex::enterprise::editorial {

namespace {

constexpr base::JsonReadOptions kReadOptions{AppError::Kind::Workflow};

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// A missing config and one that cannot be read both give the default settings, so a bad config
// raises no error here.
AafProfileSettings read_aaf_settings(const json* connector_config) {
  if (!connector_config) return {};
  auto settings = base::read_json_value<AafProfileSettings>(*connector_config, kReadOptions);
  return settings ? *settings : AafProfileSettings{};
}

json collect_aaf_clip_rows(const std::vector<ResolvedClipAsset>& assets, const AafProfileSettings& settings) {
  json rows = json::array();
  for (const auto& a : assets) {
    json row = json::object();
    row["clip_name"] = a.clip_name;
    row["source_path"] = media_path(a);
    row["reel_name"] = opt_text(a.reel_name);
    row["mob_kind"] = settings.mob_kind;
    // Turned off, these keys are absent from the row; turned on, a value the clip lacks is written
    // as null.
    if (settings.include_timecodes) {
      row["timecode_in"] = opt_text(a.timecode_in);
      row["timecode_out"] = opt_text(a.timecode_out);
      // JSON has no number for NaN or infinity, so such a rate becomes null, like a missing one.
      row["frame_rate"] = a.frame_rate && std::isfinite(*a.frame_rate) ? json(*a.frame_rate) : json(nullptr);
      row["duration_frames"] = a.duration_frames ? json(*a.duration_frames) : json(nullptr);
    }
    if (settings.include_metadata) row["metadata"] = a.metadata;
    rows.push_back(std::move(row));
  }
  return rows;
}

json aaf_spec(const EditorialPackageRequest& request, json rows, const std::string& created_at) {
  json spec = json::object();
  spec["card_id"] = request.card_id;
  spec["created_at"] = created_at;
  spec["mobs"] = std::move(rows);
  spec["title"] = request.sequence_name.value_or("Holvex Export");
  return spec;
}

std::filesystem::path shipped_aaf_bridge_script() {
  std::filesystem::path dir = platform::executable_dir();
  if (dir.empty()) {
    std::error_code ec;
    // If this fails too, the folder stays empty and the result is a relative path.
    dir = std::filesystem::current_path(ec);
  }
  return dir / "resources" / "scripts" / "holvex-aaf-bridge.py";
}

// The script comes first because Python runs its first plain argument and passes the rest on to
// it.
std::vector<std::string> aaf_bridge_args(const std::string& script, const std::filesystem::path& spec,
                                         const std::filesystem::path& output) {
  return {script, "--spec", spec.string(), "--output", output.string()};
}

// Blank lines count, and a carriage return before the line feed is dropped: "a\r\nb\nc" with count
// 2 and joiner "; " gives "a; b". `start` may equal the size, so text ending in a line feed has
// one more, empty line: "a\n" with count 5 gives "a; ".
std::string first_lines(const std::string& text, std::size_t count, std::string_view joiner) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t n = 0; n < count && start <= text.size(); ++n) {
    const auto nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (n) out += joiner;
    out += line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace holvex::enterprise::editorial
