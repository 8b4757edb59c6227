/*
 * Builds one FCPXML document from a timed package, for the plain writer and the Resolve writer
 * alike. The resources list formats and assets under numbered ids, and the spine then places one
 * asset-clip per event that refers back to those ids. Formats must therefore be collected before
 * the text is written. Source positions are counted at each clip's own rate, while positions and
 * lengths on the spine use the sequence's rate.
 */
#include <limits>

#include <fmt/format.h>

#include "base/util.hpp"
#include "enterprise/builtins/editorial/timecode.hpp"
#include "enterprise/builtins/editorial/writers.hpp"

namespace holvex::enterprise::editorial {

namespace {

constexpr std::string_view kDefaultLutFolder = "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT";

// The request's name comes before the profile's, and a name that is present but empty is used as
// it is.
std::string project_name(const EditorialPackageRequest& request, const std::optional<std::string>& profile_name) {
  return request.sequence_name.value_or(profile_name.value_or("Holvex Export"));
}

// The pointer leads into the metadata itself, so it is valid only while that object lives
// unchanged. A member that is not a string counts as absent.
const std::string* metadata_string(const json& metadata, const char* key) {
  if (!metadata.is_object()) return nullptr;
  const auto it = metadata.find(key);
  return it != metadata.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// True for a member of any type, null included, so it can hold where metadata_string finds
// nothing.
bool metadata_has(const json& metadata, const char* key) { return metadata.is_object() && metadata.contains(key); }


// The frame size is the same for every format; only the id and the frame duration differ.
std::string format_line(std::size_t id, const RationalRate& rate) {
  return fmt::format("    <format id=\"r{}\" frameDuration=\"{}\" width=\"1920\" height=\"1080\"/>\n", id,
                     fcpxml_frame_duration(rate));
}

// The sequence's sound as its channels are laid out: one, two, more.
const char* audio_layout(std::uint32_t channels) {
  // Zero would also come out as "surround"; the caller asks only when there is sound.
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  return "surround";
}

// The one document both writers make; `resolve` adds the clips' keywords, colour space and
// LUT filters.
Result<RenderedExport> fcpxml_document(const EditorialPackageRequest& request,
                                       const std::vector<ResolvedClipAsset>& assets,
                                       const EditorialProfileSettings& settings, const std::string& project,
                                       const ResolveProfileSettings* resolve) {
  const PackageTimeline timeline = time_package(assets);
  const auto& clips = timeline.clips;
  // The events point at clips inside timeline, so timeline has to outlive cut and its clip list
  // must not change.
  HOLVEX_TRY(const PackageEvents cut, package_events(request, timeline, settings.include_subclips));
  const auto& events = cut.events;
  // The first event sets the sequence's clock; with no events it is the first clip, and with no
  // clips the default.
  const ClipClock sequence = !events.empty() ? events.front().clip->clock : clips.empty() ? ClipClock{} : clips.front().clock;
  // The id is the clip's index plus 2, since r1 is the sequence's format: the first clip is r2.
  // The subtraction needs a reference to the element inside clips; a copy would give a meaningless
  // number.
  auto id_of = [&](const TimedClip& c) { return static_cast<std::size_t>(&c - clips.data()) + 2; };

  // FCPXML gives an asset's rate through the format it names: one format per exact rate,
  // r1 the sequence's, the others numbered after the assets in order of first use. Sound
  // alone names none.
  std::vector<std::pair<RationalRate, std::size_t>> formats = {{sequence.rate, 1}};
  auto format_of = [&](const RationalRate& rate) {
    for (const auto& [r, id] : formats)
      if (r == rate) return id;
    // With three clips the assets hold r2 to r4, so the first added format is 3 + 1 + 1 = r5 and
    // the next r6.
    formats.emplace_back(rate, clips.size() + 1 + formats.size());
    return formats.back().second;
  };
  std::uint32_t channels = 0;
  bool any_lut = false;
  // Every picture rate is registered here, so later format_of calls only look up. A format added
  // after lut_effect is computed would take the same id.
  for (const auto& c : clips) {
    if (c.picture) format_of(c.clock.rate);
    // The same conditions as for the filter in the spine, so the effect is declared whenever a
    // filter can refer to it.
    any_lut = any_lut || (c.picture && resolve && resolve->include_lut_references &&
                          metadata_string(c.asset->metadata, "lut"));
  }
  // Taken from the events and not from all clips, so a clip without an event does not widen the
  // sequence's layout.
  for (const auto& e : events) channels = std::max(channels, e.clip->audio_channels);
  // The next number after the last format: three clips and two formats give 3 + 1 + 2 = r6,
  // following r5.
  const std::size_t lut_effect = clips.size() + 1 + formats.size();

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (resolve) out += "<!DOCTYPE fcpxml>\n";
  out += "<fcpxml version=\"1.11\">\n  <resources>\n";
  out += format_line(1, sequence.rate);
  for (const TimedClip& c : clips) {
    out += fmt::format(R"(    <asset id="r{}" name="{}" start="{}" duration="{}")", id_of(c),
                       base::xml_escape(c.asset->clip_name), fcpxml_time(c.start, c.clock.rate),
                       fcpxml_time(c.length, c.clock.rate));
    if (c.picture) out += fmt::format(R"( hasVideo="1" format="r{}")", format_of(c.clock.rate));
    if (c.audio_channels > 0)
      out += fmt::format(R"( hasAudio="1" audioSources="1" audioChannels="{}" audioRate="48000")", c.audio_channels);
    out += ">\n      <media-rep kind=\"original-media\" src=\"" + base::xml_escape(file_url(media_path(*c.asset))) +
           "\"/>\n    </asset>\n";
  }
  // Starts at 1 because r1 was already written ahead of the assets.
  for (std::size_t k = 1; k < formats.size(); ++k) out += format_line(formats[k].second, formats[k].first);
  if (any_lut) out += fmt::format("    <effect id=\"r{}\" name=\"Custom LUT\" uid=\"FFCustomLUT\"/>\n", lut_effect);
  out += "  </resources>\n  <library>\n    <event name=\"Holvex\">\n";
  out += "      <project name=\"" + base::xml_escape(project) + "\">\n";

  // The spine at the sequence's rate from 01:00:00:00, as the other formats start: each
  // event as long there as its own frames last.
  const std::int64_t first = clock_frames(sequence.drop ? "01:00:00;00" : "01:00:00:00", sequence).value_or(0);
  std::vector<std::int64_t> spans;
  std::int64_t total = 0;
  for (const auto& e : events) {
    // Two seconds stay two seconds: 48 frames at 24 fps become 50 at 25. The spans are summed
    // first because the sequence states its duration before its clips.
    spans.push_back(convert_frames(e.length, e.clip->clock.rate, sequence.rate));
    total = add_frames(total, spans.back());
  }
  out += fmt::format("        <sequence format=\"r1\" duration=\"{}\" tcStart=\"{}\" tcFormat=\"{}\"",
                     fcpxml_time(total, sequence.rate), fcpxml_time(first, sequence.rate), sequence.drop ? "DF" : "NDF");
  if (channels > 0) out += fmt::format(" audioLayout=\"{}\" audioRate=\"48k\"", audio_layout(channels));
  out += ">\n          <spine>\n";

  // Clips are laid end to end: each offset is the previous one plus that clip's span, so there are
  // no gaps.
  std::int64_t offset = first;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const PackageEvent& e = events[i];
    const TimedClip& c = *e.clip;
    const json& metadata = c.asset->metadata;
    // The start is a place in the source and keeps the clip's rate; the duration is a length on
    // the spine and uses the converted span.
    const std::string start = fcpxml_time(e.source_in, c.clock.rate);
    const std::string duration = fcpxml_time(spans[i], sequence.rate);
    out += fmt::format(R"(            <asset-clip name="{}" ref="r{}" offset="{}" start="{}" duration="{}" tcFormat="{}")",
                       base::xml_escape(e.name), id_of(c), fcpxml_time(offset, sequence.rate), start, duration,
                       c.clock.drop ? "DF" : "NDF");
    if (c.audio_channels > 0) out += " audioRole=\"dialogue\"";
    offset = add_frames(offset, spans[i]);
    // False whenever resolve is null, so the code after the short form may dereference it. With
    // LUT references or a colour space set, every clip takes the long form, even one with nothing
    // to put inside.
    const bool long_form = resolve && (resolve->include_lut_references || resolve->color_space ||
                                       metadata_has(metadata, "color_tag") || metadata_has(metadata, "camera_label") ||
                                       metadata_has(metadata, "lut"));
    if (!long_form) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    // The document type's order: keywords, video filters, metadata.
    if (const std::string* tag = metadata_string(metadata, "color_tag"))
      out += fmt::format("              <keyword start=\"{}\" duration=\"{}\" value=\"{}\"/>\n", start, duration,
                         base::xml_escape(*tag));
    if (const std::string* camera = metadata_string(metadata, "camera_label"))
      out += fmt::format("              <keyword start=\"{}\" duration=\"{}\" value=\"Camera: {}\"/>\n", start,
                         duration, base::xml_escape(*camera));
    const std::string* lut = metadata_string(metadata, "lut");
    // A LUT on sound alone is skipped, as there is no picture to filter.
    if (resolve->include_lut_references && lut && c.picture) {
      out += fmt::format("              <filter-video ref=\"r{}\" name=\"Custom LUT\">\n", lut_effect);
      out += "                <param name=\"Look Up Table\" value=\"" +
             base::xml_escape(resolve->lut_base_path.value_or(std::string(kDefaultLutFolder))) + "/" +
             base::xml_escape(*lut) + "\"/>\n";
      out += "              </filter-video>\n";
    }
    if (resolve->color_space)
      out +=
          "              <metadata><md key=\"com.apple.proapps.studio.rawToLogConversion\" value=\"0\"/><md "
          "key=\"com.apple.proapps.studio.colorSpace\" value=\"" +
          base::xml_escape(*resolve->color_space) + "\"/></metadata>\n";
    out += "            </asset-clip>\n";
  }
  out += "          </spine>\n        </sequence>\n      </project>\n    </event>\n  </library>\n</fcpxml>\n";

  // The timeline and the cut go along with the text so that the result can be completed from them.
  return xml_export(std::move(out), timeline, cut, request, assets);
}

}  // namespace

// The null settings select the plain form: no document type line, and every clip as a single
// closed element.
Result<RenderedExport> render_fcpxml(const EditorialPackageRequest& request,
                                     const std::vector<ResolvedClipAsset>& assets,
                                     const EditorialProfileSettings& settings) {
  return fcpxml_document(request, assets, settings, project_name(request, settings.sequence_name), nullptr);
}

// The Resolve settings' project name goes before the request's and the profile's.
Result<RenderedExport> render_resolve_fcpxml(const EditorialPackageRequest& request,
                                             const std::vector<ResolvedClipAsset>& assets,
                                             const EditorialProfileSettings& settings,
                                             const ResolveProfileSettings& resolve) {
  return fcpxml_document(request, assets, settings,
                         resolve.project_name.value_or(project_name(request, settings.sequence_name)), &resolve);
}

}  // namespace holvex::enterprise::editorial
