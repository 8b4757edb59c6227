/*
 * Reads an ARRI camera card into clips by joining the media files found on it with the rows of its
 * ALE tables. Media is collected first, from the card root, the reel folders and the folders
 * inside them, because the clip names found there decide which table rows are kept. Tables are
 * then read from the root and the reels and looked up by clip name. A clip without a row is still
 * returned, with its name, path, size and default codec and colour values.
 */
#include "parser/arri.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/utf8.hpp"
#include "parser/common.hpp"
#include "parser/timecode.hpp"
#include "parser/walk.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

namespace {

// These columns are copied under their own names into a clip's extended metadata. The table reader
// adds the same list to the columns it keeps, so a name added here takes effect in both places.
const char* const kAleCopiedColumns[] = {
    "Scene", "Take", "Camera", "Reel", "Lab Roll", "Cam Roll", "Sound Roll",
    "Shoot Date", "ASA", "ISO", "White Balance", "Shutter Angle", "Lens Model",
    "Focal Length", "Focus Distance", "T-Stop", "Filter", "Sensor FPS", "Project FPS",
    "Sound TC", "Auxiliary TC"};

// Empty fields are kept, so "a", two tabs and "b" give three parts and the values stay aligned
// with their columns. The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Blank cells are never stored in a row, so none covers both a missing column and an empty cell.
std::optional<std::string> get(const AleRow& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  return it->second;
}

std::uint32_t rate_of(double fps) {
  if (std::isnan(fps) || fps <= 0) return 0;
  const double r = std::round(fps);
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// Clamps to the largest 32-bit value instead of wrapping.
std::uint32_t frame_number(const model::Timecode& tc) {
  const std::uint64_t n = model::timecode_frame_number(tc);
  return n > 4294967295u ? 4294967295u : static_cast<std::uint32_t>(n);
}

}  // namespace

// Appends one table for each .ale file that has both a "Column" and a "Data" heading; others are
// skipped silently. Rows are kept only for names in `clip_names`, but the camera model and serial
// are taken from any row.
void read_ale_tables(const fs::path& folder, const std::set<std::string>& clip_names, std::vector<AleTable>& out) {
  // The columns the clips take: a table may hold any number of others.
  static const std::set<std::string, std::less<>> used = [] {
    // Built once and shared by all calls. The transparent comparison allows lookups by string_view
    // without making a string for each header cell.
    std::set<std::string, std::less<>> names = {"Name",         "FPS",          "Start",          "End",
                                                "Video Codec",  "Codec",        "Image Width",    "Image Height",
                                                "Audio Channels", "Date",       "Manufacturer",   "Camera Model",
                                                "Camera Serial #"};
    for (const char* c : kAleCopiedColumns) names.insert(c);
    return names;
  }();
  for (const auto& entry : card_files(folder)) {
    if (is_dot_name(entry.path)) continue;
    if (base::ascii_lower(extension_of(entry.name()).native()) != "ale") continue;
    auto text = read_utf8_file(entry.path);
    if (!text) continue;
    // Read in place, one line at a time, keeping only the last row of each clip on the card:
    // a table of millions of rows or columns costs no more than the clips it describes.
    std::vector<std::string_view> lines = split(*text, '\n');
    // Removes the carriage return of files with Windows line ends.
    for (auto& l : lines)
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    std::size_t i = 0;
    while (i < lines.size() && base::ascii_lower(trim(lines[i])) != "column") ++i;
    // The line after the "Column" heading holds the column names, so a heading on the last line is
    // of no use.
    if (i >= lines.size() || i + 1 >= lines.size()) continue;
    std::vector<std::pair<std::size_t, std::string>> columns;  // (index, name) of the used ones
    {
      const auto header = split(lines[i + 1], '\t');
      // Indices are added in rising order, which the loop over the row values relies on.
      for (std::size_t c = 0; c < header.size(); ++c)
        if (const auto name = trim(header[c]); used.contains(name)) columns.emplace_back(c, std::string(name));
    }
    // Starts after the line of names, so a column called "Data" is not taken for the heading.
    std::size_t d = i + 2;
    while (d < lines.size() && base::ascii_lower(trim(lines[d])) != "data") ++d;
    if (d >= lines.size()) continue;
    AleTable table;
    std::map<std::string, std::size_t> row_of;  // clip name -> its row in the table
    for (std::size_t k = d + 1; k < lines.size(); ++k) {
      const auto line = trim(lines[k]);
      if (line.empty()) continue;
      const auto values = split(line, '\t');
      AleRow row;
      for (const auto& [c, name] : columns) {
        // A short row ends here: the columns are in rising order, so none of the remaining ones
        // has a value either.
        if (c >= values.size()) break;
        if (const auto v = trim(values[c]); !v.empty()) row[name] = std::string(v);
      }
      // Stands before the name check so that rows of clips not on this card can still name the
      // camera. The first row with either cell settles it: both are joined by a space, and one
      // alone is used as it is.
      if (!table.camera_model) {
        auto maker = get(row, "Manufacturer");
        auto model = get(row, "Camera Model");
        if (maker || model) table.camera_model = maker && model ? *maker + " " + *model : (maker ? *maker : *model);
      }
      if (!table.camera_serial) table.camera_serial = get(row, "Camera Serial #");
      const auto name = row.find("Name");
      if (name == row.end() || !clip_names.contains(name->second)) continue;
      // A repeated clip name overwrites its earlier row in place, so a table holds at most one row
      // per clip. The key is copied into the map before the row it points into is moved away.
      if (auto [at, fresh] = row_of.try_emplace(name->second, table.rows.size()); fresh) table.rows.push_back(std::move(row));
      else table.rows[at->second] = std::move(row);
    }
    // Added even without rows, since it may still carry the camera model or serial.
    out.push_back(std::move(table));
  }
}

// Looks at one folder only. Each .mxf file becomes one item, while .ari files are single frames
// and are gathered into one item per sequence. The MXF items come out first, then the sequences in
// name order.
void collect_arri_media(const fs::path& folder, std::vector<ArriMedia>& out) {
  std::vector<ArriMxf> mxf;
  std::map<std::string, ArriSequence> sequences;
  for (const auto& entry : card_files(folder)) {
    const fs::path name = entry.name();
    if (is_dot_name(name)) continue;  // "._X.mxf" companions are not media
    auto ext = utf8_of(extension_of(name));
    if (!ext) continue;
    const auto lext = base::ascii_lower(*ext);
    if (lext != "mxf" && lext != "ari") continue;
    const std::string stem = utf8_of(name.stem()).value_or("unknown");
    const std::uint64_t size = entry.size;
    if (lext == "mxf") {
      mxf.push_back(ArriMxf{stem, entry.path, size});
      continue;
    }
    std::string base = stem;
    const auto dot = stem.rfind('.');
    // Only an all-digit part after the last dot is a frame number: "A001C001.0000123.ari" belongs
    // to "A001C001", while "A001C001.v2.ari" keeps its whole stem as the name.
    if (dot != std::string::npos &&
        std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(dot) + 1, stem.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      base = stem.substr(0, dot);
    // Starts at zero size and count because the lines below add each frame, the first included.
    auto [it, fresh] = sequences.try_emplace(base, ArriSequence{base, entry.path, 0, 0});
    auto& seq = it->second;
    // The lowest path is kept so that the clip's path and id do not depend on the order in which
    // the folder is listed.
    if (!fresh && entry.path < seq.first_frame_path) seq.first_frame_path = entry.path;
    seq.total_size += size;
    seq.frame_count += 1;
  }
  for (auto& m : mxf) out.emplace_back(std::move(m));
  for (auto& [_, s] : sequences) out.emplace_back(std::move(s));
}

// Reel folders are those with a name of at least four bytes starting with a capital "A"; other
// folders below the root are not searched. A card without any media gives a NotFound error,
// whereas missing tables are no error.
Result<model::CardParseResult> parse_arri_card(const fs::path& root) {
  std::vector<fs::path> reels;
  for (const auto& entry : card_subfolders(root, true)) {
    auto name = utf8_of(entry.name());
    if (name && name->size() >= 4 && name->front() == 'A') reels.push_back(entry.path);
  }

  std::vector<ArriMedia> media;
  collect_arri_media(root, media);
  for (const auto& r : reels) {
    collect_arri_media(r, media);
    for (const auto& sub : card_subfolders(r)) collect_arri_media(sub.path, media);
  }
  if (media.empty()) return fail(AppError::NotFound("No ARRI media files (.mxf, .ari) found"));

  std::set<std::string> clip_names;
  for (const auto& item : media)
    clip_names.insert(std::visit([](const auto& m) { return m.name; }, item));
  std::vector<AleTable> tables;
  read_ale_tables(root, clip_names, tables);
  for (const auto& r : reels) read_ale_tables(r, clip_names, tables);

  model::CardParseResult result;
  // The root's tables come first, so they win over those in the reels. Model and serial are
  // searched separately and may come from different tables.
  for (const auto& t : tables)
    if (t.camera_model) {
      result.camera_model = t.camera_model;
      break;
    }
  for (const auto& t : tables)
    if (t.camera_serial) {
      result.camera_serial = t.camera_serial;
      break;
    }

  // Holds pointers into `tables`, which must not change from here on. When several tables describe
  // a clip, the last one read wins, so a reel's row replaces the root's.
  std::map<std::string, const AleRow*> by_name;
  for (const auto& t : tables)
    for (const auto& row : t.rows)
      if (auto n = row.find("Name"); n != row.end()) by_name[n->second] = &row;

  for (const auto& item : media) {
    const bool is_seq = std::holds_alternative<ArriSequence>(item);
    model::ClipInfo clip;
    std::uint32_t start_frames = 0;
    if (is_seq) {
      const auto& s = std::get<ArriSequence>(item);
      clip.name = s.name;
      clip.file_path = path_text(s.first_frame_path);
      clip.id = clip_id(root, s.first_frame_path);
      clip.file_size_bytes = s.total_size;
      start_frames = s.frame_count;
    } else {
      const auto& m = std::get<ArriMxf>(item);
      clip.name = m.name;
      clip.file_path = path_text(m.path);
      clip.id = clip_id(root, m.path);
      clip.file_size_bytes = m.size;
    }
    // Set for every clip alike; neither the media nor the table is asked.
    clip.color_info = model::ColorInfo{model::ColorSpace::AlexaWideGamut, model::TransferFunction::LogC};
    // The number of frame files for a sequence and 0 for an MXF clip. It stays unless the
    // timecodes below give a length.
    clip.duration_frames = start_frames;

    auto found = by_name.find(clip.name);
    if (found == by_name.end()) {
      clip.codec = is_seq ? "ARRIRAW" : "Apple ProRes";
      result.clips.push_back(std::move(clip));
      continue;
    }
    const AleRow& row = *found->second;

    // Used only to read the timecodes when no rate is known; the clip's own fps then stays unset.
    double tc_rate = 24.0;
    std::optional<std::string> rate_text;
    // The first filled column decides. If its text is not a number, the later ones are not tried.
    for (const char* col : {"Sensor FPS", "Project FPS", "FPS"})
      if ((rate_text = get(row, col))) break;
    if (rate_text)
      if (auto f = parse_f64(*rate_text)) {
        clip.fps = *f;
        tc_rate = *f;
      }

    std::optional<model::Timecode> start, end;
    if (auto s = get(row, "Start")) start = parse_timecode(*s, tc_rate);
    if (auto e = get(row, "End")) end = parse_timecode(*e, tc_rate);
    clip.timecode_in = start;
    if (start && end) {
      // The end is not counted as a frame: at 24 fps, 01:00:00:00 to 01:00:10:00 is 86640 - 86400
      // = 240 frames. Equal timecodes leave the duration as it was.
      const auto a = frame_number(*start);
      const auto b = frame_number(*end);
      if (b > a) {
        clip.duration_frames = b - a;
      } else if (b < a) {
        // Time-of-day timecode past midnight (23:59:58:00 to 00:00:02:00): the end is on the
        // next day. An end that would make the take longer than half a day is no such clip.
        model::Timecode midnight = *start;
        midnight.hours = 24;
        midnight.minutes = midnight.seconds = midnight.frames = 0;
        // At 24 fps a day has 2073600 frames. A start of 23:59:58:00 is frame 2073552 and an end
        // of 00:00:02:00 is frame 48, so the length is 48 + 2073600 - 2073552 = 96, well below the
        // limit of 1036800. Requiring a < day keeps the unsigned subtraction from wrapping.
        const std::uint64_t day = frame_number(midnight);
        if (a < day && std::uint64_t{b} + day - a <= day / 2) clip.duration_frames = static_cast<std::uint32_t>(b + day - a);
      }
    }

    // A sequence ignores the table's codec columns; an MXF clip takes the first one filled.
    if (is_seq) clip.codec = "ARRIRAW";
    else clip.codec = get(row, "Video Codec").or_else([&] { return get(row, "Codec"); }).value_or("Apple ProRes");

    auto w = get(row, "Image Width").and_then([](const std::string& v) { return parse_u32(v); });
    auto h = get(row, "Image Height").and_then([](const std::string& v) { return parse_u32(v); });
    // Both sides must parse; a width alone is dropped.
    if (w && h) clip.resolution = std::pair{*w, *h};
    clip.audio_channels = get(row, "Audio Channels").and_then([](const std::string& v) { return parse_u8(v); });
    clip.created_at = get(row, "Shoot Date").or_else([&] { return get(row, "Date"); });

    std::map<std::string, std::string> ext;
    for (const char* col : kAleCopiedColumns)
      if (auto v = get(row, col)) ext[col] = *v;
    // These four values are stored a second time under fixed keys, next to the entries under their
    // column names.
    const std::pair<const char*, const char*> extra[] = {
        {"Lens Model", "lens_model"}, {"Focal Length", "focal_length"}, {"T-Stop", "aperture"}, {"Reel", "reel"}};
    for (const auto& [col, key] : extra)
      if (auto v = get(row, col)) ext[key] = *v;
    if (clip.resolution) ext["aspect_ratio"] = format_aspect_ratio(clip.resolution->first, clip.resolution->second);
    clip.extended_metadata = std::move(ext);
    result.clips.push_back(std::move(clip));
  }
  // The clips were gathered folder by folder with MXF before sequences, so they need a common
  // order.
  sort_clips_by_name(result.clips);
  return result;
}

}  // namespace holvex::parser
