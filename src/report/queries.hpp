#pragma once
// Reading ingest sessions for the reports view and the reports: the session list with its
// filter, and one session whole (clips, checksums, the latest QC row of each clip, totals).
// Everything here only reads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "db/database.hpp"
#include "offload/session.hpp"
#include "qc/records.hpp"

namespace holvex::report {

struct SessionFilter {
  std::optional<std::string> status;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> search_query;
};

// The filter from the value the bridge's reader has checked (the four keys, each a text or null).
SessionFilter session_filter_from_json(const json& v);

struct SessionQuery {
  std::string sql;
  std::vector<std::string> params;  // bound as texts to ?1, ?2, …
};
// The list statement for a filter: conditions in the order status, dates, search.
SessionQuery session_list_query(const std::optional<SessionFilter>& filter);

// Newest started_at first; the caller holds the Database lock.
Result<std::vector<offload::IngestSession>> query_ingest_sessions(db::Connection& c,
                                                                  const std::optional<SessionFilter>& filter);

// One row of db::select_sql<T>() of each record.
Result<offload::IngestSession> ingest_session_from_row(const db::Row& r);
Result<offload::IngestClip> ingest_clip_from_row(const db::Row& r);
Result<offload::ClipChecksum> clip_checksum_from_row(const db::Row& r);
Result<qc::QcResultRow> qc_result_from_row(const db::Row& r);

struct ReportBranding {
  std::optional<std::string> company_name;
  std::optional<std::string> logo_data_url;
};
inline constexpr auto fields_of(std::type_identity<ReportBranding>) {
  using R = ReportBranding;
  return base::fields<R>("ReportBranding", base::field("company_name", &R::company_name),
                         base::field("logo_data_url", &R::logo_data_url));
}
ojson to_json(const ReportBranding& b);

struct ReportClipEntry {
  offload::IngestClip clip;
  std::vector<offload::ClipChecksum> checksums;
  std::optional<qc::QcResultRow> qc_result;
};

struct ReportSummary {
  // The camera clips among the session's files, and all its files (clips, sidecars, the
  // card's own files).
  std::uint64_t total_clips = 0;
  std::uint64_t total_files = 0;
  std::int64_t total_size_bytes = 0;
  std::string total_size_human;
  std::int64_t total_duration_frames = 0;
  std::uint64_t clips_verified = 0;
  std::uint64_t clips_with_errors = 0;
  std::uint64_t qc_pass = 0;
  std::uint64_t qc_warn = 0;
  std::uint64_t qc_fail = 0;
  std::string overall_status = "pass";
};

struct SessionReportData {
  offload::IngestSession session;
  std::vector<ReportClipEntry> clips;
  ReportSummary summary;
  std::string generated_at;
  std::string app_version;
  ReportBranding branding;  // empty here; generation fills it
};

// 1023 B, 1.00 KB, 1024.00 KB, 1.00 MB …
std::string human_size(std::int64_t bytes);

// The session, its clips by clip_name, their checksums and latest QC rows, and the totals.
// The caller holds the Database lock for the whole read.
Result<SessionReportData> load_session_report_data(db::Connection& c, const std::string& session_id);

// The parts of that read, for a reader that holds one page of clips at a time: the session's
// row; one clip's entry (its checksums and the card's latest QC row of the clip); and the
// totals, counted clip by clip and then finished.
Result<offload::IngestSession> load_report_session(db::Connection& c, const std::string& session_id);
Result<ReportClipEntry> load_report_clip_entry(db::Connection& c, const std::string& card_id, offload::IngestClip clip);
void count_in_summary(ReportSummary& sum, const ReportClipEntry& e);
void finish_summary(ReportSummary& sum);

ojson to_json(const ReportClipEntry& e);
ojson to_json(const ReportSummary& s);

}  // namespace holvex::report
