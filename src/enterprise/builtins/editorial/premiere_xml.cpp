/*
 * Renders a package as an XMEML version 5 sequence with one picture track and one audio track for
 * each channel of the widest clip. render_premiere_xml times the clips, cuts them into events,
 * lays these end to end, then writes the picture items before the sound items; xml_export joins
 * the text with the diagnostics. Record positions count in the sequence's rate, which is the first
 * event's, while source positions stay in each clip's own. Items must be written in document
 * order, because a file is described at its first use.
 */
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/util.hpp"
#include "enterprise/builtins/editorial/writers.hpp"

namespace holvex::enterprise::editorial {

namespace {

// XMEML's rate: the whole frames a second, with "ntsc" for the 1000/1001 rates.
std::string rate_xml(const ClipClock& clock) {
  // The denominator alone decides "ntsc": 30000/1001 gives TRUE, 30/1 gives FALSE.
  return fmt::format("<rate><timebase>{}</timebase><ntsc>{}</ntsc></rate>", clock.fps,
                     clock.rate.denominator == 1001 ? "TRUE" : "FALSE");
}

// The text and the number come from the same `frame` and must agree, and the display format
// follows the clock's drop flag as the text does.
std::string timecode_xml(std::int64_t frame, const ClipClock& clock, const std::optional<std::string>& reel) {
  std::string out = "<timecode>" + rate_xml(clock) + "<string>" + clock_timecode(frame, clock) + "</string><frame>" +
                    std::to_string(frame) + "</frame><displayformat>" + (clock.drop ? "DF" : "NDF") +
                    "</displayformat>";
  if (reel) out += "<reel><name>" + base::xml_escape(*reel) + "</name></reel>";
  return out + "</timecode>";
}


// Walks nested objects and arrays for their text values; object keys are not looked at. The
// pointers lead into `value`, which must stay alive and unchanged while they are used.
void collect_strings(const json& value, std::vector<const std::string*>& out) {
  if (value.is_string()) out.push_back(value.get_ptr<const std::string*>());
  if (value.is_object() || value.is_array())
    for (const auto& v : value) collect_strings(v, out);
}

}  // namespace

std::string file_url(const std::string& path) { return "file://" + base::percent_encode(path, true); }

// Only reports; the texts are left as they are. A clip gets at most one warning, whether its name,
// its reel or something in its metadata is at fault.
std::vector<std::string> xml_text_warnings(const EditorialPackageRequest& request,
                                           const std::vector<ResolvedClipAsset>& assets) {
  const std::string note = ": characters XML cannot hold were replaced with U+FFFD";
  std::vector<std::string> out;
  if (request.sequence_name && !base::xml_can_hold(*request.sequence_name))
    out.push_back("Sequence name" + note);
  for (const auto& a : assets) {
    std::vector<const std::string*> texts = {&a.clip_name};
    if (a.reel_name) texts.push_back(&*a.reel_name);
    collect_strings(a.metadata, texts);
    for (const std::string* t : texts)
      if (!base::xml_can_hold(*t)) {
        // The name may be the very text at fault, so it is made valid UTF-8 before it goes into
        // the message.
        out.push_back("Clip \"" + base::utf8_lossy(line_text(a.clip_name)) + "\"" + note);
        break;
      }
  }
  return out;
}

// Diagnostics keep the order of the work: timing, then cutting, then text. `asset_count` counts
// events, so a clip cut into three subclips adds three, and `left_out` adds up what both steps
// dropped.
RenderedExport xml_export(std::string text, const PackageTimeline& timeline, const PackageEvents& events,
                          const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets) {
  RenderedExport result;
  result.documents.push_back({"", std::move(text)});
  result.diagnostics = timeline.diagnostics;
  result.diagnostics.insert(result.diagnostics.end(), events.diagnostics.begin(), events.diagnostics.end());
  for (auto& w : xml_text_warnings(request, assets)) result.diagnostics.push_back(std::move(w));
  result.asset_count = events.events.size();
  result.left_out = timeline.left_out + events.left_out;
  return result;
}

Result<RenderedExport> render_premiere_xml(const EditorialPackageRequest& request,
                                           const std::vector<ResolvedClipAsset>& assets,
                                           const EditorialProfileSettings& settings) {
  // The request's name wins over the settings' name, and the fixed text is used when neither is
  // given.
  const std::string sequence = request.sequence_name.value_or(settings.sequence_name.value_or("Holvex Export"));
  const PackageTimeline timeline = time_package(assets);
  HOLVEX_TRY(const PackageEvents cut, package_events(request, timeline, settings.include_subclips));
  const auto& events = cut.events;
  // Without events there is no clip to take a rate from, so the default clock serves.
  const ClipClock clock = events.empty() ? ClipClock{} : events.front().clip->clock;

  // The record side at the sequence's rate, events end to end from its first frame.
  std::vector<std::int64_t> starts, ends;
  std::int64_t record = 0;
  std::uint32_t channels = 0;
  for (const auto& e : events) {
    starts.push_back(record);
    // Each length is converted before it is added. Converted lengths of 100 and 50 give starts 0
    // and 100 and ends 100 and 150: an end is the first frame after its event, and the next one's
    // start.
    record = add_frames(record, convert_frames(e.length, e.clip->clock.rate, clock.rate));
    ends.push_back(record);
    // The widest clip sets the number of audio tracks; narrower ones are passed over on the higher
    // tracks.
    channels = std::max(channels, e.clip->audio_channels);
  }
  // The sequence starts at one hour, written with ";" when its clock is drop frame so that the
  // text fits the clock.
  const std::int64_t sequence_start = clock_frames(clock.drop ? "01:00:00;00" : "01:00:00:00", clock).value_or(0);

  // A file is described whole where it is first used, and named by its id after that.
  std::vector<bool> described(timeline.clips.size(), false);
  auto file_xml = [&](const TimedClip& c) {
    // The index comes from the address, so `c` must be an element of timeline.clips itself; a copy
    // would give a meaningless number.
    const std::size_t n = static_cast<std::size_t>(&c - timeline.clips.data());
    if (described[n]) return fmt::format("            <file id=\"file-{}\"/>\n", n + 1);
    // Calling this changes what the next call returns, so call it once for each item, just where
    // its text is appended. A call whose text is dropped would leave later items naming a file
    // that is described nowhere.
    described[n] = true;
    const std::string path = media_path(*c.asset);
    std::string out = fmt::format("            <file id=\"file-{}\">\n", n + 1);
    out += "              <name>" + base::xml_escape(file_name_of(path)) + "</name>\n";
    // Percent encoding comes first and XML escaping last, since a reader undoes them the other way
    // round.
    out += "              <pathurl>" + base::xml_escape(file_url(path)) + "</pathurl>\n";
    out += "              " + rate_xml(c.clock) + "\n";
    out += "              <duration>" + std::to_string(c.length) + "</duration>\n";
    // The file's timecode starts at the clip's own start, in its own rate, not at the sequence's
    // hour.
    out += "              " + timecode_xml(c.start, c.clock, clip_reel(*c.asset)) + "\n";
    out += "              <media>\n";
    if (c.picture)
      out += "                <video><samplecharacteristics>" + rate_xml(c.clock) +
             "<width>1920</width><height>1080</height></samplecharacteristics></video>\n";
    // A clip without channels gets no audio element, just as one without picture gets no video
    // element above.
    if (c.audio_channels > 0)
      out += fmt::format(
          "                <audio><samplecharacteristics><depth>24</depth><samplerate>48000</samplerate>"
          "</samplecharacteristics><channelcount>{}</channelcount></audio>\n",
          c.audio_channels);
    out += "              </media>\n";
    return out + "            </file>\n";
  };
  // The clip item's own times, in the clip's frames: in and out from the media's first frame.
  auto item_times = [&](std::size_t i) {
    const PackageEvent& e = events[i];
    // `source_in` counts on the clip's timecode, which seldom starts at 0. With a start of 90000,
    // a source_in of 90050 and a length of 100, in is 50 and out is 150.
    const std::int64_t in = e.source_in - e.clip->start;
    // Start and end are in the sequence's rate; duration, in and out are in the clip's, which the
    // rate written between them states.
    return fmt::format("<duration>{}</duration>{}<start>{}</start><end>{}</end><in>{}</in><out>{}</out>",
                       e.clip->length, rate_xml(e.clip->clock), starts[i], ends[i], in, add_frames(in, e.length));
  };

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">\n";
  out += "  <sequence id=\"sequence-1\">\n";
  out += "    <name>" + base::xml_escape(sequence) + "</name>\n";
  out += "    <duration>" + std::to_string(record) + "</duration>\n";
  out += "    " + rate_xml(clock) + "\n";
  out += "    " + timecode_xml(sequence_start, clock, std::nullopt) + "\n";
  out += "    <media>\n      <video>\n";
  out += "        <format><samplecharacteristics>" + rate_xml(clock) +
         "<width>1920</width><height>1080</height></samplecharacteristics></format>\n";
  out += "        <track>\n";
  for (std::size_t i = 0; i < events.size(); ++i) {
    const PackageEvent& e = events[i];
    // Sound alone has no item on the picture track.
    if (!e.clip->picture) continue;
    // The number is the event's place, not a count of items, so skipped sound leaves gaps and an
    // event keeps its number on the audio tracks.
    out += fmt::format("          <clipitem id=\"clipitem-{}\">\n", i + 1);
    out += "            <name>" + base::xml_escape(e.name) + "</name>\n";
    out += "            " + item_times(i) + "\n";
    out += file_xml(*e.clip);
    out += "            <sourcetrack><mediatype>video</mediatype></sourcetrack>\n";
    out += "          </clipitem>\n";
  }
  out += "        </track>\n      </video>\n";
  out += "      <audio>\n";
  // Channels count from 1, as the track index does. Clips with 2 and 4 channels make four tracks,
  // with the first clip on tracks 1 and 2 alone. With no channels the audio element stays empty.
  for (std::uint32_t ch = 1; ch <= channels; ++ch) {
    out += "        <track>\n";
    for (std::size_t i = 0; i < events.size(); ++i) {
      const PackageEvent& e = events[i];
      if (e.clip->audio_channels < ch) continue;
      // The channel suffix keeps ids unique: event 3 is "clipitem-3" on the picture track and
      // "clipitem-3-a2" on the second audio track.
      out += fmt::format("          <clipitem id=\"clipitem-{}-a{}\">\n", i + 1, ch);
      out += "            <name>" + base::xml_escape(e.name) + "</name>\n";
      out += "            " + item_times(i) + "\n";
      // For sound alone this is the first use of the file, so its full description lands here; a
      // clip with picture was described above.
      out += file_xml(*e.clip);
      out += fmt::format("            <sourcetrack><mediatype>audio</mediatype><trackindex>{}</trackindex></sourcetrack>\n",
                         ch);
      out += "          </clipitem>\n";
    }
    out += "        </track>\n";
  }
  out += "      </audio>\n    </media>\n  </sequence>\n</xmeml>\n";

  return xml_export(std::move(out), timeline, cut, request, assets);
}

}  // namespace holvex::enterprise::editorial
