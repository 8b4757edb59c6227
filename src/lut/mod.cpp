/*
 * Reads .cube text into LutData tables, keeps them in a LutRegistry under their ids, and answers
 * look-ups from it. A table comes from load_cube_file, which bounds and checks the text, has
 * parse_cube_lut turn it into floats, then stamps an id and source. Start-up loading overwrites
 * those two and the name with the manifest's values, while an import keeps them. The functions
 * that take a registry lock its mutex themselves and the parsers below them do not, so a caller
 * must not already hold it. Problems come back as Result errors, except that a single bad bundled
 * table is logged and passed over.
 */
#include "lut/mod.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "card/detect.hpp"

namespace holvex::lut {

namespace fs = std::filesystem;

namespace {

auto lut_log() { return base::log::logger("holvex_lib::lut"); }

// A fixed set of six ASCII characters, whatever the locale, so the bytes of multi-byte UTF-8 text
// are not taken for white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than that text. Input that is
// all white space gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of white space count as one separator, so no field is empty: " 0.1  0.2 " gives two fields.
// The fields are views into `s`.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Trailing white space ends the scan with start == i, which must not add an empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return base::iequals_ascii(a, b); }

// A decimal float: an optional sign, digits with an optional point, an optional exponent;
// or inf, infinity, nan in any letter case. Never the locale's decimal comma.
std::optional<float> parse_cube_float(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    // The sign is taken off here because std::from_chars accepts no leading plus. A second sign,
    // as in "+-1", then fails the digit count below.
    t.remove_prefix(1);
  }
  if (iequals(t, "inf") || iequals(t, "infinity"))
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  // The sign of a NaN is dropped. These words are matched before the digit scan, which would
  // refuse them.
  if (iequals(t, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // This scan checks the form before any conversion. It counts digits on both sides of the point
  // together, so "1." and ".5" pass while "." does not.
  std::size_t i = 0, digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  // Remembers the exponent's direction, which tells an overflow from an underflow later on.
  bool exponent_up = true;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exponent_up = t[i++] == '+';
    std::size_t exp_digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp_digits;
    // An "e" must be followed by digits: "1e" and "1e+" are refused rather than read as 1.
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover characters refuse the whole field, so "0,5" stops at the comma and gives nothing
  // instead of 0.
  if (i != t.size()) return std::nullopt;
  double d = 0.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // std::from_chars reports too large and too small with the same code and leaves `d` unset. The
  // exponent's sign decides between them: 1e999 becomes infinity, 1e-999 becomes zero.
  if (ec == std::errc::result_out_of_range) d = exponent_up ? std::numeric_limits<double>::infinity() : 0.0;
  else if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  const float f = static_cast<float>(d);
  return negative ? -f : f;
}

// "LUT_3D_SIZE" values: an optional "+" and digits, no larger than the largest table we keep.
std::optional<std::uint32_t> parse_lut_size(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  // Only digits may remain, so "-33", "33.0" and "33 # note" are all refused.
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // A number too big for 32 bits fails through `ec`, a merely large one through the limit: 256
  // passes, 257 does not. The bound also keeps the cube computed in parse_cube_lut small.
  if (ec != std::errc() || end != t.data() + t.size() || n > kMaxLutSize) return std::nullopt;
  return n;
}

// The whole file as UTF-8 text, at most `max_bytes` of it. The path is the user's choice or
// our own resources folder: links there are followed.
Result<std::string> read_utf8_file(const fs::path& path, std::uint64_t max_bytes) {
  HOLVEX_TRY(std::string text, base::read_file_bounded(path, {max_bytes, base::LinkPolicy::Follow}));
  // One invalid sequence anywhere, even in a comment line, refuses the whole file.
  if (!base::is_valid_utf8(text)) return fail(AppError::Io("stream did not contain valid UTF-8"));
  return text;
}

// The key must be present, since operator[] on a const json object does not create a missing
// member. read_manifest_entry checks for that before each call.
std::expected<std::string, std::string> manifest_text(const json& entry, const char* key) {
  const json& v = entry[key];
  if (!v.is_string()) return std::unexpected(base::invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

// One manifest entry: an object (key, name, file required; no key given twice) or an array
// of its four values.
std::expected<BundledLutEntry, std::string> read_manifest_entry(const json& v, const base::ParsedJson& parsed) {
  static constexpr const char* kKeys[] = {"key", "name", "file", "camera_log"};
  // Both accepted shapes are first copied into one object, so the type checks below are written
  // once. Keys not listed in kKeys are not copied and so are ignored.
  json fields = json::object();
  if (v.is_object()) {
    // Repeated keys are looked up by the object's address, so `v` must be the element inside
    // `parsed` itself and not a copy of it.
    if (auto it = parsed.repeated.find(v.get_ptr<const json::object_t*>());
        it != parsed.repeated.end() && !it->second.empty())
      return std::unexpected(fmt::format("duplicate field `{}`", it->second.front()));
    for (const char* k : kKeys)
      if (auto it = v.find(k); it != v.end()) fields[k] = *it;
    for (const char* k : {"key", "name", "file"})
      if (!fields.contains(k)) return std::unexpected(fmt::format("missing field `{}`", k));
  } else if (v.is_array()) {
    if (v.size() < 4)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct BundledLutEntry with 4 elements", v.size()));
    if (v.size() > 4) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    // Position gives the meaning, so the order of kKeys matters: key, name, file, camera_log. An
    // array must carry all four, with null standing for no camera_log.
    for (std::size_t i = 0; i < 4; ++i) fields[kKeys[i]] = v[i];
  } else {
    return std::unexpected(base::invalid_type_text(v, "struct BundledLutEntry"));
  }
  BundledLutEntry e;
  auto key = manifest_text(fields, "key");
  if (!key) return std::unexpected(key.error());
  auto name = manifest_text(fields, "name");
  if (!name) return std::unexpected(name.error());
  auto file = manifest_text(fields, "file");
  if (!file) return std::unexpected(file.error());
  e.key = std::move(*key);
  e.name = std::move(*name);
  e.file = std::move(*file);
  // An absent camera_log and a null one mean the same; a value of another type is an error.
  if (fields.contains("camera_log") && !fields["camera_log"].is_null()) {
    auto log = manifest_text(fields, "camera_log");
    if (!log) return std::unexpected(log.error());
    e.camera_log = std::move(*log);
  }
  return e;
}

std::expected<std::vector<BundledLutEntry>, std::string> read_manifest(std::string_view text) {
  auto parsed = base::parse_json_text(text, AppError::Kind::Lut);
  if (!parsed) return std::unexpected(parsed.error().detail());
  // Kept as a reference, because read_manifest_entry finds repeated keys by the addresses of these
  // very objects.
  const json& doc = parsed->value;
  if (!doc.is_array()) return std::unexpected(base::invalid_type_text(doc, "a sequence"));
  std::vector<BundledLutEntry> out;
  for (const auto& v : doc) {
    auto e = read_manifest_entry(v, *parsed);
    // One bad entry refuses the whole manifest, and the entries read before it are dropped.
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

ojson LutSource::to_json() const {
  ojson inner = ojson::object();
  ojson o = ojson::object();
  if (kind == Kind::Bundled) {
    inner["key"] = value;
    o["Bundled"] = std::move(inner);
  } else {
    inner["path"] = value;
    o["UserLoaded"] = std::move(inner);
  }
  return o;
}

// LutData carries no camera_log, so the entry's is left empty.
LutEntry to_lut_entry(const LutData& lut) { return LutEntry{lut.id, lut.name, lut.size, lut.source, std::nullopt}; }

ojson lut_entry_to_json(const LutEntry& entry) { return base::write_fields(entry); }

ojson lut_data_to_json(const LutData& lut) { return base::write_fields(lut); }

// Stricter than the data lines in parse_cube_lut: a wrong count or an unreadable number is an
// error here, not a line to pass over.
Result<std::array<float, 3>> parse_float_triplet(std::string_view text) {
  const auto fields = split_whitespace(text);
  if (fields.size() != 3)
    return fail(AppError::Lut("Expected 3 float values, got {}: '{}'", fields.size(), text));
  std::array<float, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto f = parse_cube_float(fields[i]);
    if (!f) return fail(AppError::Lut("Invalid float: {}", fields[i]));
    out[i] = *f;
  }
  return out;
}

// Walks the text line by line, collecting header values and numbers in whatever order they come,
// and checks the count against the size only at the end. Keywords are matched by prefix and in
// capitals. A header given twice keeps its last value; without DOMAIN lines the domain stays 0 to
// 1.
Result<LutData> parse_cube_lut(std::string_view text) {
  LutData lut;
  std::optional<std::uint32_t> size;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') {
      // skipped
    } else if (line.starts_with("TITLE")) {
      auto title = trim(line.substr(5));
      while (!title.empty() && title.front() == '"') title.remove_prefix(1);
      while (!title.empty() && title.back() == '"') title.remove_suffix(1);
      // Without a TITLE line the name stays empty, and load_cube_file does not fill it in.
      lut.name = std::string(title);
    } else if (line.starts_with("LUT_3D_SIZE")) {
      const auto value = trim(line.substr(11));
      size = parse_lut_size(value);
      if (!size) return fail(AppError::Lut("Invalid LUT_3D_SIZE: {}", value));
    } else if (line.starts_with("DOMAIN_MIN")) {
      HOLVEX_TRY(lut.domain_min, parse_float_triplet(trim(line.substr(10))));
    } else if (line.starts_with("DOMAIN_MAX")) {
      HOLVEX_TRY(lut.domain_max, parse_float_triplet(trim(line.substr(10))));
    } else {
      // Data lines; anything that is not three numbers (other keywords, trailing comments)
      // is passed over and shows in the count.
      const auto fields = split_whitespace(line);
      // A line adds three floats or none, so the values in `data` always stay in whole red, green,
      // blue groups.
      if (fields.size() == 3) {
        auto r = parse_cube_float(fields[0]);
        auto g = parse_cube_float(fields[1]);
        auto b = parse_cube_float(fields[2]);
        if (r && g && b) lut.data.insert(lut.data.end(), {*r, *g, *b});
      }
    }
    // The last line may lack a newline, so the end is tested after the line is handled, not
    // before.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (!size) return fail(AppError::Lut("Missing LUT_3D_SIZE"));
  const std::uint64_t n = *size;
  // A size of 33 needs 35937 entries, which is 107811 floats. Too few and too many are both
  // refused, so the length of `data` always matches `size`.
  const std::uint64_t expected = 3 * n * n * n;
  if (lut.data.size() != expected)
    return fail(AppError::Lut("Expected {} data values ({}^3 * 3), got {}", expected, n, lut.data.size()));
  lut.size = *size;
  return lut;
}

Result<LutData> load_cube_file(const fs::path& path) {
  HOLVEX_TRY(const std::string text, read_utf8_file(path, kMaxLutFileBytes));
  HOLVEX_TRY(LutData lut, parse_cube_lut(text));
  // The bundled loader replaces this id and source with the manifest's; for an imported file they
  // are final.
  lut.id = base::uuid_v4();
  lut.source = LutSource::user_loaded(base::path_to_utf8_lossy(path));
  return lut;
}

Result<void> load_bundled_luts(LutRegistry& registry, const fs::path& base) {
  std::lock_guard lock(registry.mu);
  std::error_code ec;
  fs::path folder;
  // The first folder that exists is used, even if it holds no manifest; the second is then not
  // tried.
  for (const fs::path candidate : {base / "resources" / "luts", base / "luts"}) {
    if (fs::is_directory(candidate, ec)) {
      folder = candidate;
      break;
    }
  }
  if (folder.empty()) {
    lut_log()->info("No bundled LUTs directory found under {}", base.string());
    return {};
  }
  const fs::path manifest_path = folder / "manifest.json";
  // symlink_status looks at the link itself, so a dangling link counts as present. It then fails
  // in the read as an error, instead of passing for a missing manifest.
  if (!fs::exists(fs::symlink_status(manifest_path, ec))) {
    lut_log()->info("No LUT manifest found at {}", manifest_path.string());
    return {};
  }
  HOLVEX_TRY(const std::string text, read_utf8_file(manifest_path, kMaxManifestBytes));
  auto manifest = read_manifest(text);
  if (!manifest) return fail(AppError::Lut("Failed to parse LUT manifest: {}", manifest.error()));
  for (const auto& entry : *manifest) {
    const fs::path file = folder / entry.file;
    if (!fs::exists(fs::symlink_status(file, ec))) {
      lut_log()->warn("Bundled LUT file not found: {}", file.string());
      // A missing or unreadable table costs only its own entry. By contrast, a manifest that
      // cannot be read or parsed ends the call with an error before any table is added.
      continue;
    }
    auto loaded = load_cube_file(file);
    if (!loaded) {
      lut_log()->warn("Failed to load bundled LUT {}: {}", entry.file, loaded.error().message());
      continue;
    }
    // The manifest wins over the file: its name replaces the TITLE, and its key serves as id, map
    // key and source, so they agree.
    loaded->id = entry.key;
    loaded->name = entry.name;
    loaded->source = LutSource::bundled(entry.key);
    const auto n = loaded->size;
    lut_log()->info("Loaded bundled LUT: {} ({}x{}x{})", entry.name, n, n, n);
    // A key listed twice keeps the later table, and calling the loader again replaces entries
    // instead of adding more.
    registry.luts.insert_or_assign(entry.key, std::move(*loaded));
  }
  lut_log()->info("Loaded {} bundled LUTs", registry.luts.size());
  return {};
}

Result<LutEntry> import_lut_file(LutRegistry& registry, const fs::path& path) {
  // Read and parsed before the lock: the list stays readable while the file is slow.
  HOLVEX_TRY(LutData lut, load_cube_file(path));
  std::lock_guard lock(registry.mu);
  // Built before the insert, which moves `lut` away.
  LutEntry entry = to_lut_entry(lut);
  lut_log()->info("Imported user LUT: {} from {}", lut.name, path.string());
  registry.luts.insert_or_assign(lut.id, std::move(lut));
  return entry;
}

// The entries come in the order of their ids, which is the map's order.
std::vector<LutEntry> lut_entries(const LutRegistry& registry) {
  std::lock_guard lock(registry.mu);
  std::vector<LutEntry> out;
  out.reserve(registry.luts.size());
  for (const auto& [id, lut] : registry.luts) out.push_back(to_lut_entry(lut));
  return out;
}

// Returns a copy, so the caller can use the table after the lock is released. For a large table
// that copy is made while the lock is held.
Result<LutData> load_lut_data(const LutRegistry& registry, std::string_view id) {
  std::lock_guard lock(registry.mu);
  const auto it = registry.luts.find(std::string(id));
  if (it == registry.luts.end()) return fail(AppError::NotFound("LUT not found: {}", id));
  return it->second;
}

// The answer is an id for load_lut_data and is not checked against the registry: it is found only
// if the manifest uses the same key.
std::optional<std::string> suggest_lut(const std::optional<std::string>& camera_model,
                                       const std::optional<std::string>& codec) {
  const auto log = card::infer_camera_log(camera_model, codec);
  if (!log) return std::nullopt;
  using K = card::CameraLog::Kind;
  switch (log->kind) {
    case K::SLog3: return "slog3-to-rec709";
    case K::VLog: return "vlog-to-rec709";
    case K::LogC: return "logc-to-rec709";
    case K::RedLog: return "redlog-to-rec709";
    // A log known only by name has no table assigned to it.
    case K::Named: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace holvex::lut
