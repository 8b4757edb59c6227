#pragma once
// The interchange documents of an editorial package, each built whole as one text (LF line
// ends, the last line included). None of them fails.
#include <optional>
#include <string>
#include <vector>

#include "enterprise/builtins/editorial/package.hpp"
#include "enterprise/builtins/common.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"
#include "enterprise/builtins/editorial/settings.hpp"

namespace holvex::enterprise::editorial {

// CMX 3600: a title, the frame-count mode and three lines per event. Events come from the
// subclips (when included and there are any) or from the assets, and are laid end to end
// on the record side from 01:00:00:00.
std::string render_edl(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                       const EditorialProfileSettings& settings);

// Avid Log Exchange: six fixed columns, then one per mapping rule's target.
std::string render_ale(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                       const std::vector<MetadataMappingRule>* rules);
// The cells of one data line, one per column name.
std::vector<std::string> ale_row_cells(const EditorialPackageRequest& request, const ResolvedClipAsset& asset,
                                       const std::vector<MetadataMappingRule>* rules,
                                       const std::vector<std::string>& columns);

// XMEML version 5: one sequence, one video track, a clip item per asset.
std::string render_premiere_xml(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                                const EditorialProfileSettings& settings);

// FCPXML 1.11 with one 25 fps 1080 format.
std::string render_fcpxml(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                          const std::optional<std::string>& profile_sequence_name);

// FCPXML 1.11 for Resolve: exact rates, starts from the clips' timecodes, keywords, colour
// space and LUT references.
std::string render_resolve_fcpxml(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                                  const std::optional<std::string>& profile_sequence_name,
                                  const ResolveProfileSettings& resolve);

// "file://" and the path percent-encoded ("/" kept), as both XML forms refer to media.
std::string file_url(const std::string& path);

}  // namespace holvex::enterprise::editorial
