#include <limits>

#include <fmt/format.h>

#include "base/util.hpp"
#include "enterprise/builtins/editorial/timecode.hpp"
#include "enterprise/builtins/editorial/writers.hpp"

namespace holvex::enterprise::editorial {

namespace {

constexpr std::string_view kDefaultLutFolder = "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT";

std::string project_name(const EditorialPackageRequest& request, const std::optional<std::string>& profile_name) {
  return request.sequence_name.value_or(profile_name.value_or("Holvex Export"));
}

// An asset resource: the file's URL goes in its media representation, as FCPXML 1.11 has it.
std::string asset_lines(const std::string& head) { return "    <asset " + head + ">\n"; }
std::string media_rep_and_close(const ResolvedClipAsset& a) {
  return "      <media-rep kind=\"original-media\" src=\"" + base::xml_escape(file_url(media_path(a))) +
         "\"/>\n    </asset>\n";
}

std::int64_t frames_of(const ResolvedClipAsset& a) { return a.duration_frames.value_or(0); }

void add_frames(std::int64_t& total, std::int64_t frames) {
  if (__builtin_add_overflow(total, frames, &total))
    total = frames < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// A frame count at an exact rate as an FCPXML time ("240240/24000s").
std::string rational_time(std::int64_t frames, const RationalRate& rate) {
  // Saturated rather than wrapped: a count beyond 64 bits is no time any reader takes.
  std::int64_t value = 0;
  if (__builtin_mul_overflow(frames, static_cast<std::int64_t>(rate.denominator), &value))
    value = frames < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return fmt::format("{}/{}s", value, rate.numerator);
}

std::string frame_duration(const RationalRate& rate) { return fmt::format("{}/{}s", rate.denominator, rate.numerator); }

const std::string* metadata_string(const json& metadata, const char* key) {
  if (!metadata.is_object()) return nullptr;
  const auto it = metadata.find(key);
  return it != metadata.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool metadata_has(const json& metadata, const char* key) { return metadata.is_object() && metadata.contains(key); }

}  // namespace

std::string render_fcpxml(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                          const std::optional<std::string>& profile_sequence_name) {
  struct Clip {
    std::string name, start, duration;
  };
  std::vector<Clip> clips;
  std::int64_t total = 0;
  for (const auto& a : assets) {
    const std::int64_t rate = whole_rate(a.frame_rate);
    clips.push_back({base::xml_escape(a.clip_name),
                     timecode_to_fcpxml_time(a.timecode_in.value_or("01:00:00:00"), static_cast<double>(rate)),
                     fmt::format("{}/{}s", frames_of(a), rate)});
    add_frames(total, frames_of(a));
  }
  const std::int64_t sequence_rate = assets.empty() ? 25 : whole_rate(assets.front().frame_rate);

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fcpxml version=\"1.11\">\n  <resources>\n";
  out += "    <format id=\"r1\" frameDuration=\"1/25s\" width=\"1920\" height=\"1080\"/>\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out += asset_lines(fmt::format(R"(id="r{}" name="{}" start="{}" duration="{}" hasVideo="1")", i + 2, clips[i].name,
                                   clips[i].start, clips[i].duration));
    out += media_rep_and_close(assets[i]);
  }
  out += "  </resources>\n  <library>\n    <event name=\"Holvex\">\n";
  out += "      <project name=\"" + base::xml_escape(project_name(request, profile_sequence_name)) + "\">\n";
  out += fmt::format("        <sequence format=\"r1\" duration=\"{}/{}s\">\n          <spine>\n", total, sequence_rate);
  for (std::size_t i = 0; i < assets.size(); ++i)
    out += fmt::format("            <asset-clip name=\"{}\" ref=\"r{}\" start=\"{}\" duration=\"{}\"/>\n",
                       clips[i].name, i + 2, clips[i].start, clips[i].duration);
  out += "          </spine>\n        </sequence>\n      </project>\n    </event>\n  </library>\n</fcpxml>\n";
  return out;
}

