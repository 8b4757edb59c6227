/*
 * Stores the outcome of an offload as one session row, one clip row per file result and one or
 * more checksum rows per clip, and reads the newest session of a card back. Both public recorders
 * only pick a status word and hand over to a shared routine, which matches the copied files to the
 * card's clips, builds the session values and inserts everything in one transaction. If that
 * fails, it tries to leave a lone session row that cannot read as clean. The query side depends on
 * the same status words and counts that the insert side writes, so the two must change together.
 */
#include "offload/session.hpp"

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "model/listing.hpp"

namespace holvex::offload {

namespace fs = std::filesystem;

namespace {

// The placeholder order is the order of the list session_params returns. It serves both the full
// transaction and the bare row written after a failed one.
constexpr std::string_view kInsertSession =
    "INSERT INTO ingest_sessions (id, card_id, card_name, card_format, camera_model, camera_serial, operator_name, "
    "started_at, completed_at, status, source_path, dest_path, total_bytes, total_clips, error_count, "
    "warning_count, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
// Bound from the brace list in insert_rows, position by position; a column added here needs its
// value at the same place there.
constexpr std::string_view kInsertClip =
    "INSERT INTO ingest_clips (id, session_id, clip_id, clip_name, file_path, dest_path, file_size_bytes, codec, "
    "resolution, fps, duration_frames, timecode_in, status, error_message, copied_at, verified_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
constexpr std::string_view kInsertChecksum =
    "INSERT INTO clip_checksums (id, ingest_clip_id, algorithm, source_hash, dest_hash, verified, verified_at, "
    "mismatch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// For a file that ended without any hash, so that its clip row still has a checksum row. The row
// counts as neither verified nor mismatched.
constexpr std::string_view kInsertPlaceholderChecksum =
    "INSERT INTO clip_checksums (id, ingest_clip_id, algorithm, source_hash, verified, mismatch) "
    "VALUES (?1, ?2, 'xxh128', '', 0, 0)";

// Answers none for an empty range, which lets a clip without any placed copy store no destination
// at all. The session row turns that none into empty text instead.
template <class Range>
std::optional<std::string> join_lines(const Range& items) {
  std::string out;
  // A flag rather than a test of `out`, since an empty first item must still be followed by its
  // line break.
  bool any = false;
  for (const auto& s : items) {
    if (any) out += '\n';
    out += s;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Builds the values for kInsertSession in column order, with `t` as the completion time. The
// record step calls it a second time with another status when the full insert failed.
std::vector<db::Param> session_params(const std::string& id, const OffloadRequest& req, const OffloadResult& res,
                                      const IngestCardInfo& card, std::string_view started_at, const std::string& t,
                                      std::string_view status, std::int32_t clip_count) {
  std::vector<std::string> roots;
  for (const auto& d : res.destinations) roots.push_back(d.root);
  std::int64_t warnings = 0;
  std::vector<std::string> notes;
  for (const auto& d : res.destinations) {
    // A destination with both an error and a passed-over folder counts once. With three
    // destinations, one with an error, one with both and one with neither, the count is 2 and the
    // notes hold one line.
    if (d.error || d.passed_over) ++warnings;
    if (d.passed_over) notes.push_back(passed_over_text(d));
  }
  return {id,
          card.card_id,
          card.card_name,
          card.card_format,
          card.camera_model,
          card.camera_serial,
          req.operator_name.value_or(""),
          std::string(started_at),
          t,
          std::string(status),
          req.source_root.value_or(""),
          join_lines(roots).value_or(""),
          static_cast<std::int64_t>(res.total_bytes),
          clip_count,
          static_cast<std::int32_t>(res.failed_file_count),
          static_cast<std::int32_t>(warnings),
          join_lines(notes).value_or("")};
}

// Clips keyed by their main file's path below the card root.
std::unordered_map<std::string, const model::ClipInfo*> clips_by_relative_path(const IngestCardInfo& card,
                                                                               const std::string& source_path) {
  // The map points into card.clips, so the card must outlive it and its clips must not change
  // meanwhile. Without a source path it is empty, and each file is then recorded as a plain file.
  std::unordered_map<std::string, const model::ClipInfo*> out;
  if (source_path.empty()) return out;
  std::vector<fs::path> base;
  // Empty and "." components are dropped so that "/card/" and "/card/." compare equal to "/card".
  for (const auto& c : fs::path(source_path))
    if (!c.empty() && c != ".") base.push_back(c);
  for (const auto& clip : card.clips) {
    std::vector<fs::path> parts;
    for (const auto& c : fs::path(clip.file_path))
      if (!c.empty() && c != ".") parts.push_back(c);
    // Compared by component, not by text, so a clip below "/cards/A10" is not taken for one below
    // "/cards/A1". A clip path equal to the root has nothing left below it and is skipped too.
    // With the root "/card", the clip "/card/DCIM/a.mov" leaves "DCIM/a.mov".
    if (parts.size() <= base.size() || !std::equal(base.begin(), base.end(), parts.begin())) continue;
    fs::path rest;
    for (std::size_t i = base.size(); i < parts.size(); ++i) rest /= parts[i];
    auto rel = model::relative_path_string(rest);
    if (!rel) continue;
    // This key must have the same form as FileCopyResult::rel, because both lookups compare the
    // two as plain text. Of two clips with one path, the later one wins.
    out[*rel] = &clip;
  }
  return out;
}

// The camera clips among the files copied: a clip is the media the card's reader found, so its
// sidecars and the card's own files are files, not clips.
std::int32_t clips_copied(const OffloadResult& res,
                          const std::unordered_map<std::string, const model::ClipInfo*>& clips) {
  // A set, so files that lead to the same clip id count as one clip.
  std::unordered_set<std::string> ids;
  for (const auto& f : res.file_results)
    if (auto it = clips.find(f.rel); it != clips.end()) ids.insert(it->second->id);
  return static_cast<std::int32_t>(ids.size());
}

// Runs a prepared insert once. The reset comes first because the same statement was already
// stepped for the previous row, and a step that yields a row is treated as an error.
Result<void> insert(db::Statement& st, const std::vector<db::Param>& params) {
  HOLVEX_TRY_VOID(st.reset());
  HOLVEX_TRY_VOID(st.bind_all(params));
  HOLVEX_TRY(bool row, st.step());
  if (row) return fail(AppError::Database("insert returned rows"));
  return {};
}

// Must run inside a transaction: the first failing insert returns at once and leaves the earlier
// rows to be rolled back. `session_id` must be the id already held in `session`, as the clip rows
// refer to it.
Result<void> insert_rows(db::Connection& conn, const std::string& session_id, const std::vector<db::Param>& session,
                         const OffloadResult& res,
                         const std::unordered_map<std::string, const model::ClipInfo*>& clips, const std::string& t) {
  HOLVEX_TRY(auto st_session, conn.prepare(kInsertSession));
  HOLVEX_TRY(auto st_clip, conn.prepare(kInsertClip));
  HOLVEX_TRY(auto st_sum, conn.prepare(kInsertChecksum));
  HOLVEX_TRY(auto st_placeholder, conn.prepare(kInsertPlaceholderChecksum));
  HOLVEX_TRY_VOID(insert(st_session, session));

  for (const auto& f : res.file_results) {
    // Stays null for a file that is not a clip's main file. Its row then uses the relative path as
    // clip id, a duration of 0 and no codec, resolution, rate or timecode.
    const model::ClipInfo* clip = nullptr;
    if (auto it = clips.find(f.rel); it != clips.end()) clip = it->second;

    // One failed destination fails the whole file, even when the other copies are good.
    const bool failed =
        f.error || std::ranges::any_of(f.destinations, [](const auto& o) { return o.status == CopyStatus::Failed; });
    // A resumed copy counts as verified even if its own flag is not set.
    const bool fully_verified =
        !failed && std::ranges::all_of(f.destinations, [](const auto& o) {
          return o.verified || o.status == CopyStatus::Resumed;
        });
    // With two destinations, verified plus resumed gives "verified", verified plus merely copied
    // gives "copied", and verified plus failed gives "failed".
    const std::string_view status = failed ? "failed" : fully_verified ? "verified" : "copied";

    // Copies that did land are listed even when the file as a whole is "failed".
    std::vector<std::string> placed;
    for (const auto& o : f.destinations)
      if (o.status != CopyStatus::Failed) placed.push_back(o.dest_path);
    std::vector<std::string> errors;
    if (f.error) errors.push_back(*f.error);
    for (const auto& o : f.destinations)
      if (o.error) errors.push_back(fmt::format("{}: {}", o.dest_root, *o.error));
    std::optional<std::string> error_message;
    if (!errors.empty()) error_message = fmt::format("{}", fmt::join(errors, "; "));

    std::optional<std::string> resolution, timecode;
    if (clip && clip->resolution) resolution = fmt::format("{}x{}", clip->resolution->first, clip->resolution->second);
    if (clip && clip->timecode_in) {
      const auto& tc = *clip->timecode_in;
      timecode = fmt::format("{:02}:{:02}:{:02}:{:02}", tc.hours, tc.minutes, tc.seconds, tc.frames);
    }
    // Both times are the moment of recording, shared by all rows of the session, not the moment
    // each file was copied or read back.
    const std::optional<std::string> t_copied = failed ? std::nullopt : std::optional(t);
    const std::optional<std::string> t_verified = fully_verified ? std::optional(t) : std::nullopt;

    const std::string clip_row_id = base::uuid_v4();
    HOLVEX_TRY_VOID(insert(st_clip, {clip_row_id, session_id, clip ? clip->id : f.rel, f.rel, f.source,
                                     join_lines(placed), static_cast<std::int64_t>(f.size),
                                     clip ? clip->codec : std::nullopt, resolution,
                                     clip ? db::Param(clip->fps) : db::Param(nullptr),
                                     clip ? static_cast<std::int64_t>(clip->duration_frames) : std::int64_t{0},
                                     timecode, std::string(status), error_message, t_copied, t_verified}));

    // A mismatch is recognised by the wording of the destination's error, so the copy step's
    // message must keep the phrase "does not match". The flag belongs to the file and is repeated
    // on each of its hash rows.
    const bool mismatch = std::ranges::any_of(f.destinations, [](const auto& o) {
      return o.error && o.error->find("does not match") != std::string::npos;
    });
    if (f.hashes.empty()) {
      HOLVEX_TRY_VOID(insert(st_placeholder, {base::uuid_v4(), clip_row_id}));
      continue;
    }
    // The destination hash is the source hash again, written only when every copy is verified;
    // otherwise it stays unset.
    for (const auto& h : f.hashes) {
      HOLVEX_TRY_VOID(
          insert(st_sum, {base::uuid_v4(), clip_row_id, std::string(base::hash_algorithm_name(h.algorithm)), h.hex,
                          fully_verified ? std::optional(h.hex) : std::nullopt, fully_verified, t_verified, mismatch}));
    }
  }
  return {};
}

// The id and the time are made once, so the session, its clip rows and a possible bare row all
// agree on them.
Result<std::string> record(db::Connection& conn, const OffloadRequest& req, const OffloadResult& res,
                           const IngestCardInfo& card, std::string_view started_at, std::string_view status) {
  const std::string id = base::uuid_v4();
  const std::string t = base::now_utc_rfc3339();
  const auto clips = clips_by_relative_path(card, req.source_root.value_or(""));
  const std::int32_t clip_count = clips_copied(res, clips);
  const auto session = session_params(id, req, res, card, started_at, t, status, clip_count);
  auto done = conn.transaction([&](db::Connection& c) -> Result<void> {
    return insert_rows(c, id, session, res, clips, t);
  });
  // The id is returned only when all the rows were stored.
  if (done) return id;
  // The rows could not be stored; a bare session row still keeps the card from looking
  // clean on the strength of an older session.
  auto bare = session_params(id, req, res, card, started_at, t, status == kSessionCompleted ? kSessionFailed : status,
                             clip_count);
  // Best effort: the failure is answered below either way.
  (void)conn.execute(kInsertSession, bare);
  // The caller gets the first error even if the bare row went in, and so never learns that row's
  // id.
  return fail(done.error());
}

}  // namespace

// Only all_ok decides the word. Warnings are stored as a count, which LatestOffload::clean() tests
// separately.
Result<std::string> record_ingest_session(db::Connection& conn, const OffloadRequest& request,
                                          const OffloadResult& result, const IngestCardInfo& card,
                                          std::string_view started_at) {
  return record(conn, request, result, card, started_at, result.all_ok ? kSessionCompleted : kSessionFailed);
}

// `why` only chooses between the two words; its text is not stored.
Result<std::string> record_ended_ingest_session(db::Connection& conn, const OffloadRequest& request,
                                                const OffloadResult& partial, const IngestCardInfo& card,
                                                std::string_view started_at, const AppError& why) {
  return record(conn, request, partial, card, started_at, why.is_cancelled() ? kSessionCancelled : kSessionFailed);
}

// Only the newest session counts, so a failed run hides an older clean one. Sessions with the same
// start are ordered by rowid, the later insert first. The first EXISTS also finds failed clips,
// the second only those copied but not read back. A bare session has no clip rows, so both are 0
// and its status alone keeps it from being clean.
std::optional<LatestOffload> latest_offload(db::Connection& conn, std::string_view card_id) {
  auto row = conn.query_opt(
      "SELECT s.status, s.error_count, s.warning_count, EXISTS (SELECT 1 FROM ingest_clips c WHERE c.session_id = "
      "s.id AND c.status <> 'verified'), EXISTS (SELECT 1 FROM ingest_clips c WHERE c.session_id = s.id AND "
      "c.status = 'copied'), s.notes FROM ingest_sessions s WHERE s.card_id = ?1 ORDER BY s.started_at DESC, s.rowid DESC "
      "LIMIT 1",
      {card_id});
  // The first test catches a failed query, the second a card without a session.
  if (!row || !*row) return std::nullopt;
  auto status = (*row)->strict_opt_text(0);
  auto errors = (*row)->strict_i64(1);
  auto warnings = (*row)->strict_i64(2);
  auto unverified = (*row)->strict_i64(3);
  auto copied = (*row)->strict_i64(4);
  auto notes = (*row)->strict_opt_text(5);
  // A column that cannot be read, or a null status, gives no answer rather than a half-filled one.
  // Null notes are accepted and become empty text.
  if (!status || !*status || !errors || !warnings || !unverified || !copied || !notes) return std::nullopt;
  return LatestOffload{**status, *errors, *warnings, *unverified != 0, *copied != 0, notes->value_or("")};
}

// None and false differ: none means there is nothing to judge by, false means the newest session
// was not clean.
std::optional<bool> latest_offload_status(db::Connection& conn, std::string_view card_id) {
  auto latest = latest_offload(conn, card_id);
  if (!latest) return std::nullopt;
  return latest->clean();
}

ojson ingest_session_to_value(const IngestSession& s) { return base::write_fields(s); }
ojson ingest_clip_to_value(const IngestClip& c) { return base::write_fields(c); }
ojson clip_checksum_to_value(const ClipChecksum& c) { return base::write_fields(c); }

std::string serialize_ingest_session(const IngestSession& s) { return to_json_text(ingest_session_to_value(s)); }
std::string serialize_ingest_clip(const IngestClip& c) { return to_json_text(ingest_clip_to_value(c)); }
std::string serialize_clip_checksum(const ClipChecksum& c) { return to_json_text(clip_checksum_to_value(c)); }

// Starts as an array so that an empty list becomes [] and not null.
ojson checksum_records_to_json(const std::vector<ClipChecksum>& checksums) {
  ojson out = ojson::array();
  for (const auto& c : checksums) out.push_back(clip_checksum_to_value(c));
  return out;
}

}  // namespace holvex::offload
