#pragma once
// Proxy-to-source links: the rows of proxy_relinks that the job worker adds after a proxy or
// transcode, and the relink sidecar file written beside such an output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "db/database.hpp"

namespace holvex::metadata {

struct ProxyRelink {
  std::string id;
  std::string source_card_id;
  std::string source_clip_id;
  std::string source_path;  // the folder holding the source file
  std::string source_filename;
  std::optional<std::string> source_checksum;
  std::optional<std::string> source_timecode;
  std::string output_path;
  std::string output_filename;
  std::optional<std::string> job_id;
  std::string created_at;

  ojson to_json() const;
  bool operator==(const ProxyRelink&) const = default;
};

inline constexpr auto fields_of(std::type_identity<ProxyRelink>) {
  using R = ProxyRelink;
  return base::fields<R>("ProxyRelink",
      base::field("id", &R::id),
      base::field("source_card_id", &R::source_card_id),
      base::field("source_clip_id", &R::source_clip_id),
      base::field("source_path", &R::source_path),
      base::field("source_filename", &R::source_filename),
      base::field("source_checksum", &R::source_checksum),
      base::field("source_timecode", &R::source_timecode),
      base::field("output_path", &R::output_path),
      base::field("output_filename", &R::output_filename),
      base::field("job_id", &R::job_id),
      base::field("created_at", &R::created_at));
}
inline constexpr std::string_view db_table(std::type_identity<ProxyRelink>) { return "proxy_relinks"; }

// Both on a connection whose Database lock the caller holds.
Result<void> insert_proxy_relink(db::Connection& c, const ProxyRelink& relink);
// Every record of the clip, newest first.
Result<std::vector<ProxyRelink>> list_proxy_relinks(db::Connection& c, const std::string& source_card_id,
                                                    const std::string& source_clip_id);

struct RelinkSource {
  std::string path;
  std::string filename;
  std::optional<std::string> checksum_xxh128;
  std::optional<std::string> timecode_start;
  std::optional<std::string> timecode_end;
  std::optional<std::string> codec;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
  std::optional<double> frame_rate;
  bool operator==(const RelinkSource&) const = default;
};

struct RelinkProxy {
  std::string filename;
  std::string profile;
  std::string created_at;
  bool operator==(const RelinkProxy&) const = default;
};

struct RelinkInfo {
  std::uint32_t version = 1;
  RelinkSource source;
  RelinkProxy proxy;

  ojson to_json() const;
  // From the bridge's converted argument (the object form of the declared record).
  static RelinkInfo from_argument(const json& v);
  bool operator==(const RelinkInfo&) const = default;
};

// The sidecar's text: two-space indentation, every member and element on its own line,
// frame rates with a fraction, no final line break.
std::string render_relink_sidecar(const RelinkInfo& info);

// The output's folder ("." when it has none) joined with the output's whole file name and
// ".relink.json", so outputs that differ only in their extension keep their own sidecars.
// A path without a file name is "IO error: Invalid output path".
Result<std::filesystem::path> relink_sidecar_path(const std::filesystem::path& output_path);

// Writes the sidecar through a temporary file renamed over it. An existing sidecar that is
// read-only is refused, not replaced.
Result<void> write_relink_sidecar(const std::filesystem::path& output_path, const RelinkInfo& info);

}  // namespace holvex::metadata
