#pragma once
// Generating a session's report: rendered from the built-in or a stored template, written
// to reports/<session id>/<report id>.html (and .pdf beside it by wkhtmltopdf), recorded
// in `reports`; and the copies an offload leaves in each good destination's "_Holvex".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadlines.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/fs.hpp"
#include "db/record.hpp"
#include "base/json.hpp"
#include "db/database.hpp"
#include "report/engine.hpp"
#include "report/queries.hpp"

namespace holvex::report {

struct Report {
  std::string id;
  std::string session_id;
  std::optional<std::string> template_id;
  std::string format;
  std::string generated_at;
  std::string file_path;
  std::int64_t file_size_bytes = 0;
  bool cloud_synced = false;
  std::optional<std::string> cloud_url;
};

inline constexpr auto fields_of(std::type_identity<Report>) {
  using R = Report;
  return base::fields<R>("Report",
      base::field("id", &R::id),
      base::field("session_id", &R::session_id),
      base::field("template_id", &R::template_id),
      base::field("format", &R::format),
      base::field("generated_at", &R::generated_at),
      base::field("file_path", &R::file_path),
      base::field("file_size_bytes", &R::file_size_bytes),
      base::field("cloud_synced", &R::cloud_synced),
      base::field("cloud_url", &R::cloud_url));
}
inline constexpr std::string_view db_table(std::type_identity<Report>) { return "reports"; }

ojson to_json(const Report& r);
std::string serialize_report(const Report& r);
// One row of report_select().
Result<Report> report_from_row(const db::Row& r);
inline const std::string& report_select() {
  static const std::string sql = db::select_sql<Report>();
  return sql;
}

// An ingest session with what hangs off it: its clips, their checksums and QC rows, its reports.
struct SessionDetail {
  offload::IngestSession session;
  std::vector<offload::IngestClip> clips;
  std::vector<offload::ClipChecksum> checksums;
  std::vector<qc::QcResultRow> qc_results;
  std::vector<Report> reports;
};
inline constexpr auto fields_of(std::type_identity<SessionDetail>) {
  using R = SessionDetail;
  return base::fields<R>("SessionDetail", base::field("session", &R::session), base::field("clips", &R::clips),
                         base::field("checksums", &R::checksums), base::field("qc_results", &R::qc_results),
                         base::field("reports", &R::reports));
}

// The template context: report, session, clips, summary, generated_at, app_version, branding.
// Each clip entry also has `qc_findings` (its QC run's checks that did not pass: check_id,
// check_name, severity, message), and the summary `total_duration_secs` (the clips of a known
// rate; null when none has one). Flat lists for tables cut into pages: `findings` (each copy
// error, kind "copy", and QC finding, kind "qc", with its clip_name) and `checksum_rows`
// (each checksum with its clip_name).
json report_context(const SessionReportData& data);
Result<std::string> render_report_html(const TemplateSet& templates, const std::string& name,
                                       const SessionReportData& data);
// wkhtmltopdf, A4 with 15 mm margins, ended at `time_limit` or when `stop` is raised.
Result<void> convert_html_to_pdf(const std::filesystem::path& html, const std::filesystem::path& pdf,
                                 std::chrono::milliseconds time_limit = base::deadlines::kReportPdf,
                                 const std::atomic<bool>* stop = nullptr);

// The journal's name of a report file's write (its target and its temporary file): entered
// before the temporary file is made, closed once it has its name, so that a start after a
// cut removes what the write left.
inline constexpr std::string_view kReportWriteJournalOp = "report_write";
// The folder of each good destination that gets the offload's report.
inline constexpr const char* kReportFolderName = "_Holvex";
// A rendered report larger than this is a template that went wrong, not a report.
inline constexpr std::size_t kMaxReportFileBytes = std::size_t{4} << 30;

// Writes the session's report (reports/<session id>/<report id>.html, and the PDF beside it
// for "pdf") but not its row. The page is rendered straight into its file, the session's
// clips read a page at a time with the Database locked for each page only, and the engine
// locked only while its templates and branding are copied: a report of any size holds
// neither lock for long and never holds its whole text. `stop` ends it (wkhtmltopdf too).
Result<Report> write_session_report(ReportEngine& engine, db::Database& database, const std::string& session_id,
                                    const std::string& format, const std::optional<std::string>& template_id,
                                    const std::atomic<bool>* stop = nullptr);
// The row of a written report.
Result<void> insert_report_row(db::Connection& c, const Report& r);

// The same with the row, for a caller that holds the Database lock and then the engine's.
Result<Report> render_session_report(const ReportEngineData& engine, db::Connection& c, const std::string& session_id,
                                     const std::string& format, const std::optional<std::string>& template_id);

// The HTML beside a PDF report: "x.pdf" -> "x.html"; other paths unchanged.
std::string report_html_path(const std::string& file_path);

// The automatic report of an offload: written once as HTML, then copied into "_Holvex" under
// each root as "<%Y%m%d_%H%M%S>_<card>_report.html" (the next free "_N" when that name is
// taken), each copy made through a temporary file of ours and journaled. `problems` says, one
// sentence each, what could not be written: no report at all, or a root whose "_Holvex" is
// no folder of its own (a link, a file), could not be written, or was left when `cancel` ended
// the wait for its copy.
struct OffloadReportCopies {
  std::vector<std::string> written;
  std::vector<std::string> problems;
  std::vector<base::ReplacedEntry> replaced;  // what stood at a report's temporary name and went
};
OffloadReportCopies write_offload_reports(ReportEngine& engine, db::Database& db, const std::string& session_id,
                                          const std::string& card_name,
                                          const std::vector<std::filesystem::path>& good_roots,
                                          const std::atomic<bool>* cancel = nullptr);

}  // namespace holvex::report
