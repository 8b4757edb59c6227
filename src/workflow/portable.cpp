/*
 * Moves workflows between the database and their portable JSON form, and holds the built-in
 * templates in that same form. Export loads a workflow with its steps, drops the ids and writes
 * the text. Import reads and bounds the text before it opens a transaction; it and template
 * creation then meet in insert_workflow_with_steps, which gives the workflow and its steps new ids
 * and draft status.
 */
#include "workflow/portable.hpp"

#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"

namespace holvex::workflow {

// The export's readers: object or array form, a key at most once, other keys passed over.
inline auto json_record(std::type_identity<WorkflowStepExport>) {
  using R = WorkflowStepExport;
  // Lists the same six keys as fields_of in portable.hpp; a field added to the struct has to go
  // into both, or exports would not read back in full.
  return base::json_record_desc(
      "WorkflowStepExport", base::json_field("step_type", &R::step_type), base::json_field("name", &R::name),
      base::json_field("sort_order", &R::sort_order), base::json_field("config_json", &R::config_json),
      base::json_field("on_failure", &R::on_failure), base::json_field("enabled", &R::enabled));
}

// Both descriptors stand outside the unnamed namespace because argument-dependent lookup, starting
// from the struct's namespace, does not look into an unnamed one.
inline auto json_record(std::type_identity<WorkflowExport>) {
  using R = WorkflowExport;
  return base::json_record_desc("WorkflowExport", base::json_field("name", &R::name),
                                base::json_field("description", &R::description), base::json_field("steps", &R::steps));
}

namespace {

// ---- The built-in templates ----

WorkflowStepExport tstep(std::int32_t order, const char* type, const char* name, const char* config,
                         const char* on_failure = "stop") {
  // Filled by position in the struct's member order, which differs from the parameter order here:
  // the sort order comes first in a call but third in the struct. Template steps are all enabled.
  return {type, name, order, config, on_failure, true};
}

// In the templates sort orders run from 0 without gaps, so a step appended later through
// add_workflow_step gets the next number, here 4. Empty paths and channel ids are left for the
// user to fill in; until a channel is chosen, run_notification reports the step as skipped.
WorkflowExport news_quick_turnaround_template() {
  return {"News Quick Turnaround",
          "Fast ingest and proxy for breaking news footage",
          {
              tstep(0, "ingest", "Ingest", R"({"copy_mode":"fast","dest_path":"","source_path":""})"),
              tstep(1, "mhl_verify", "MHL Verify", R"({"algorithms":["xxhash128"],"fail_on_mismatch":true})"),
              tstep(2, "proxy", "Proxy", R"({"bitrate":"5M","codec":"h264","preset":"fast","resolution":"1280x720"})"),
              tstep(3, "notification", "Notification",
                    R"({"body":"Card ingest and proxy generation finished.","channel_id":"","channel_type":"webhook","subject":"News ingest complete"})",
                    "skip"),
          }};
}

// The workflow's name doubles as the key that find_workflow_template searches by, so renaming a
// template changes what callers have to ask for.
WorkflowExport drama_dailies_template() {
  return {
      "Drama Dailies",
      "Full dailies pipeline with QC, watermark, and archive",
      {
          tstep(0, "ingest", "Ingest", R"({"copy_mode":"verified","dest_path":"","source_path":""})"),
          tstep(1, "mhl_verify", "MHL Verify", R"({"algorithms":["xxhash128","md5"],"fail_on_mismatch":true})"),
          tstep(2, "qc_check", "QC Check",
                R"({"check_audio_levels":true,"check_black_frames":true,"check_color_bars":true,"profile":"strict"})"),
          tstep(3, "metadata_check", "Metadata Check", R"({"required_fields":["scene","take"],"schema_id":"drama_dailies"})"),
          tstep(4, "proxy", "Proxy", R"({"codec":"prores_lt","preset":"default","resolution":"1920x1080"})"),
          tstep(5, "watermark", "Watermark",
                R"({"font_size":24,"opacity":0.8,"position":"bottom_center","type":"timecode_burnin"})"),
          tstep(6, "backup", "Backup", R"({"dest_path":"","verify_after_copy":true})"),
          tstep(7, "report_generation", "Report Generation",
                R"({"format":"pdf","include_qc_results":true,"include_thumbnails":true})"),
          tstep(8, "notification", "Notification",
                R"({"body":"Dailies pipeline finished. QC passed, proxies generated, backup complete.","channel_id":"","channel_type":"email","subject":"Drama dailies complete"})",
                "skip"),
      }};
}

// The "channel_type" in a notification step does not choose the transport: run_notification reads
// the channel id, subject and body, and the stored channel brings its own type.
WorkflowExport sports_highlights_template() {
  return {
      "Sports Highlights",
      "Quick turnaround for sports highlight packages",
      {
          tstep(0, "ingest", "Ingest", R"({"copy_mode":"fast","dest_path":"","source_path":""})"),
          tstep(1, "mhl_verify", "MHL Verify", R"({"algorithms":["xxhash128"],"fail_on_mismatch":true})"),
          tstep(2, "proxy", "Proxy", R"({"bitrate":"8M","codec":"h264","preset":"fast","resolution":"1920x1080"})"),
          tstep(3, "transcode", "Transcode",
                R"({"codec":"dnxhd","preset":"default","profile":"dnxhd_185","resolution":"1920x1080"})"),
          tstep(4, "file_delivery", "File Delivery",
                R"({"delivery_type":"network_share","dest_path":"","overwrite_existing":false})"),
          tstep(5, "notification", "Notification",
                R"({"body":"Highlights package transcoded and delivered to network share.","channel_id":"","channel_type":"webhook","subject":"Sports highlights ready"})",
                "skip"),
      }};
}

bool same_folded(std::string_view a, std::string_view b) {
  // Equal length is also what keeps b[i] in range in the loop. "drama dailies" matches "Drama
  // Dailies", but a trailing space makes 14 characters against 13 and fails. Bytes outside A to Z
  // are compared as they are.
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

// The step's own id and its workflow's id are left out, since an import assigns new ones. The
// values are placed by position and have to follow the member order of WorkflowStepExport.
WorkflowStepExport step_export_of(const WorkflowStep& s) {
  return {s.step_type, s.name, s.sort_order, s.config_json, s.on_failure, s.enabled};
}

ojson workflow_export_to_json(const WorkflowExport& w) { return base::write_fields(w); }

Result<WorkflowExport> read_workflow_export(std::string_view text) {
  // Bounds on a text from outside: its size before it is read, then its steps.
  constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
  constexpr std::size_t kMaxSteps = 10000;
  // The size is tested first so that an oversized text is not parsed at all; exactly 16777216
  // bytes still pass. The number of steps is known only after parsing, which is why its limit
  // comes last.
  if (text.size() > kMaxBytes)
    return fail(AppError::Workflow("Workflow text too large ({} bytes, at most {})", text.size(), kMaxBytes));
  auto w = base::read_json_text<WorkflowExport>(text, {AppError::Kind::Workflow});
  if (!w) return fail(AppError::Workflow("Invalid workflow JSON: {}", w.error().detail()));
  if (w->steps.size() > kMaxSteps)
    return fail(AppError::Workflow("Workflow text too large ({} steps, at most {})", w->steps.size(), kMaxSteps));
  return w;
}

Result<std::string> export_workflow(db::Database& db, std::string_view id) {
  // Both reads happen within one call to the database, so the workflow and its steps belong to the
  // same state. An unknown id is a NotFound error, not an empty export.
  return db.with([&](db::Connection& c) -> Result<std::string> {
    HOLVEX_TRY(auto w, load_workflow(c, id));
    if (!w) return fail(AppError::NotFound("Workflow not found: {}", id));
    HOLVEX_TRY(auto steps, list_steps(c, id));
    WorkflowExport out{w->name, w->description, {}};
    for (const auto& s : steps) out.steps.push_back(step_export_of(s));
    // Writing JSON throws when a stored text is not valid UTF-8; the exception is turned into an
    // error result here so that it does not pass through the database call.
    try {
      return workflow_export_to_json(out).dump(2);
    } catch (const std::exception& e) {
      return fail(AppError::Workflow("Failed to serialize workflow: {}", e.what()));
    }
  });
}

Result<Workflow> insert_workflow_with_steps(db::Connection& conn, std::string name,
                                            std::optional<std::string> description,
                                            const std::vector<WorkflowStepExport>& steps) {
  // One reading of the clock fills both time fields, so a new workflow starts with them equal.
  const auto now = base::now_utc_rfc3339();
  Workflow w{base::uuid_v4(), std::move(name), std::move(description), std::string(kStatusDraft), false,
             std::nullopt, now, now};
  // The workflow row goes in before its steps, which carry its new id. The first failing insert
  // ends the function; undoing the earlier rows is up to the caller's transaction, such as the one
  // import_workflow opens.
  HOLVEX_TRY_VOID(insert_workflow(conn, w));
  for (const auto& s : steps) {
    HOLVEX_TRY_VOID(insert_step(
        conn, WorkflowStep{base::uuid_v4(), w.id, s.step_type, s.name, s.sort_order, s.config_json, s.on_failure,
                           s.enabled}));
  }
  return w;
}

Result<Workflow> import_workflow(db::Database& db, std::string_view text) {
  // A faulty text is refused before the database is touched.
  HOLVEX_TRY(auto read, read_workflow_export(text));
  // One transaction: one commit for the whole workflow, and nothing left of a failed import.
  return db.transaction([&](db::Connection& c) {
    return insert_workflow_with_steps(c, std::move(read.name), std::move(read.description), read.steps);
  });
}

std::vector<WorkflowExport> builtin_workflow_templates() {
  return {news_quick_turnaround_template(), drama_dailies_template(), sports_highlights_template()};
}

std::optional<WorkflowExport> find_workflow_template(std::string_view name) {
  // The list is built afresh for each search, so the match is returned as a copy that outlives it.
  for (auto& t : builtin_workflow_templates())
    if (same_folded(t.name, name)) return t;
  return std::nullopt;
}

Result<Workflow> create_workflow_from_template(db::Database& db, std::string_view template_name) {
  // An unknown name returns before anything is written.
  auto t = find_workflow_template(template_name);
  if (!t) return fail(AppError::NotFound("Template not found: {}", template_name));
  return db.with([&](db::Connection& c) { return insert_workflow_with_steps(c, t->name, t->description, t->steps); });
}

}  // namespace holvex::workflow
