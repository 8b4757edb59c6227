#include "report/generate.hpp"

#include <ctime>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/json_reader.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "mhl/file_io.hpp"
#include "offload/layout.hpp"
#include "platform/process.hpp"

namespace holvex::report {

namespace fs = std::filesystem;

namespace {

auto report_log() { return base::log::logger("holvex_lib::report"); }

constexpr int kMaxReportNameCandidates = 999;

std::string local_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm));
}

// The stored template's text under the lookup key, or nothing (a failed read included).
std::optional<std::string> stored_template(db::Connection& c, const std::string& key) {
  auto row = c.query_opt("SELECT template_html FROM report_templates WHERE id = ?1", {key});
  if (!row || !*row) return std::nullopt;
  auto text = (*row)->text(0);
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

ojson to_json(const Report& r) { return base::write_fields(r); }

std::string serialize_report(const Report& r) { return to_json_text(to_json(r)); }

Result<Report> report_from_row(const db::Row& row) { return db::read_row<Report>(row); }

std::string report_html_path(const std::string& file_path) {
  if (file_path.ends_with(".pdf")) return file_path.substr(0, file_path.size() - 4) + ".html";
  return file_path;
}

namespace {

// The checks of a clip's QC run that did not pass: check_id, check_name, severity, message.
json qc_findings(const std::optional<qc::QcResultRow>& row) {
  json out = json::array();
  if (!row) return out;
  // The stored checks of the run; a row that cannot be read shows no reasons, not a wrong one.
  auto parsed = base::parse_json_text(row->results_json, AppError::Kind::Report);
  if (!parsed || !parsed->value.is_array()) return out;
  for (const json& check : parsed->value) {
    if (!check.is_object()) continue;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = check.find(key);
      if (it == check.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto severity = text("severity");
    if (!severity || *severity == "pass") continue;
    out.push_back({{"check_id", text("check_id").value_or("")},
                   {"check_name", text("check_name").value_or(text("check_id").value_or(""))},
                   {"severity", *severity},
                   {"message", text("message").value_or("")}});
  }
  return out;
}

}  // namespace

json report_context(const SessionReportData& d) {
  json clips = json::array();
  json findings = json::array();
  json checksum_rows = json::array();
  std::optional<double> duration_secs;
  for (const auto& e : d.clips) {
    json entry = to_unordered(to_json(e));
    entry["qc_findings"] = qc_findings(e.qc_result);
    if (e.clip.error_message)
      findings.push_back({{"clip_name", e.clip.clip_name}, {"kind", "copy"}, {"check_name", "Copy"},
                          {"severity", "fail"}, {"message", *e.clip.error_message}});
    for (const json& f : entry["qc_findings"]) {
      json row = f;
      row["clip_name"] = e.clip.clip_name;
      row["kind"] = "qc";
      findings.push_back(std::move(row));
    }
    for (const json& cs : entry["checksums"]) {
      json row = cs;
      row["clip_name"] = e.clip.clip_name;
      checksum_rows.push_back(std::move(row));
    }
    clips.push_back(std::move(entry));
    if (e.clip.fps && *e.clip.fps > 0 && e.clip.duration_frames > 0)
      duration_secs = duration_secs.value_or(0) + e.clip.duration_frames / *e.clip.fps;
  }
  json ctx;
  ctx["findings"] = std::move(findings);
  ctx["checksum_rows"] = std::move(checksum_rows);
  ctx["session"] = to_unordered(offload::ingest_session_to_value(d.session));
  ctx["clips"] = std::move(clips);
  ctx["summary"] = to_unordered(to_json(d.summary));
  // Clips of any rate summed in seconds (the frame total mixes rates); null when no clip has
  // a known duration, which is not a duration of zero.
  ctx["summary"]["total_duration_secs"] = duration_secs ? json(*duration_secs) : json(nullptr);
  ctx["generated_at"] = d.generated_at;
  ctx["app_version"] = d.app_version;
  ctx["branding"] = to_unordered(to_json(d.branding));
  json whole = ctx;
  ctx["report"] = std::move(whole);
  return ctx;
}

Result<std::string> render_report_html(const TemplateSet& templates, const std::string& name,
                                       const SessionReportData& data) {
  return templates.render(name, report_context(data));
}

Result<void> convert_html_to_pdf(const fs::path& html, const fs::path& pdf, std::chrono::milliseconds time_limit,
                                 const std::atomic<bool>* stop) {
  if (pdf.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(pdf.parent_path(), ec);
    if (ec) return fail(AppError::Report("Failed to create output dir: {}", ec.message()));
  }
  platform::ProcessOptions options;
  options.time_limit = time_limit;
  options.stop = stop;
  auto run = platform::run_process(
      "wkhtmltopdf",
      {"--page-size", "A4", "--margin-top", "15mm", "--margin-bottom", "15mm", "--margin-left", "15mm",
       "--margin-right", "15mm", "--encoding", "UTF-8", "--quiet", base::path_to_utf8_lossy(html),
       base::path_to_utf8_lossy(pdf)},
      options);
  if (!run) {
    // The system's own words, without the process layer's "Failed to start wkhtmltopdf: ".
    std::string why = run.error().detail();
    if (const auto at = why.find(": "); why.starts_with("Failed to start ") && at != std::string::npos)
      why.erase(0, at + 2);
    return fail(
        AppError::Report("wkhtmltopdf not found or failed to execute: {}. Make sure wkhtmltopdf is installed.", why));
  }
  if (run->timed_out || run->stopped) {
    // A half-written PDF must not be taken for the report.
    std::error_code ec;
    fs::remove(pdf, ec);
    if (run->stopped) return fail(AppError::Report("wkhtmltopdf was stopped before the PDF was written"));
    return fail(AppError::Report("wkhtmltopdf was ended: {}",
                                 base::deadlines::expired("the report PDF deadline", time_limit)));
  }
  if (run->exit_code != 0) {
    // What it wrote before it failed is no report.
    std::error_code ec;
    fs::remove(pdf, ec);
    return fail(AppError::Report("wkhtmltopdf failed: {}", base::utf8_lossy(run->stderr_text)));
  }
  return {};
}

Result<RenderedReport> render_report_page(const ReportEngineData& engine, db::Connection& c,
                                          const std::string& session_id, const std::string& format,
                                          const std::optional<std::string>& template_id) {
  HOLVEX_TRY(SessionReportData data, load_session_report_data(c, session_id));
  data.branding = load_report_branding(engine);

  const std::string key = template_id.value_or("default_report.html");
  TemplateSet templates = engine.templates;
  std::string name = key;
  if (auto text = stored_template(c, key)) {
    if (auto added = templates.add_template("custom_report.html", *text); !added)
      return fail(AppError::Report("Invalid custom template: {}", added.error().detail()));
    name = "custom_report.html";
  }
  auto html = render_report_html(templates, name, data);
  if (!html) return fail(AppError::Report("Template render failed: {}", html.error().detail()));

  RenderedReport out;
  // Each report has files of its own: a later one never replaces what an earlier row names.
  out.report.id = base::uuid_v4();
  out.report.session_id = session_id;
  out.report.template_id = template_id;
  out.report.format = format;
  out.dir = engine.reports_dir / session_id;
  out.html = std::move(*html);
  return out;
}

Result<Report> write_report_files(const RenderedReport& rendered, const std::atomic<bool>* stop) {
  Report r = rendered.report;
  std::error_code ec;
  fs::create_directories(rendered.dir, ec);
  if (ec) return fail(AppError::Report("Failed to create session dir: {}", ec.message()));
  const fs::path html_path = rendered.dir / (r.id + ".html");
  if (auto w = mhl::write_file_atomically(html_path, rendered.html); !w)
    return fail(AppError::Report("Failed to write HTML: {}", w.error().detail()));
  fs::path file = html_path;
  if (r.format == "pdf") {
    file = rendered.dir / (r.id + ".pdf");
    HOLVEX_TRY_VOID(convert_html_to_pdf(html_path, file, base::deadlines::kReportPdf, stop));
  }
  const auto size = fs::file_size(file, ec);
  r.generated_at = base::format_utc_rfc3339(base::Clock::now());
  r.file_path = base::path_to_utf8_lossy(file);
  r.file_size_bytes = ec ? 0 : static_cast<std::int64_t>(size);
  return r;
}

Result<void> insert_report_row(db::Connection& c, const Report& r) {
  HOLVEX_TRY_VOID(c.execute("INSERT INTO reports (id, session_id, template_id, format, generated_at, file_path, "
                            "file_size_bytes, cloud_synced, cloud_url) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                            {r.id, r.session_id, r.template_id, r.format, r.generated_at, r.file_path,
                             r.file_size_bytes, 0, r.cloud_url}));
  return {};
}

Result<Report> render_session_report(const ReportEngineData& engine, db::Connection& c, const std::string& session_id,
                                     const std::string& format, const std::optional<std::string>& template_id) {
  HOLVEX_TRY(const auto rendered, render_report_page(engine, c, session_id, format, template_id));
  HOLVEX_TRY(auto r, write_report_files(rendered));
  HOLVEX_TRY_VOID(insert_report_row(c, r));
  return r;
}

std::vector<std::string> write_offload_reports(ReportEngine& engine, db::Database& db, const std::string& session_id,
                                               const std::string& card_name, const std::vector<fs::path>& good_roots) {
  auto report = db.with([&](db::Connection& c) {
    return engine.with([&](ReportEngineData& e) { return render_session_report(e, c, session_id, "html", std::nullopt); });
  });
  if (!report) {
    report_log()->error("Report generation failed: {}", report.error().message());
    return {};
  }
  auto html = base::read_file_bounded(report->file_path, {64 * base::kMiB});
  if (!html) {
    report_log()->error("Report generation failed: cannot read {}: {}", report->file_path, html.error().message());
    return {};
  }
  const std::string stem = local_stamp() + "_" + offload::sanitize_folder_name(card_name);
  std::vector<std::string> written;
  for (const auto& root : good_roots) {
    const fs::path folder = root / "_Holvex";
    fs::path target = folder / (stem + "_report.html");
    // Written like the destination's other files: whole or not at all after a power cut.
    // Never over another report: one of the same card name in the same second takes the
    // next free "_N".
    std::error_code ec;
    if (auto made = base::create_directories_synced(folder); !made) ec = made.error();
    bool placed = false;
    for (int n = 1; !ec && !placed && n <= kMaxReportNameCandidates; ++n) {
      if (n > 1) target = folder / fmt::format("{}_{}_report.html", stem, n);
      auto w = mhl::write_new_file(target, *html);
      if (!w) ec = w.error();
      else placed = *w;
    }
    if (!ec && !placed) ec = std::make_error_code(std::errc::file_exists);
    if (ec) {
      report_log()->warn("Could not write report to {}: {}", base::path_to_utf8_lossy(target), ec.message());
      continue;
    }
    written.push_back(base::path_to_utf8_lossy(target));
  }
  return written;
}

}  // namespace holvex::report