std::string render_resolve_fcpxml(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                                  const std::optional<std::string>& profile_sequence_name,
                                  const ResolveProfileSettings& resolve) {
  const double sequence_fps = !assets.empty() && assets.front().frame_rate ? *assets.front().frame_rate : 25.0;
  const RationalRate sequence_rate = fcpxml_rational_rate(sequence_fps);

  // FCPXML gives an asset's rate through the format it names: one format per exact rate,
  // r1 the sequence's, the others numbered after the assets in order of first use.
  std::vector<std::pair<RationalRate, std::size_t>> formats = {{sequence_rate, 1}};
  auto format_of = [&](const RationalRate& rate) {
    for (const auto& [r, id] : formats)
      if (r == rate) return id;
    formats.emplace_back(rate, assets.size() + 1 + formats.size());
    return formats.back().second;
  };

  struct Clip {
    std::string name, start, duration;
    std::size_t format;
  };
  std::vector<Clip> clips;
  std::int64_t total = 0;
  for (const auto& a : assets) {
    const double fps = a.frame_rate.value_or(sequence_fps);
    const RationalRate rate = fcpxml_rational_rate(fps);
    clips.push_back({base::xml_escape(a.clip_name), a.timecode_in ? timecode_to_fcpxml_time(*a.timecode_in, fps) : "0/1s",
                     rational_time(frames_of(a), rate), format_of(rate)});
    add_frames(total, frames_of(a));
  }

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.11\">\n";
  out += "  <resources>\n";
  out += "    <format id=\"r1\" frameDuration=\"" + frame_duration(sequence_rate) +
         "\" width=\"1920\" height=\"1080\"/>\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out += asset_lines(fmt::format(R"(id="r{}" name="{}" start="{}" duration="{}" hasVideo="1" format="r{}")", i + 2,
                                   clips[i].name, clips[i].start, clips[i].duration, clips[i].format));
    out += media_rep_and_close(assets[i]);
  }
  for (std::size_t k = 1; k < formats.size(); ++k)
    out += fmt::format("    <format id=\"r{}\" frameDuration=\"{}\" width=\"1920\" height=\"1080\"/>\n",
                       formats[k].second, frame_duration(formats[k].first));
  out += "  </resources>\n  <library>\n    <event name=\"Holvex\">\n";
  const std::string project = resolve.project_name.value_or(project_name(request, profile_sequence_name));
  out += "      <project name=\"" + base::xml_escape(project) + "\">\n";
  out += "        <sequence format=\"r1\" duration=\"" + rational_time(total, sequence_rate) +
         "\" tcStart=\"0/1s\" tcFormat=\"NDF\">\n          <spine>\n";

  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    const Clip& c = clips[i];
    out += fmt::format("            <asset-clip name=\"{}\" ref=\"r{}\" start=\"{}\" duration=\"{}\"", c.name, i + 2,
                       c.start, c.duration);
    const bool long_form = resolve.include_lut_references || resolve.color_space ||
                           metadata_has(a.metadata, "color_tag") || metadata_has(a.metadata, "camera_label") ||
                           metadata_has(a.metadata, "lut");
    if (!long_form) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    if (const std::string* tag = metadata_string(a.metadata, "color_tag"))
      out += fmt::format("              <keyword start=\"0/1s\" duration=\"{}\" value=\"{}\"/>\n", c.duration,
                         base::xml_escape(*tag));
    if (const std::string* camera = metadata_string(a.metadata, "camera_label"))
      out += fmt::format("              <keyword start=\"0/1s\" duration=\"{}\" value=\"Camera: {}\"/>\n", c.duration,
                         base::xml_escape(*camera));
    if (resolve.color_space)
      out +=
          "              <metadata><md key=\"com.apple.proapps.studio.rawToLogConversion\" value=\"0\"/><md "
          "key=\"com.apple.proapps.studio.colorSpace\" value=\"" +
          base::xml_escape(*resolve.color_space) + "\"/></metadata>\n";
    const std::string* lut = metadata_string(a.metadata, "lut");
    if (resolve.include_lut_references && lut) {
      out += "              <filter-video name=\"Custom LUT\" type=\"lut\">\n";
      out += "                <param name=\"Look Up Table\" value=\"" +
             base::xml_escape(resolve.lut_base_path.value_or(std::string(kDefaultLutFolder))) + "/" + base::xml_escape(*lut) +
             "\"/>\n";
      out += "              </filter-video>\n";
    }
    out += "            </asset-clip>\n";
  }
  out += "          </spine>\n        </sequence>\n      </project>\n    </event>\n  </library>\n</fcpxml>\n";
  return out;
}

}  // namespace holvex::enterprise::editorial
