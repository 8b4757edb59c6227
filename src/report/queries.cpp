/*
 * Builds and runs the SQL that reads stored ingest sessions, either as a filtered list or as one
 * session with what its report shows. The list path turns a filter into statement text with
 * numbered placeholders, runs it and converts the rows. The report path reads the session row
 * first, because its card_id selects the QC rows, then the clips, and for each clip its checksums
 * and newest QC row. Totals are gathered clip by clip and closed by a finishing call, so a reader
 * working in pages can use the same steps. An error ends the read without a partial result.
 */
#include "report/queries.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/version.hpp"
#include "db/record.hpp"
#include "qc/values.hpp"

namespace holvex::report {

namespace {

// The text is put together on the first call and kept; callers add their WHERE and ORDER BY to a
// copy.
const std::string& session_select() {
  static const std::string sql = db::select_sql<offload::IngestSession>();
  return sql;
}
}  // namespace

// Anything but an object gives an empty filter, which session_list_query turns into the unfiltered
// list.
SessionFilter session_filter_from_json(const json& v) {
  SessionFilter f;
  if (!v.is_object()) return f;
  f.status = qc::text_member(v, "status");
  f.date_from = qc::text_member(v, "date_from");
  f.date_to = qc::text_member(v, "date_to");
  f.search_query = qc::text_member(v, "search_query");
  return f;
}

// A condition takes its placeholder number from the parameters pushed so far, so it must be
// formatted before its own value is pushed. A status and a search text give "status = ?1 AND
// (card_name LIKE ?2 OR operator_name LIKE ?3 OR notes LIKE ?4)" with four parameters.
SessionQuery session_list_query(const std::optional<SessionFilter>& filter) {
  SessionQuery q{session_select(), {}};
  std::vector<std::string> conditions;
  if (filter) {
    auto next = [&] { return q.params.size() + 1; };
    if (filter->status) {
      conditions.push_back(fmt::format("status = ?{}", next()));
      q.params.push_back(*filter->status);
    }
    // Both date bounds are inclusive, and either can be given alone.
    if (filter->date_from) {
      conditions.push_back(fmt::format("started_at >= ?{}", next()));
      q.params.push_back(*filter->date_from);
    }
    if (filter->date_to) {
      conditions.push_back(fmt::format("started_at <= ?{}", next()));
      q.params.push_back(*filter->date_to);
    }
    if (filter->search_query) {
      const auto n = next();
      conditions.push_back(
          fmt::format("(card_name LIKE ?{} OR operator_name LIKE ?{} OR notes LIKE ?{})", n, n + 1, n + 2));
      const std::string pattern = "%" + *filter->search_query + "%";
      // The pattern goes in three times because each of the three columns has a placeholder of its
      // own.
      q.params.insert(q.params.end(), 3, pattern);
    }
  }
  // Without conditions there must be no WHERE, or the statement would not parse.
  if (!conditions.empty()) q.sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  q.sql += " ORDER BY started_at DESC";
  return q;
}

Result<std::vector<offload::IngestSession>> query_ingest_sessions(db::Connection& c,
                                                                  const std::optional<SessionFilter>& filter) {
  const SessionQuery q = session_list_query(filter);
  const std::vector<db::Param> params(q.params.begin(), q.params.end());
  HOLVEX_TRY(auto rows, c.query(q.sql, params));
  std::vector<offload::IngestSession> out;
  out.reserve(rows.size());
  // One row that cannot be read fails the whole list instead of being left out.
  for (const auto& row : rows) {
    HOLVEX_TRY(auto s, ingest_session_from_row(row));
    out.push_back(std::move(s));
  }
  return out;
}

Result<offload::IngestSession> ingest_session_from_row(const db::Row& r) {
  return db::read_row<offload::IngestSession>(r);
}
Result<offload::IngestClip> ingest_clip_from_row(const db::Row& r) { return db::read_row<offload::IngestClip>(r); }
Result<offload::ClipChecksum> clip_checksum_from_row(const db::Row& r) {
  return db::read_row<offload::ClipChecksum>(r);
}
Result<qc::QcResultRow> qc_result_from_row(const db::Row& r) { return db::read_row<qc::QcResultRow>(r); }

ojson to_json(const ReportBranding& b) { return base::write_fields(b); }

// limit is the first size too large for the current unit, and scale converts bytes to that unit;
// both move on together. 1536 is below 1048576, so it gives 1536 / 1024 = "1.50 KB". After three
// rounds scale stands at 1 / 1024^4, so whatever is left is shown in TB, however large.
std::string human_size(std::int64_t bytes) {
  const auto n = static_cast<std::uint64_t>(bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  if (n < 1024) return fmt::format("{} B", n);
  std::uint64_t limit = 1024ull * 1024;
  double scale = 1.0 / 1024;
  for (int i = 0; i < 3; ++i, limit *= 1024, scale /= 1024)
    if (n < limit) return fmt::format("{:.2f} {}", static_cast<double>(n) * scale, kUnits[i]);
  return fmt::format("{:.2f} {}", static_cast<double>(n) * scale, kUnits[3]);
}

Result<offload::IngestSession> load_report_session(db::Connection& c, const std::string& session_id) {
  auto row = c.query_one(session_select() + " WHERE id = ?1", {session_id});
  if (!row) return fail(AppError::Report("Session not found: {}", row.error().detail()));
  auto s = ingest_session_from_row(*row);
  if (!s) return fail(AppError::Report("Session not found: {}", s.error().detail()));
  return std::move(*s);
}

Result<ReportClipEntry> load_report_clip_entry(db::Connection& c, const std::string& card_id, offload::IngestClip clip) {
  ReportClipEntry e;
  static const std::string checksums = db::select_sql<offload::ClipChecksum>() + " WHERE ingest_clip_id = ?1";
  HOLVEX_TRY(auto cs_rows, c.query_cached(checksums, {clip.id}));
  for (const auto& row : cs_rows) {
    HOLVEX_TRY(auto cs, clip_checksum_from_row(row));
    e.checksums.push_back(std::move(cs));
  }
  // Sorting by completed_at downwards and taking one row picks the newest QC run of this card and
  // clip. A clip without a run is no error: qc_result stays empty.
  static const std::string latest_qc =
      db::select_sql<qc::QcResultRow>() + " WHERE card_id = ?1 AND clip_id = ?2 ORDER BY completed_at DESC LIMIT 1";
  auto qc_row = c.query_opt_cached(latest_qc, {card_id, clip.clip_id});
  if (!qc_row) return fail(AppError::Report("QC query failed: {}", qc_row.error().detail()));
  if (*qc_row) {
    auto q = qc_result_from_row(**qc_row);
    if (!q) return fail(AppError::Report("QC query failed: {}", q.error().detail()));
    e.qc_result = std::move(*q);
  }
  // The clip is moved last because both queries above still need its ids.
  e.clip = std::move(clip);
  return e;
}

// Verified and failed clips are counted independently, so one clip may raise both totals. A QC
// status other than the three named ones is counted nowhere.
void count_in_summary(ReportSummary& sum, const ReportClipEntry& e) {
  // A file that is no clip's main file keeps its own path as its clip id.
  if (e.clip.clip_id != e.clip.clip_name) ++sum.total_clips;
  ++sum.total_files;
  sum.total_size_bytes += e.clip.file_size_bytes;
  sum.total_duration_frames += e.clip.duration_frames;
  if (e.clip.verified_at) ++sum.clips_verified;
  if (e.clip.error_message) ++sum.clips_with_errors;
  if (e.qc_result) {
    const std::string& status = e.qc_result->overall_status;
    if (status == "pass") ++sum.qc_pass;
    else if (status == "warn") ++sum.qc_warn;
    else if (status == "fail") ++sum.qc_fail;
  }
}

// Call this after the last count_in_summary, since it derives its texts from the finished totals.
// A copy error or a QC failure outranks a warning: no errors, no failures and two warnings give
// "warn", and a session without clips gives "pass".
void finish_summary(ReportSummary& sum) {
  sum.total_size_human = human_size(sum.total_size_bytes);
  sum.overall_status = sum.clips_with_errors > 0 || sum.qc_fail > 0 ? "fail" : sum.qc_warn > 0 ? "warn" : "pass";
}

Result<SessionReportData> load_session_report_data(db::Connection& c, const std::string& session_id) {
  SessionReportData d;
  HOLVEX_TRY(d.session, load_report_session(c, session_id));
  HOLVEX_TRY(auto clip_rows,
             c.query(db::select_sql<offload::IngestClip>() + " WHERE session_id = ?1 ORDER BY clip_name",
                     {session_id}));
  for (const auto& row : clip_rows) {
    HOLVEX_TRY(auto clip, ingest_clip_from_row(row));
    HOLVEX_TRY(auto e, load_report_clip_entry(c, d.session.card_id, std::move(clip)));
    count_in_summary(d.summary, e);
    d.clips.push_back(std::move(e));
  }
  finish_summary(d.summary);
  d.generated_at = base::format_utc_rfc3339(base::Clock::now());
  d.app_version = base::kVersion;
  return d;
}

ojson to_json(const ReportClipEntry& e) {
  return ojson{{"clip", offload::ingest_clip_to_value(e.clip)},
               {"checksums", offload::checksum_records_to_json(e.checksums)},
               {"qc_result", e.qc_result ? qc::to_json(*e.qc_result) : ojson(nullptr)}};
}

ojson to_json(const ReportSummary& s) {
  return ojson{{"total_clips", s.total_clips},
               {"total_files", s.total_files},
               {"total_size_bytes", s.total_size_bytes},
               {"total_size_human", s.total_size_human},
               {"total_duration_frames", s.total_duration_frames},
               {"clips_verified", s.clips_verified},
               {"clips_with_errors", s.clips_with_errors},
               {"qc_pass", s.qc_pass},
               {"qc_warn", s.qc_warn},
               {"qc_fail", s.qc_fail},
               {"overall_status", s.overall_status}};
}

}  // namespace holvex::report
