#include "report/generate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <unordered_map>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/json_reader.hpp"
#include "base/detached.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/version.hpp"
#include "db/journal.hpp"
#include "db/record.hpp"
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

namespace {

// One clip as the templates see it: the clip, its checksums, its QC row and that row's findings.
json clip_entry_json(const ReportClipEntry& e) {
  json entry = to_unordered(to_json(e));
  entry["qc_findings"] = qc_findings(e.qc_result);
  return entry;
}

json copy_finding(const offload::IngestClip& clip) {
  return {{"clip_name", clip.clip_name}, {"kind", "copy"}, {"check_name", "Copy"},
          {"severity", "fail"}, {"message", *clip.error_message}};
}

json qc_finding_row(const offload::IngestClip& clip, json finding) {
  finding["clip_name"] = clip.clip_name;
  finding["kind"] = "qc";
  return finding;
}

json checksum_row(const offload::IngestClip& clip, const offload::ClipChecksum& cs) {
  json row = to_unordered(offload::clip_checksum_to_value(cs));
  row["clip_name"] = clip.clip_name;
  return row;
}

// Clips of any rate summed in seconds (the frame total mixes rates).
void add_duration(std::optional<double>& secs, const offload::IngestClip& clip) {
  if (clip.fps && *clip.fps > 0 && clip.duration_frames > 0) secs = secs.value_or(0) + clip.duration_frames / *clip.fps;
}

// The context's values but its lists: session, summary, generated_at, app_version, branding.
json context_values(const offload::IngestSession& session, const ReportSummary& summary,
                    const std::optional<double>& duration_secs, const std::string& generated_at,
                    const std::string& app_version, const ReportBranding& branding) {
  json ctx;
  ctx["session"] = to_unordered(offload::ingest_session_to_value(session));
  ctx["summary"] = to_unordered(to_json(summary));
  // Null when no clip has a known duration, which is not a duration of zero.
  ctx["summary"]["total_duration_secs"] = duration_secs ? json(*duration_secs) : json(nullptr);
  ctx["generated_at"] = generated_at;
  ctx["app_version"] = app_version;
  ctx["branding"] = to_unordered(to_json(branding));
  return ctx;
}

}  // namespace

json report_context(const SessionReportData& d) {
  json clips = json::array();
  json findings = json::array();
  json checksum_rows = json::array();
  std::optional<double> duration_secs;
  for (const auto& e : d.clips) {
    json entry = clip_entry_json(e);
    if (e.clip.error_message) findings.push_back(copy_finding(e.clip));
    for (const json& f : entry["qc_findings"]) findings.push_back(qc_finding_row(e.clip, f));
    for (const auto& cs : e.checksums) checksum_rows.push_back(checksum_row(e.clip, cs));
    clips.push_back(std::move(entry));
    add_duration(duration_secs, e.clip);
  }
  json ctx = context_values(d.session, d.summary, duration_secs, d.generated_at, d.app_version, d.branding);
  ctx["findings"] = std::move(findings);
  ctx["checksum_rows"] = std::move(checksum_rows);
  ctx["clips"] = std::move(clips);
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

namespace {

// The database as a report reads it: through the connection its caller holds, or the
// Database, locked for one step at a time so that a long report never holds it for long.
class ReportDb {
public:
  explicit ReportDb(db::Connection& held) : held_(&held) {}
  explicit ReportDb(db::Database& database) : db_(&database) {}
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<db::Connection&>())) {
    if (held_) return fn(*held_);
    return db_->with(std::forward<F>(fn));
  }

  // The journal's entry of a report file write, so that a start after a cut removes what it
  // left; none when the journal cannot be written (the write goes on).
  std::optional<std::int64_t> begin_write(const fs::path& target, const fs::path& temp) {
    auto id = with([&](db::Connection& c) {
      return db::journal_begin(c, kReportWriteJournalOp, target.native(), temp.native());
    });
    if (id) return *id;
    report_log()->warn("Journal begin failed for {}: {}", base::path_to_utf8_lossy(temp), id.error().message());
    return std::nullopt;
  }
  void end_write(const std::optional<std::int64_t>& id, const Result<void>& outcome) {
    if (!id) return;
    // An entry left open is settled at the next start from the file it names.
    (void)with([&](db::Connection& c) {
      return outcome ? db::journal_complete(c, *id) : db::journal_set_state(c, *id, outcome.error().message());
    });
  }

private:
  db::Connection* held_ = nullptr;
  db::Database* db_ = nullptr;
};

