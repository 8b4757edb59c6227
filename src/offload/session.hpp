#pragma once
// The catalogue's record of each offload: one ingest session, one clip row per planned
// file, one checksum row per hash, and the eject guard's question about a card.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "model/records.hpp"
#include "offload/request.hpp"

namespace holvex::db {
class Connection;
}

namespace holvex::offload {

struct IngestSession {
  std::string id;
  std::string card_id;
  std::string card_name;
  std::string card_format;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_serial;
  std::string operator_name;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::string status;
  std::string source_path;
  std::optional<std::string> dest_path;
  std::int64_t total_bytes = 0;
  // The camera clips among the files copied (sidecars and the card's own files are files).
  std::int32_t total_clips = 0;
  std::int32_t error_count = 0;
  std::int32_t warning_count = 0;
  std::string notes;
  bool cloud_synced = false;
  std::optional<std::string> cloud_id;
  std::optional<std::string> org_id;
};

inline constexpr auto fields_of(std::type_identity<IngestSession>) {
  using R = IngestSession;
  return base::fields<R>("IngestSession",
      base::field("id", &R::id),
      base::field("card_id", &R::card_id),
      base::field("card_name", &R::card_name),
      base::field("card_format", &R::card_format),
      base::field("camera_model", &R::camera_model),
      base::field("camera_serial", &R::camera_serial),
      base::field("operator_name", &R::operator_name),
      base::field("started_at", &R::started_at),
      base::field("completed_at", &R::completed_at),
      base::field("status", &R::status),
      base::field("source_path", &R::source_path),
      base::field("dest_path", &R::dest_path),
      base::field("total_bytes", &R::total_bytes),
      base::field("total_clips", &R::total_clips),
      base::field("error_count", &R::error_count),
      base::field("warning_count", &R::warning_count),
      base::field("notes", &R::notes),
      base::field("cloud_synced", &R::cloud_synced),
      base::field("cloud_id", &R::cloud_id),
      base::field("org_id", &R::org_id));
}
inline constexpr std::string_view db_table(std::type_identity<IngestSession>) { return "ingest_sessions"; }

struct IngestClip {
  std::string id;
  std::string session_id;
  std::string clip_id;
  std::string clip_name;
  std::string file_path;
  std::optional<std::string> dest_path;
  std::int64_t file_size_bytes = 0;
  std::optional<std::string> codec;
  std::optional<std::string> resolution;
  std::optional<double> fps;
  std::int32_t duration_frames = 0;
  std::optional<std::string> timecode_in;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> copied_at;
  std::optional<std::string> verified_at;
};

inline constexpr auto fields_of(std::type_identity<IngestClip>) {
  using R = IngestClip;
  return base::fields<R>("IngestClip",
      base::field("id", &R::id),
      base::field("session_id", &R::session_id),
      base::field("clip_id", &R::clip_id),
      base::field("clip_name", &R::clip_name),
      base::field("file_path", &R::file_path),
      base::field("dest_path", &R::dest_path),
      base::field("file_size_bytes", &R::file_size_bytes),
      base::field("codec", &R::codec),
      base::field("resolution", &R::resolution),
      base::field("fps", &R::fps),
      base::field("duration_frames", &R::duration_frames),
      base::field("timecode_in", &R::timecode_in),
      base::field("status", &R::status),
      base::field("error_message", &R::error_message),
      base::field("copied_at", &R::copied_at),
      base::field("verified_at", &R::verified_at));
}
inline constexpr std::string_view db_table(std::type_identity<IngestClip>) { return "ingest_clips"; }

struct ClipChecksum {
  std::string id;
  std::string ingest_clip_id;
  std::string algorithm;
  std::string source_hash;
  std::optional<std::string> dest_hash;
  bool verified = false;
  std::optional<std::string> verified_at;
  bool mismatch = false;
};

inline constexpr auto fields_of(std::type_identity<ClipChecksum>) {
  using R = ClipChecksum;
  return base::fields<R>("ClipChecksum",
      base::field("id", &R::id),
      base::field("ingest_clip_id", &R::ingest_clip_id),
      base::field("algorithm", &R::algorithm),
      base::field("source_hash", &R::source_hash),
      base::field("dest_hash", &R::dest_hash),
      base::field("verified", &R::verified),
      base::field("verified_at", &R::verified_at),
      base::field("mismatch", &R::mismatch));
}
inline constexpr std::string_view db_table(std::type_identity<ClipChecksum>) { return "clip_checksums"; }

// What the offload job knows of the card besides the request.
struct IngestCardInfo {
  std::string card_id;
  std::string card_name;
  std::string card_format;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_serial;
  std::vector<model::ClipInfo> clips;
};

// Session words: "completed", "failed" and "cancelled". Clip words: "verified" (every
// copy read back, or found identical), "copied" (in place but not read back) and "failed".
inline constexpr std::string_view kSessionCompleted = "completed";
inline constexpr std::string_view kSessionFailed = "failed";
inline constexpr std::string_view kSessionCancelled = "cancelled";

// Records a finished run in one transaction and answers the session id. The caller holds
// the Database lock. When the transaction fails, a bare "failed" session row is still
// attempted so that an older clean session of the card does not stay the newest word.
Result<std::string> record_ingest_session(db::Connection& conn, const OffloadRequest& request,
                                          const OffloadResult& result, const IngestCardInfo& card,
                                          std::string_view started_at);
// The same for a run that ended early with `why` (the `partial` result of run_offload):
// the session is "cancelled" or "failed" with whatever was copied up to then.
Result<std::string> record_ended_ingest_session(db::Connection& conn, const OffloadRequest& request,
                                                const OffloadResult& partial, const IngestCardInfo& card,
                                                std::string_view started_at, const AppError& why);

// What the card's newest session says, for the eject guard.
struct LatestOffload {
  std::string status;
  std::int64_t errors = 0;
  std::int64_t warnings = 0;       // destinations without an ASC MHL generation or their card's folder
  bool unverified_clips = false;   // some clip not verified
  bool copied_clips = false;       // some clip in place but not read back (verify was off)
  std::string notes;               // why a folder was passed over, one line per destination
  bool clean() const { return status == kSessionCompleted && errors == 0 && warnings == 0 && !unverified_clips; }
};
// None when the card has no session or the query fails.
std::optional<LatestOffload> latest_offload(db::Connection& conn, std::string_view card_id);

// Whether the card's newest session was clean: "completed", no error, no destination left
// without its ASC MHL generation, and every clip verified. None when the card has no
// session or the query fails.
std::optional<bool> latest_offload_status(db::Connection& conn, std::string_view card_id);

ojson ingest_session_to_value(const IngestSession& s);
ojson ingest_clip_to_value(const IngestClip& c);
ojson clip_checksum_to_value(const ClipChecksum& c);
std::string serialize_ingest_session(const IngestSession& s);
std::string serialize_ingest_clip(const IngestClip& c);
std::string serialize_clip_checksum(const ClipChecksum& c);
ojson checksum_records_to_json(const std::vector<ClipChecksum>& checksums);

}  // namespace holvex::offload
