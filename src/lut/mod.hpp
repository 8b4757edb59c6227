#pragma once
// The catalogue of 3D LUTs the player can lay over its picture: those shipped beside the
// program (its LUT folder and manifest.json) and those the user imports from .cube files.
// In memory only. Logs as holvex_lib::lut.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::lut {

struct LutSource {
  enum class Kind { Bundled, UserLoaded };
  Kind kind = Kind::Bundled;
  std::string value;  // the manifest key, or the imported file's canonical path

  static LutSource bundled(std::string key) { return {Kind::Bundled, std::move(key)}; }
  static LutSource user_loaded(std::string path) { return {Kind::UserLoaded, std::move(path)}; }
  ojson to_json() const;
  bool operator==(const LutSource&) const = default;
};
// {"Bundled": {"key": K}} or {"UserLoaded": {"path": P}}.
inline constexpr std::string_view ts_type(std::type_identity<LutSource>) {
  return "{ Bundled: { key: string } } | { UserLoaded: { path: string } }";
}

struct LutData {
  std::string id;
  std::string name;
  std::uint32_t size = 0;
  std::array<float, 3> domain_min{0.0f, 0.0f, 0.0f};
  std::array<float, 3> domain_max{1.0f, 1.0f, 1.0f};
  std::vector<float> data;  // size^3 entries of red, green, blue; red varies fastest
  LutSource source;
};
inline constexpr auto fields_of(std::type_identity<LutData>) {
  using R = LutData;
  return base::fields<R>("LutData", base::field("id", &R::id), base::field("name", &R::name),
                         base::field("size", &R::size), base::field("domain_min", &R::domain_min),
                         base::field("domain_max", &R::domain_max), base::field("data", &R::data),
                         base::field("source", &R::source));
}

struct LutEntry {
  std::string id;
  std::string name;
  std::uint32_t size = 0;
  LutSource source;
  std::optional<std::string> camera_log;
  bool operator==(const LutEntry&) const = default;
};
inline constexpr auto fields_of(std::type_identity<LutEntry>) {
  using R = LutEntry;
  return base::fields<R>("LutEntry", base::field("id", &R::id), base::field("name", &R::name),
                         base::field("size", &R::size), base::field("source", &R::source),
                         base::field("camera_log", &R::camera_log));
}

struct BundledLutEntry {
  std::string key;
  std::string name;
  std::string file;
  std::optional<std::string> camera_log;
};

// The shared service: LUTs by id behind one mutex.
struct LutRegistry {
  static constexpr const char* service_name = "LutRegistry";
  mutable std::mutex mu;
  std::map<std::string, LutData> luts;
};

// Tables larger than this are refused: 3 x 256^3 values are 200 MB of floats already.
inline constexpr std::uint32_t kMaxLutSize = 256;
// A .cube file larger than this is refused unread; the manifest of the bundled tables alike.
inline constexpr std::uint64_t kMaxLutFileBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxManifestBytes = 16ull << 20;

LutEntry to_lut_entry(const LutData& lut);
ojson lut_entry_to_json(const LutEntry& entry);
ojson lut_data_to_json(const LutData& lut);

// Three numbers separated by white space.
Result<std::array<float, 3>> parse_float_triplet(std::string_view text);
// The text of a 3D .cube file; the answer's name is its title, id and source are the caller's.
Result<LutData> parse_cube_lut(std::string_view text);
// Reads and parses one file, with a new id and the source UserLoaded with the path.
Result<LutData> load_cube_file(const std::filesystem::path& path);

// Fills the registry from BASE/resources/luts (or else BASE/luts) and its manifest.json.
// A missing folder or manifest is no error. Takes the registry's lock for the whole call.
Result<void> load_bundled_luts(LutRegistry& registry, const std::filesystem::path& base);
// Loads one file into the registry under a new id (the path already resolved).
Result<LutEntry> import_lut_file(LutRegistry& registry, const std::filesystem::path& path);
// Every LUT, without its table.
std::vector<LutEntry> lut_entries(const LutRegistry& registry);
// A copy of one LUT; "Not found: LUT not found: ID" when there is none.
Result<LutData> load_lut_data(const LutRegistry& registry, std::string_view id);

// The shipped LUT for a camera's log encoding, from its maker (or model) and codec texts.
std::optional<std::string> suggest_lut(const std::optional<std::string>& camera_model,
                                       const std::optional<std::string>& codec);

}  // namespace holvex::lut