// The clips of one session in clip-name order, a page of them in memory at a time.
class SessionClips {
public:
  static constexpr std::size_t kPage = 256;

  static Result<std::unique_ptr<SessionClips>> open(ReportDb db, const std::string& session_id, std::string card_id) {
    HOLVEX_TRY(auto rows, db.with([&](db::Connection& c) {
      return c.query("SELECT rowid FROM ingest_clips WHERE session_id = ?1 ORDER BY clip_name, rowid", {session_id});
    }));
    std::vector<std::int64_t> order;
    order.reserve(rows.size());
    for (const auto& row : rows) {
      HOLVEX_TRY(auto id, row.i64(0));
      order.push_back(id);
    }
    return std::unique_ptr<SessionClips>(new SessionClips(db, std::move(card_id), std::move(order)));
  }

  std::size_t size() const { return order_.size(); }

  Result<const ReportClipEntry*> at(std::size_t index) {
    if (index >= order_.size()) return fail(AppError::Internal("clip {} of {} asked for", index, order_.size()));
    if (page_.empty() || index < first_ || index >= first_ + page_.size()) HOLVEX_TRY_VOID(load(index / kPage * kPage));
    return &page_[index - first_];
  }

private:
  SessionClips(ReportDb db, std::string card_id, std::vector<std::int64_t> order)
      : db_(db), card_id_(std::move(card_id)), order_(std::move(order)) {}

  Result<void> load(std::size_t first) {
    const std::size_t n = std::min(kPage, order_.size() - first);
    static const std::size_t columns = db::columns<offload::IngestClip>().size();
    // One statement for every page: a short page repeats its last row, which IN takes once.
    static const std::string sql = [] {
      std::string text = "SELECT " + db::column_list<offload::IngestClip>() + ", rowid FROM ingest_clips WHERE rowid IN (";
      for (std::size_t i = 0; i < kPage; ++i) text += fmt::format("{}?{}", i ? ", " : "", i + 1);
      return text + ")";
    }();
    std::vector<db::Param> params;
    for (std::size_t i = 0; i < kPage; ++i) params.emplace_back(order_[first + std::min(i, n - 1)]);
    page_.clear();
    return db_.with([&](db::Connection& c) -> Result<void> {
      HOLVEX_TRY(auto rows, c.query_cached(sql, params));
      std::unordered_map<std::int64_t, offload::IngestClip> found;
      for (const auto& row : rows) {
        HOLVEX_TRY(auto id, row.i64(columns));
        HOLVEX_TRY(auto clip, ingest_clip_from_row(row));
        found.emplace(id, std::move(clip));
      }
      std::vector<ReportClipEntry> page;
      page.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto it = found.find(order_[first + i]);
        if (it == found.end()) return fail(AppError::Report("the session's clips changed while its report was written"));
        HOLVEX_TRY(auto entry, load_report_clip_entry(c, card_id_, std::move(it->second)));
        page.push_back(std::move(entry));
      }
      page_ = std::move(page);
      first_ = first;
      return {};
    });
  }

  ReportDb db_;
  std::string card_id_;
  std::vector<std::int64_t> order_;  // rowids
  std::size_t first_ = 0;
  std::vector<ReportClipEntry> page_;
};

// What a walk over all clips learns before the page is rendered: the totals, and where each
// finding and checksum row lies (so that those lists are made item by item too).
struct SessionOutline {
  ReportSummary summary;
  std::optional<double> duration_secs;
  std::vector<std::uint64_t> checksums_before;  // per clip: the checksum rows of the clips before it
  std::uint64_t checksum_count = 0;
  struct Finding {
    std::uint32_t clip;
    std::int32_t qc;  // the index among the clip's QC findings; -1 for its copy error
  };
  std::vector<Finding> findings;
};

