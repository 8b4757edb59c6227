#pragma once
// The interchange documents of an editorial package, each built whole as one text (LF line
// ends, the last line included).
#include <optional>
#include <string>
#include <vector>

#include "enterprise/builtins/editorial/package.hpp"
#include "enterprise/builtins/common.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"
#include "enterprise/builtins/editorial/settings.hpp"
#include "enterprise/builtins/editorial/timeline.hpp"

namespace holvex::enterprise::editorial {

// What a writer hands the dispatch: its documents (one, or an EDL's lists of at most 999
// events, each with a file-name suffix), what it left out or changed, and how many clips
// it wrote.
struct RenderedDocument {
  std::string suffix;  // "" or "_part1", "_part2" ...
  std::string text;
};
struct RenderedExport {
  std::vector<RenderedDocument> documents;
  std::vector<std::string> diagnostics;
  std::size_t asset_count = 0;
  std::size_t left_out = 0;  // the package's clips and subclips the documents do not hold
};

// CMX 3600: a title, the frame-count mode and three lines per event. Events come from the
// subclips (when included and there are any) or from the assets, and are laid end to end
// on the record side from 01:00:00:00. Refused for clips of several rates and for a subclip
// that runs past its clip.
Result<RenderedExport> render_edl(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                                  const EditorialProfileSettings& settings);

// Avid Log Exchange: the package's rate, fixed columns, then one per mapping rule's
// target; a row per event, as the EDL's. Refused for clips of several rates.
Result<RenderedExport> render_ale(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                                  const std::vector<MetadataMappingRule>* rules, bool include_subclips = false);
// The cells of one data line, one per column name.
std::vector<std::string> ale_row_cells(const EditorialPackageRequest& request, const TimedClip& clip,
                                       const std::vector<MetadataMappingRule>* rules,
                                       const std::vector<std::string>& columns);

// XMEML version 5: one sequence at the first event's rate, its video track and one audio
// track per channel, a clip item per event (whole clip or subclip, as the EDL's) with its
// file; sound alone only on the audio tracks.
Result<RenderedExport> render_premiere_xml(const EditorialPackageRequest& request,
                                           const std::vector<ResolvedClipAsset>& assets,
                                           const EditorialProfileSettings& settings);

// FCPXML 1.11: a format per exact rate, an asset per clip, the events (whole clips and
// subclips, as the EDL's) laid end to end on the spine from 01:00:00:00.
Result<RenderedExport> render_fcpxml(const EditorialPackageRequest& request,
                                     const std::vector<ResolvedClipAsset>& assets,
                                     const EditorialProfileSettings& settings);

// FCPXML 1.11 for Resolve: as above, with keywords, colour space and LUT references.
Result<RenderedExport> render_resolve_fcpxml(const EditorialPackageRequest& request,
                                             const std::vector<ResolvedClipAsset>& assets,
                                             const EditorialProfileSettings& settings,
                                             const ResolveProfileSettings& resolve);

// One warning per clip (and for the sequence name) holding text XML 1.0 cannot hold, which
// the XML writers replace with U+FFFD.
std::vector<std::string> xml_text_warnings(const EditorialPackageRequest& request,
                                           const std::vector<ResolvedClipAsset>& assets);
// An XML writer's one document, with the clips and subclips it left out and the warnings
// above; it counts the events written.
RenderedExport xml_export(std::string text, const PackageTimeline& timeline, const PackageEvents& events,
                          const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets);

// "file://" and the path percent-encoded ("/" kept), as both XML forms refer to media.
std::string file_url(const std::string& path);

}  // namespace holvex::enterprise::editorial
