/*
 * Turns a timed package into one ALE text: a heading with a single frame rate, a line of column
 * names, then a tab-joined row per event. render_ale times the assets, cuts them into events and
 * refuses mixed rates before it builds any text. It settles one column list, and ale_row_cells
 * walks that same list for each row, so header and cells stay aligned. Values from mapping rules
 * are looked up in the asset, transformed, turned into text and matched to their columns by name.
 */
#include <algorithm>
#include <map>

#include "enterprise/builtins/editorial/timecode.hpp"
#include "enterprise/builtins/editorial/writers.hpp"

namespace holvex::enterprise::editorial {

namespace {

// The order here is the order in the file. ale_row_cells compares against these exact strings, so
// a name changed only here would fall to the custom values and usually leave the cell blank.
const std::vector<std::string>& fixed_columns() {
  static const std::vector<std::string> columns = {"Name",   "Tape",        "Start", "End",
                                                   "Duration", "Tracks", "Source File", "Path"};
  return columns;
}

// The member reached by walking the dotted field from the metadata; none when a step finds
// no object or no such member.
const json* lookup(const json& metadata, const std::string& field) {
  // For "scene.take" the first turn steps into "scene" and moves start to 6, the second finds no
  // more dots and returns "take". A key that itself holds a dot cannot be reached.
  const json* cur = &metadata;
  std::size_t start = 0;
  while (true) {
    const auto dot = field.find('.', start);
    const std::string part = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    const auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

// Metadata wins over the asset's own fields, and a null found there counts as found, so the
// default is not used. A "reel_name" rule on an asset without a reel goes on to the default, then
// to null.
json rule_value(const ResolvedClipAsset& asset, const MetadataMappingRule& rule) {
  if (const json* found = lookup(asset.metadata, rule.source_field)) return *found;
  if (rule.source_field == "source_path") return asset.source_path;
  if (rule.source_field == "clip_name") return asset.clip_name;
  if (rule.source_field == "reel_name" && asset.reel_name) return *asset.reel_name;
  if (rule.default_value) return *rule.default_value;
  return nullptr;
}

// Strings are taken raw because their JSON text would carry quotes; a number such as 24 becomes
// "24".
std::string cell_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return to_json_text(v);
}

// Keyed by target field, so when two rules share a target the later one wins. Without rules the
// map is empty.
std::map<std::string, std::string> custom_values(const ResolvedClipAsset& asset,
                                                 const std::vector<MetadataMappingRule>* rules) {
  std::map<std::string, std::string> out;
  if (!rules) return out;
  for (const auto& rule : *rules)
    out[rule.target_field] = cell_text(apply_transform_rules(rule_value(asset, rule), rule.transforms));
  return out;
}

// Puts a tab between cells but none after the last; it does not escape, so the cells must already
// be free of tabs.
std::string join_tabs(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += '\t';
    out += cells[i];
  }
  return out;
}

// The ALE's track list: picture when there is, then each audio channel ("VA1A2", "A1").
std::string tracks_text(bool picture, std::uint32_t audio_channels) {
  std::string out = picture ? "V" : "";
  for (std::uint32_t i = 1; i <= audio_channels; ++i) out += "A" + std::to_string(i);
  return out;
}

}  // namespace

// Returns exactly one cell per column, in the order given. The fixed names are tested first, so a
// rule that targets "Tape" does not replace the reel. clip.asset must not be null.
std::vector<std::string> ale_row_cells(const EditorialPackageRequest& request, const TimedClip& clip,
                                       const std::vector<MetadataMappingRule>* rules,
                                       const std::vector<std::string>& columns) {
  const ResolvedClipAsset& asset = *clip.asset;
  const auto custom = custom_values(asset, rules);
  std::vector<std::string> cells;
  cells.reserve(columns.size());
  for (const auto& column : columns) {
    if (column == "Name") cells.push_back(asset.clip_name);
    else if (column == "Tape") cells.push_back(clip_reel(asset).value_or(request.card_id));
    else if (column == "Start") cells.push_back(clip.start_timecode());
    else if (column == "End") cells.push_back(clip.end_timecode());
    else if (column == "Duration") cells.push_back(clock_timecode(clip.length, clip.clock));
    else if (column == "Tracks") cells.push_back(tracks_text(clip.picture, clip.audio_channels));
    else if (column == "Source File") cells.push_back(file_name_of(media_path(asset)));
    else if (column == "Path") cells.push_back(media_path(asset));
    else {
      const auto it = custom.find(column);
      // A column without a value still gets an empty cell, otherwise the later cells would move
      // left.
      cells.push_back(it == custom.end() ? "" : it->second);
    }
  }
  // A tab or line feed inside a cell would shift or break the table.
  for (auto& cell : cells) cell = line_text(cell);
  return cells;
}

Result<RenderedExport> render_ale(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                                  const std::vector<MetadataMappingRule>* rules, bool include_subclips) {
  const PackageTimeline timeline = time_package(assets);
  HOLVEX_TRY(PackageEvents cut, package_events(request, timeline, include_subclips));
  // The heading gives one rate for every row.
  if (auto refusal = mixed_rates(timeline, "The ALE")) return fail(AppError::Workflow("{}", *refusal));
  std::vector<std::string> columns = fixed_columns();
  // A rule that targets a fixed column, or a target already added, brings no second column.
  if (rules)
    for (const auto& rule : *rules)
      if (std::find(columns.begin(), columns.end(), rule.target_field) == columns.end())
        columns.push_back(rule.target_field);
  for (auto& column : columns) column = line_text(column);

  // The first clip's clock can stand for the whole heading because mixed rates were refused above;
  // an empty package uses the default clock.
  const ClipClock clock = timeline.clips.empty() ? ClipClock{} : timeline.clips.front().clock;
  std::string out = "Heading\nFIELD_DELIM\tTABS\nVIDEO_FORMAT\t1080\nAudio_FORMAT\t48khz\nFPS\t" +
                    rate_name(clock.rate) + "\n\nColumn\n" + join_tabs(columns) + "\nData\n";
  // A row per event: a subclip is logged as its clip's source between its marks, under its name.
  const auto name_column = std::find(columns.begin(), columns.end(), "Name") - columns.begin();
  for (const auto& e : cut.events) {
    // Works on a copy, so the event's marks do not alter the timed clip, which other events may
    // share.
    TimedClip row = *e.clip;
    row.start = e.source_in;
    row.length = e.length;
    auto cells = ale_row_cells(request, row, rules, columns);
    // This replaces a cell that was already cleaned, so the event's name needs its own line_text.
    cells[static_cast<std::size_t>(name_column)] = line_text(e.name);
    out += join_tabs(cells) + "\n";
  }
  RenderedExport result;
  result.documents.push_back({"", std::move(out)});
  result.diagnostics = timeline.diagnostics;
  for (auto& d : cut.diagnostics) result.diagnostics.push_back(std::move(d));
  // Counts timed clips and not rows, so several subclips of one clip do not raise it. left_out
  // adds the clips lost in timing to those lost in cutting.
  result.asset_count = timeline.clips.size();
  result.left_out = timeline.left_out + cut.left_out;
  return result;
}

}  // namespace holvex::enterprise::editorial