Result<SessionOutline> outline_clips(SessionClips& clips) {
  SessionOutline o;
  o.checksums_before.reserve(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    HOLVEX_TRY(const ReportClipEntry* e, clips.at(i));
    count_in_summary(o.summary, *e);
    add_duration(o.duration_secs, e->clip);
    o.checksums_before.push_back(o.checksum_count);
    o.checksum_count += e->checksums.size();
    const auto clip = static_cast<std::uint32_t>(i);
    if (e->clip.error_message) o.findings.push_back({clip, -1});
    const std::size_t qc = qc_findings(e->qc_result).size();
    for (std::size_t k = 0; k < qc; ++k) o.findings.push_back({clip, static_cast<std::int32_t>(k)});
  }
  finish_summary(o.summary);
  return o;
}

// The three lists of the context, each made item by item from the clips' pages.
class ClipList : public LazyList {
public:
  explicit ClipList(std::shared_ptr<SessionClips> clips) : clips_(std::move(clips)) {}
  std::size_t size() const override { return clips_->size(); }
  Result<json> at(std::size_t index) override {
    HOLVEX_TRY(const ReportClipEntry* e, clips_->at(index));
    return clip_entry_json(*e);
  }

private:
  std::shared_ptr<SessionClips> clips_;
};

class ChecksumRowList : public LazyList {
public:
  ChecksumRowList(std::shared_ptr<SessionClips> clips, std::shared_ptr<const SessionOutline> outline)
      : clips_(std::move(clips)), outline_(std::move(outline)) {}
  std::size_t size() const override { return outline_->checksum_count; }
  Result<json> at(std::size_t index) override {
    const auto& before = outline_->checksums_before;
    // The last clip whose rows begin at or before the index.
    const auto it = std::upper_bound(before.begin(), before.end(), static_cast<std::uint64_t>(index));
    const auto clip = static_cast<std::size_t>(it - before.begin()) - 1;
    HOLVEX_TRY(const ReportClipEntry* e, clips_->at(clip));
    const std::size_t k = index - before[clip];
    if (k >= e->checksums.size()) return fail(AppError::Report("the session's checksums changed while its report was written"));
    return checksum_row(e->clip, e->checksums[k]);
  }

private:
  std::shared_ptr<SessionClips> clips_;
  std::shared_ptr<const SessionOutline> outline_;
};

class FindingList : public LazyList {
public:
  FindingList(std::shared_ptr<SessionClips> clips, std::shared_ptr<const SessionOutline> outline)
      : clips_(std::move(clips)), outline_(std::move(outline)) {}
  std::size_t size() const override { return outline_->findings.size(); }
  Result<json> at(std::size_t index) override {
    const auto& f = outline_->findings.at(index);
    HOLVEX_TRY(const ReportClipEntry* e, clips_->at(f.clip));
    if (f.qc < 0) {
      if (!e->clip.error_message) return fail(AppError::Report("the session's clips changed while its report was written"));
      return copy_finding(e->clip);
    }
    json rows = qc_findings(e->qc_result);
    if (static_cast<std::size_t>(f.qc) >= rows.size())
      return fail(AppError::Report("the session's QC results changed while its report was written"));
    return qc_finding_row(e->clip, std::move(rows[static_cast<std::size_t>(f.qc)]));
  }

private:
  std::shared_ptr<SessionClips> clips_;
  std::shared_ptr<const SessionOutline> outline_;
};

// What a render needs of the engine, taken under its lock and used without it.
struct EngineSnapshot {
  TemplateSet templates;
  ReportBranding branding;
  fs::path reports_dir;
};

EngineSnapshot snapshot_of(const ReportEngineData& e) { return {e.templates, load_report_branding(e), e.reports_dir}; }

// Renders the page straight into a new file of ours, `target`, through its temporary file
// (journaled, flushed, renamed into place); `stop` ends it between pieces.
Result<void> write_rendered(ReportDb& db, const fs::path& target,
                            const std::function<Result<void>(const RenderSink&)>& render,
                            const std::atomic<bool>* stop) {
  const fs::path folder = target.parent_path();
  const fs::path temp = mhl::atomic_temp_path(target);
  const std::string temp_name = temp.filename().string(), target_name = target.filename().string();
  auto dir = base::open_own_folder(folder);
  if (!dir) return fail(AppError::Report("Failed to write HTML: {}: {}", base::path_to_utf8_lossy(folder),
                                         dir.error().message()));
  const auto entry = db.begin_write(target, temp);
  std::optional<AppError> write_error;
  auto attempt = [&]() -> Result<void> {
    auto file = base::create_own_file_at(dir->get(), folder, temp_name);
    if (!file) return fail(AppError::Report("Failed to write HTML: {}", mhl::own_write_error(file.error()).detail()));
    const RenderSink sink = [&](std::string_view piece) -> Result<void> {
      if (stop && stop->load(std::memory_order_acquire)) write_error = AppError::Cancelled("the report was stopped");
      else if (auto w = base::write_all(file->get(), piece.data(), piece.size()); !w)
        write_error = AppError::Report("Failed to write HTML: {}", w.error().message());
      if (write_error) return fail(*write_error);
      return {};
    };
    if (auto rendered = render(sink); !rendered) {
      if (write_error) return fail(*write_error);
      return fail(AppError::Report("Template render failed: {}", rendered.error().detail()));
    }
    if (::fsync(file->get()) != 0 || file->reset() != 0 ||
        ::renameat(dir->get(), temp_name.c_str(), dir->get(), target_name.c_str()) != 0)
      return fail(AppError::Report("Failed to write HTML: {}", base::os_error_text(errno)));
    ::fsync(dir->get());
    return {};
  };
  auto done = attempt();
  if (!done) ::unlinkat(dir->get(), temp_name.c_str(), 0);
  db.end_write(entry, done);
  return done;
}

// The whole report but its row: the stored or built-in template, the page rendered from the
// session's clips a page at a time into reports/<session>/<id>.html, and the PDF beside it.
Result<Report> write_report(const EngineSnapshot& engine, ReportDb db, const std::string& session_id,
                            const std::string& format, const std::optional<std::string>& template_id,
                            const std::atomic<bool>* stop) {
  const std::string key = template_id.value_or("default_report.html");
  TemplateSet templates = engine.templates;
  std::string name = key;
  HOLVEX_TRY(auto stored, db.with([&](db::Connection& c) -> Result<std::optional<std::string>> {
    return stored_template(c, key);
  }));
  if (stored) {
    if (auto added = templates.add_template("custom_report.html", *stored); !added)
      return fail(AppError::Report("Invalid custom template: {}", added.error().detail()));
    name = "custom_report.html";
  }
  if (!templates.contains(name))
    return fail(AppError::Report("Template render failed: Template '{}' not found", name));

  HOLVEX_TRY(auto session, db.with([&](db::Connection& c) { return load_report_session(c, session_id); }));
  HOLVEX_TRY(std::shared_ptr<SessionClips> clips, SessionClips::open(db, session_id, session.card_id));
  HOLVEX_TRY(auto outlined, outline_clips(*clips));
  const auto outline = std::make_shared<const SessionOutline>(std::move(outlined));
  RenderContext context;
  context.values = context_values(session, outline->summary, outline->duration_secs,
                                  base::format_utc_rfc3339(base::Clock::now()), base::kVersion, engine.branding);
  for (const char* list : {"findings", "checksum_rows", "clips"}) context.values[list] = json::array();
  context.lists.emplace("clips", std::make_shared<ClipList>(clips));
  context.lists.emplace("checksum_rows", std::make_shared<ChecksumRowList>(clips, outline));
  context.lists.emplace("findings", std::make_shared<FindingList>(clips, outline));
  context.whole = "report";

  Report r;
  // Each report has files of its own: a later one never replaces what an earlier row names.
  r.id = base::uuid_v4();
  r.session_id = session_id;
  r.template_id = template_id;
  r.format = format;
  const fs::path dir = engine.reports_dir / session_id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::Report("Failed to create session dir: {}", ec.message()));
  const fs::path html_path = dir / (r.id + ".html");
  RenderLimits limits;
  limits.max_output_bytes = kMaxReportFileBytes;
  HOLVEX_TRY_VOID(write_rendered(db, html_path,
                                 [&](const RenderSink& sink) { return templates.render_to(name, context, sink, limits); },
                                 stop));
  fs::path file = html_path;
  if (r.format == "pdf") {
    file = dir / (r.id + ".pdf");
    HOLVEX_TRY_VOID(convert_html_to_pdf(html_path, file, base::deadlines::kReportPdf, stop));
  }
  const auto size = fs::file_size(file, ec);
  r.generated_at = base::format_utc_rfc3339(base::Clock::now());
  r.file_path = base::path_to_utf8_lossy(file);
  r.file_size_bytes = ec ? 0 : static_cast<std::int64_t>(size);
  return r;
}

}  // namespace

Result<void> insert_report_row(db::Connection& c, const Report& r) {
  HOLVEX_TRY_VOID(c.execute("INSERT INTO reports (id, session_id, template_id, format, generated_at, file_path, "
                            "file_size_bytes, cloud_synced, cloud_url) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                            {r.id, r.session_id, r.template_id, r.format, r.generated_at, r.file_path,
                             r.file_size_bytes, 0, r.cloud_url}));
  return {};
}

Result<Report> write_session_report(ReportEngine& engine, db::Database& database, const std::string& session_id,
                                    const std::string& format, const std::optional<std::string>& template_id,
                                    const std::atomic<bool>* stop) {
  const EngineSnapshot snapshot = engine.with([](ReportEngineData& e) { return snapshot_of(e); });
  return write_report(snapshot, ReportDb(database), session_id, format, template_id, stop);
}

Result<Report> render_session_report(const ReportEngineData& engine, db::Connection& c, const std::string& session_id,
                                     const std::string& format, const std::optional<std::string>& template_id) {
  HOLVEX_TRY(auto r, write_report(snapshot_of(engine), ReportDb(c), session_id, format, template_id, nullptr));
  HOLVEX_TRY_VOID(insert_report_row(c, r));
  return r;
}

namespace {

// What keeps the report folder of a destination from being ours: a link (which would take
// the report anywhere), or anything that is no folder.
std::optional<std::string> report_folder_problem(const fs::path& folder) {
  if (auto problem = base::own_folder_problem(folder)) return fmt::format("{} is {}", base::path_to_utf8_lossy(folder), *problem);
  return std::nullopt;
}

// The copy itself, in the open "_Holvex" folder `d`: the report's bytes into the temporary
// file, flushed, then given the first of the names no other report holds.
Result<std::string> copy_into(int d, const fs::path& folder, const fs::path& html, const std::string& stem,
                              const std::string& first_name, const std::string& temp_name,
                              std::vector<base::ReplacedEntry>& replaced) {
  auto source = base::open_regular_file(html, base::LinkPolicy::Refuse);
  if (!source) return fail(AppError::Report("cannot read {}", source.error().message()));
  auto out = base::create_own_file_at(d, folder, temp_name, &replaced);
  if (!out) return fail(AppError::Report("{}", mhl::own_write_error(out.error()).detail()));
  auto failed = [&](const std::string& why) {
    ::unlinkat(d, temp_name.c_str(), 0);
    return fail(AppError::Report("Cannot write {}: {}", base::path_to_utf8_lossy(folder / temp_name), why));
  };
  std::vector<std::uint8_t> block(1u << 20);
  for (;;) {
    auto n = base::read_full(source->fd.get(), block.data(), block.size());
    if (!n) return failed(n.error().message());
    if (*n == 0) break;
    if (auto w = base::write_all(out->get(), block.data(), *n); !w) return failed(w.error().message());
    if (*n < block.size()) break;
  }
  if (::fsync(out->get()) != 0 || out->reset() != 0) return failed(base::os_error_text(errno));
  // Never over another report: one of the same card name in the same second takes the
  // next free "_N".
  for (int n = 1; n <= kMaxReportNameCandidates; ++n) {
    const std::string name = n == 1 ? first_name : fmt::format("{}_{}_report.html", stem, n);
    auto placed = base::rename_no_replace_at(d, temp_name, name);
    if (placed) {
      ::fsync(d);
      return name;
    }
    if (placed.error() != std::errc::file_exists) return failed(placed.error().message());
  }
  return failed(std::make_error_code(std::errc::file_exists).message());
}

// One destination's copy of the report file: into "_Holvex" under a name no other report
// holds, through a temporary file of ours, journaled. Everything it does in the destination
// is one step the cancel may end.
Result<fs::path> place_report_copy(ReportDb& db, const fs::path& root, const fs::path& html, const std::string& stem,
                                   const std::atomic<bool>* cancel, std::vector<base::ReplacedEntry>& replaced) {
  const fs::path folder = root / kReportFolderName;
  const std::string first_name = stem + "_report.html";
  const std::string temp_name = mhl::atomic_temp_path(folder / first_name).filename().string();
  const auto entry = db.begin_write(folder / first_name, folder / temp_name);
  using Copied = std::pair<Result<std::string>, std::vector<base::ReplacedEntry>>;
  auto copy = [folder, html, stem, first_name, temp_name]() -> Copied {
    if (auto problem = report_folder_problem(folder)) return {fail(AppError::Report("{}, not a folder", *problem)), {}};
    if (auto made = base::create_directories_synced(folder); !made)
      return {fail(AppError::Report("Cannot create {}: {}", base::path_to_utf8_lossy(folder), made.error().message())),
              {}};
    auto dir = base::open_own_folder(folder);
    if (!dir) {
      if (auto problem = report_folder_problem(folder)) return {fail(AppError::Report("{}, not a folder", *problem)), {}};
      return {fail(AppError::Report("Cannot open {}: {}", base::path_to_utf8_lossy(folder), dir.error().message())), {}};
    }
    std::vector<base::ReplacedEntry> taken;
    auto result = copy_into(dir->get(), folder, html, stem, first_name, temp_name, taken);
    return {std::move(result), std::move(taken)};
  };
  auto placed = base::run_unless_cancelled(std::move(copy), cancel);
  // A copy left behind on its thread keeps its journal entry open: a later start removes
  // what it leaves.
  if (!placed) return fail(AppError::Cancelled("the offload was cancelled before the report was copied"));
  replaced.insert(replaced.end(), placed->second.begin(), placed->second.end());
  db.end_write(entry, placed->first.has_value() ? Result<void>{} : Result<void>(fail(placed->first.error())));
  HOLVEX_TRY(const std::string name, std::move(placed->first));
  return folder / name;
}

}  // namespace

OffloadReportCopies write_offload_reports(ReportEngine& engine, db::Database& db, const std::string& session_id,
                                          const std::string& card_name, const std::vector<fs::path>& good_roots,
                                          const std::atomic<bool>* cancel) {
  OffloadReportCopies out;
  auto report = write_session_report(engine, db, session_id, "html", std::nullopt, cancel);
  if (report) {
    if (auto row = db.with([&](db::Connection& c) { return insert_report_row(c, *report); }); !row)
      report = fail(row.error());
  }
  if (!report) {
    report_log()->error("Report generation failed: {}", report.error().message());
    out.problems.push_back(fmt::format("No report was written: {}", report.error().message()));
    return out;
  }
  const std::string stem = local_stamp() + "_" + offload::sanitize_folder_name(card_name);
  ReportDb journal(db);
  for (const auto& root : good_roots) {
    auto placed = place_report_copy(journal, root, fs::path(report->file_path), stem, cancel, out.replaced);
    if (!placed) {
      report_log()->warn("Could not write report to {}: {}", base::path_to_utf8_lossy(root / kReportFolderName),
                         placed.error().message());
      out.problems.push_back(
          fmt::format("Report not written to {}: {}", base::path_to_utf8_lossy(root), placed.error().detail()));
      continue;
    }
    out.written.push_back(base::path_to_utf8_lossy(*placed));
  }
  return out;
}

}  // namespace holvex::report
