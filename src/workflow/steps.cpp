/*
 * Runs single workflow steps and judges the results of their jobs. execute_workflow_step parses
 * the step's kind: kinds with a job type are queued by submit_step_job and yield a job id, the
 * others run at once and yield a result text. After a queued job has completed,
 * settle_completed_job turns the results of MHL verification and QC into the step's success,
 * warning or failure. The kKinds table links kinds, names and job types for all of this, and
 * settings are read leniently through step_config and the small readers beside it.
 */
#include "workflow/steps.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "workflow/notification.hpp"

namespace holvex::workflow {

namespace {

struct KindInfo {
  StepType type;
  std::string_view name;
  std::string_view job_type;  // empty: inline
};

// Indexed by the numeric value of StepType, so the rows must stand in the order of that enum and
// leave no gap. The size has to grow with each new kind: too small does not compile, and too large
// leaves a blank row whose empty name would match an empty step type.
constexpr std::array<KindInfo, 22> kKinds = {{
    {StepType::Ingest, "ingest", ""},
    {StepType::MhlVerify, "mhl_verify", "mhl_verify"},
    {StepType::QcCheck, "qc_check", "qc"},
    {StepType::MetadataCheck, "metadata_check", ""},
    {StepType::Proxy, "proxy", "proxy"},
    {StepType::Transcode, "transcode", "transcode"},
    {StepType::Rewrap, "rewrap", "rewrap"},
    {StepType::Backup, "backup", "backup"},
    {StepType::Watermark, "watermark", "watermark"},
    {StepType::LutBake, "lut_bake", "transcode"},
    {StepType::FileDelivery, "file_delivery", ""},
    {StepType::ReportGeneration, "report_generation", ""},
    {StepType::Notification, "notification", ""},
    {StepType::Conditional, "conditional", ""},
    {StepType::AudioExtract, "audio_extract", "audio_extract"},
    {StepType::S3Upload, "s3_upload", ""},
    {StepType::EditorialExport, "editorial_export", "editorial_export"},
    {StepType::MamPublish, "mam_publish", "mam_publish"},
    {StepType::BroadcastDispatch, "broadcast_dispatch", "broadcast_dispatch"},
    {StepType::LtoArchive, "lto_archive", "lto_archive"},
    {StepType::AsperaTransfer, "aspera_transfer", "aspera_transfer"},
    {StepType::MasvTransfer, "masv_transfer", "masv_transfer"},
}};

auto log() { return base::log::logger("holvex_lib::workflow::steps"); }

// The result status of a step that noted its settings and did nothing else.
constexpr std::string_view kRecordedOnly = "recorded_only";

// The fallback covers a missing key and a value that is not a string, but not an empty string. The
// templates' "source_path":"" therefore stays empty and does not become "<unset>".
std::string text_or(const json& cfg, const char* key, std::string_view fallback) {
  if (cfg.is_object()) {
    auto it = cfg.find(key);
    if (it != cfg.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Reads as the usual decimal syntax (sign, fraction, exponent, inf, infinity, nan in any
// case), nothing around it; anything else counts as 0.
double number_of(std::string_view text) {
  std::string_view s = text;
  // from_chars does not accept a leading plus, so one is removed here. The test for a minus behind
  // it keeps "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0.0;
  }
  // from_chars would accept the form "nan(...)"; the bracket rules it out.
  if (s.empty() || s.find('(') != std::string_view::npos) return 0.0;
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text has to be used up and the value has to fit: "5 GB" and "1e999" both count as 0,
  // while "+1.5e3" gives 1500.
  if (ec != std::errc() || end != s.data() + s.size()) return 0.0;
  return v;
}

Result<bool> condition_met(const WorkflowStep& step, const std::string& op, const std::string& actual,
                           const std::string& value) {
  // Equality and containment compare text, the four orderings compare numbers. "10" and "10.0" are
  // thus not equal, yet both "ge" and "le" hold for them. An empty value is contained in every
  // text.
  if (op == "eq") return actual == value;
  if (op == "ne" || op == "neq") return actual != value;
  if (op == "contains") return actual.find(value) != std::string::npos;
  if (op == "not_contains") return actual.find(value) == std::string::npos;
  // Text that is no number counts as 0, so "abc" is less than "5". If either side is nan, all four
  // orderings are false.
  const double a = number_of(actual);
  const double b = number_of(value);
  if (op == "gt") return a > b;
  if (op == "lt") return a < b;
  if (op == "ge" || op == "gte") return a >= b;
  if (op == "le" || op == "lte") return a <= b;
  log()->warn("Conditional step '{}': unknown operator '{}', defaulting to true", step.name, op);
  return true;
}

// The empty first member says that no job was queued; submit_step_job fills it and leaves the
// result empty.
Result<StepOutcome> inline_result(const json& result) { return StepOutcome{std::nullopt, to_json_text(result)}; }

// For log lines only: the fields scene and take appear as ["scene", "take"], so an item that
// itself contains a comma can still be told apart.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += to_json_text(json(items[i]));
  }
  return out + "]";
}

// Ends in one of three ways: skipped, when no channel is chosen or the channel is disabled; an
// error, when the channel is missing or the send fails; or success, once send_notification has
// returned without an error.
Result<StepOutcome> run_notification(const StepServices& services, const WorkflowStep& step, const json& cfg) {
  const auto channel_id = text_or(cfg, "channel_id", "");
  const auto subject = text_or(cfg, "subject", "Workflow Notification");
  const auto body = text_or(cfg, "body", "A workflow step has completed.");
  if (channel_id.empty()) {
    // Nothing was sent: the step keeps its status word, its result says so and why.
    log()->warn("Notification step '{}': no channel_id in config, skipping", step.name);
    return inline_result(
        json{{"channel_id", channel_id}, {"reason", "No notification channel is chosen for this step"}, {"status", "skipped"}});
  }
  // Only loading the channel happens inside the database call. The send comes after it, because it
  // can block on the network up to its deadline and would hold up other users of the database.
  HOLVEX_TRY(auto channel,
             services.db->with([&](db::Connection& c) { return load_channel(c, services.key, channel_id); }));
  // A step that names a deleted channel must not read as sent.
  if (!channel) return fail(AppError::Workflow("Notification step '{}': channel '{}' not found", step.name, channel_id));
  // The sender sends nothing through a disabled channel: the result must not read as sent.
  if (!channel->enabled) {
    log()->info("Notification step '{}': channel '{}' is disabled, nothing sent", step.name, channel->name);
    return inline_result(json{{"channel_id", channel_id},
                              {"reason", fmt::format("The channel {} is disabled", channel->name)},
                              {"status", "skipped"}});
  }
  HOLVEX_TRY_VOID(send_notification(*channel, subject, body));
  return inline_result(json{{"channel_id", channel_id}, {"status", "success"}});
}

}  // namespace

// Names must match exactly, letter case and spaces included.
Result<StepType> parse_step_type(std::string_view text) {
  for (const auto& k : kKinds)
    if (k.name == text) return k.type;
  return fail(AppError::Workflow("Unknown step type: {}", text));
}

std::string_view step_type_name(StepType t) { return kKinds[static_cast<std::size_t>(t)].name; }

// An empty result means the kind runs inside execute_workflow_step. The returned view points into
// the static table and stays valid for the life of the program.
std::optional<std::string_view> step_job_type(StepType t) {
  const auto j = kKinds[static_cast<std::size_t>(t)].job_type;
  if (j.empty()) return std::nullopt;
  return j;
}

// Unreadable settings become an empty object, but valid JSON of another shape, such as a list, is
// returned as it is. Callers therefore test for an object before they look up or add keys.
json step_config(std::string_view config_json) {
  // Settings come with imported or deployed workflows: the project's reader bounds their
  // nesting, so writing them into a job's payload cannot run off the end of the stack.
  auto v = base::parse_json_text(config_json, AppError::Kind::Workflow);
  if (!v) return json::object();
  return std::move(v->value);
}

namespace {

bool flag_or(const json& cfg, const char* key, bool fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  // Only a real JSON boolean counts: the string "false" gives the fallback.
  return it != cfg.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A missing result, text that is not JSON and JSON that is not an object all give the same error.
// The settle functions rely on getting an object, as they look up keys without a further test.
Result<json> job_result_object(const WorkflowStep& step, const std::optional<std::string>& job_result) {
  const auto unreadable = [&] {
    return AppError::Workflow("Step '{}': its job completed without a result that can be read", step.name);
  };
  if (!job_result) return fail(unreadable());
  auto v = base::parse_json_text(*job_result, AppError::Kind::Workflow);
  if (!v || !v->value.is_object()) return fail(unreadable());
  return std::move(v->value);
}

// A verification that found any mismatched, missing or unreadable file fails the step unless
// the step says to go on ("fail_on_mismatch" false); the job keeps its own result.
Result<std::optional<std::string>> settle_mhl_verify(const WorkflowStep& step, const json& result) {
  const auto passed = result.find("passed");
  const auto summary = result.find("summary");
  // Both the verdict and the summary are required, so a result without them fails the step and
  // cannot be taken for a pass.
  if (passed == result.end() || !passed->is_boolean() || summary == result.end() || !summary->is_string())
    return fail(AppError::Workflow("Step '{}': its verification job completed without a verdict", step.name));
  const std::string text = summary->get<std::string>();
  // With "passed" false and no setting the step fails and the summary becomes the error text; with
  // "fail_on_mismatch" false it completes with status "warn". The summary goes in as an argument,
  // so braces in a file name are not read as format fields.
  if (!passed->get<bool>() && flag_or(step_config(step.config_json), "fail_on_mismatch", true))
    return fail(AppError::Workflow("{}", text));
  return std::optional<std::string>(
      to_json_text(json{{"passed", passed->get<bool>()}, {"status", passed->get<bool>() ? "success" : "warn"},
                        {"summary", text}}));
}

// A clip whose QC verdict is "fail" fails the step; "warn" completes it, saying so.
Result<std::optional<std::string>> settle_qc(const WorkflowStep& step, const json& result) {
  const auto verdict = result.find("overall_status");
  const auto checks = result.find("results");
  if (verdict == result.end() || !verdict->is_string() || checks == result.end() || !checks->is_array())
    return fail(AppError::Workflow("Step '{}': its QC job completed without a verdict", step.name));
  // The counts only serve the texts and the stored result; the outcome follows "overall_status".
  // Entries without a readable severity are not counted as failed or warned but still belong to
  // the total: 2 failures among 5 entries read "2 of 5 checks failed".
  std::size_t failed = 0, warned = 0;
  for (const auto& c : *checks) {
    if (!c.is_object()) continue;
    const auto severity = c.find("severity");
    if (severity == c.end() || !severity->is_string()) continue;
    if (*severity == "fail") ++failed;
    else if (*severity == "warn") ++warned;
  }
  const json cfg = step_config(step.config_json);
  const std::string file = text_or(cfg, "file_path", "");
  // The clip's name comes from the file name without its extension, so "/cards/A001.mov" gives
  // "A001". Without a file path it is the clip id from the settings, then the one from the result,
  // then the words "the clip".
  std::string clip = file.empty() ? text_or(cfg, "clip_id", text_or(result, "clip_id", "the clip"))
                                  : base::path_to_utf8_lossy(std::filesystem::path(file).stem());
  const std::string word = verdict->get<std::string>();
  // A profile with every check turned off checks nothing: that is no QC passed.
  if (checks->empty())
    return fail(AppError::Workflow("QC ran no checks on {}: every check of its profile is turned off", clip));
  if (word == "fail")
    return fail(AppError::Workflow("QC failed: {} of {} checks failed on {}", failed, checks->size(), clip));
  // "fail" and an empty list of checks have already returned. Of the words left only "warn" gets
  // the warning text and status; others take the success branch.
  const std::string summary = word == "warn"
                                  ? fmt::format("{} of {} checks warned on {}", warned, checks->size(), clip)
                                  : fmt::format("All {} checks passed on {}", checks->size(), clip);
  return std::optional<std::string>(to_json_text(json{{"checks", checks->size()},
                                                      {"clip", clip},
                                                      {"failed", failed},
                                                      {"status", word == "warn" ? "warn" : "success"},
                                                      {"summary", summary},
                                                      {"verdict", word},
                                                      {"warnings", warned}}));
}

}  // namespace

// An empty optional means there is no verdict to add. That is the answer for every kind except the
// two below, and also for a step type that cannot be parsed; the job's result is not looked at in
// those cases.
Result<std::optional<std::string>> settle_completed_job(const WorkflowStep& step,
                                                        const std::optional<std::string>& job_result) {
  auto type = parse_step_type(step.step_type);
  if (!type) return std::optional<std::string>();
  if (*type == StepType::MhlVerify) {
    HOLVEX_TRY(auto result, job_result_object(step, job_result));
    return settle_mhl_verify(step, result);
  }
  if (*type == StepType::QcCheck) {
    HOLVEX_TRY(auto result, job_result_object(step, job_result));
    return settle_qc(step, result);
  }
  return std::optional<std::string>();
}

Result<StepOutcome> submit_step_job(const StepServices& services, const WorkflowStep& step,
                                    std::string_view execution_id, std::string_view job_type) {
  QueuedJob job{base::uuid_v4(), std::string(job_type), "", base::now_utc_rfc3339()};
  json payload = step_config(step.config_json);
  // The three keys tie the job to its step and execution, and they replace keys of the same name
  // in the settings. Settings that are not an object cannot take them and go into the payload
  // unchanged.
  if (payload.is_object()) {
    payload["execution_id"] = execution_id;
    payload["step_id"] = step.id;
    payload["step_name"] = step.name;
  }
  job.payload_json = to_json_text(payload);
  // Tested before the database call, because calling an empty function object would throw.
  if (!services.jobs.insert) return fail(AppError::Internal("The job queue is not running"));
  HOLVEX_TRY_VOID(services.db->with([&](db::Connection& c) { return services.jobs.insert(c, job); }));
  log()->info("Submitted {} job {} for step '{}' (execution {})", job.job_type, job.id, step.name, execution_id);
  return StepOutcome{job.id, std::nullopt};
}

Result<StepOutcome> execute_workflow_step(const StepServices& services, const WorkflowStep& step,
                                          std::string_view execution_id) {
  HOLVEX_TRY(auto type, parse_step_type(step.step_type));
  // Has to come before the general job branch: the table also gives this kind the job type
  // "transcode", and from there it would be queued without the flag that marks it as a LUT bake.
  // The flag is set on a copy, so the caller's step keeps its settings.
  if (type == StepType::LutBake) {
    WorkflowStep copy = step;
    json cfg = step_config(step.config_json);
    if (cfg.is_object()) {
      cfg["lut_bake"] = true;
      copy.config_json = to_json_text(cfg);
    }
    return submit_step_job(services, copy, execution_id, "transcode");
  }
  if (auto job_type = step_job_type(type)) return submit_step_job(services, step, execution_id, *job_type);

  // Only kinds with an empty job type get this far. A new inline kind needs a case here as well as
  // its row in kKinds, or it ends in the internal error after the switch.
  switch (type) {
    case StepType::Ingest: {
      const json cfg = step_config(step.config_json);
      const auto source = text_or(cfg, "source_path", "<unset>");
      const auto dest = text_or(cfg, "dest_path", "<unset>");
      log()->info("Ingest step '{}': source={}, dest={}", step.name, source, dest);
      // These kinds note their settings and do nothing else: the result must not read as done work.
      return inline_result(json{{"dest_path", dest}, {"source_path", source}, {"status", kRecordedOnly}});
    }
    case StepType::MetadataCheck: {
      // Read with the project's bounded reader: imported or deployed settings may nest deeply.
      auto read = base::parse_json_text(step.config_json, AppError::Kind::Workflow);
      // Unlike the kinds that use step_config, this one fails on unreadable settings instead of
      // going on with an empty object.
      if (!read)
        return fail(AppError::Workflow("MetadataCheck: invalid config JSON for step '{}': {}", step.name,
                                       read.error().detail()));
      const json cfg = std::move(read->value);
      const auto schema_id = text_or(cfg, "schema_id", "default");
      std::vector<std::string> fields;
      if (cfg.is_object())
        if (auto it = cfg.find("required_fields"); it != cfg.end()) fields = collect_json_strings(*it);
      log()->info("MetadataCheck step '{}': schema_id={}, required_fields={}", step.name, schema_id,
                  debug_list(fields));
      return inline_result(json{{"required_fields_checked", fields}, {"schema_id", schema_id}, {"status", kRecordedOnly}});
    }
    case StepType::ReportGeneration: {
      const auto format = text_or(step_config(step.config_json), "format", "pdf");
      log()->info("ReportGeneration step '{}': format={}", step.name, format);
      return inline_result(json{{"format", format}, {"status", kRecordedOnly}});
    }
    case StepType::Notification: return run_notification(services, step, step_config(step.config_json));
    case StepType::Conditional: {
      const json cfg = step_config(step.config_json);
      const auto field = text_or(cfg, "field", "");
      const auto op = text_or(cfg, "operator", "eq");
      const auto value = text_or(cfg, "value", "");
      const auto actual = text_or(cfg, "actual", "");
      // With actual "12", operator "gt" and value "5" this compares 12 > 5 and is true, although
      // as text "12" sorts before "5". A condition that is not met is still a successful step; the
      // answer is in "condition_met".
      HOLVEX_TRY(bool met, condition_met(step, op, actual, value));
      log()->info("Conditional step '{}': field={}, op={}, expected={}, actual={}, result={}", step.name, field, op,
                  value, actual, met ? "true" : "false");
      return inline_result(json{{"condition_met", met}, {"field", field}, {"operator", op}, {"status", "success"}});
    }
    case StepType::FileDelivery:
      return run_file_delivery_step(services, step, step_config(step.config_json), execution_id);
    case StepType::S3Upload: return run_s3_upload_step(services, step, step_config(step.config_json), execution_id);
    default: break;
  }
  return fail(AppError::Internal("step kind without a runner: {}", step.step_type));
}

Result<WorkflowStep> add_workflow_step(db::Database& db, std::string_view workflow_id, std::string_view step_type,
                                       std::string_view name, const std::optional<std::string>& config_json,
                                       std::optional<std::int32_t> sort_order) {
  // The kind is checked before the database is used, so an unknown one leaves nothing behind.
  HOLVEX_TRY_VOID(parse_step_type(step_type));
  return db.with([&](db::Connection& c) -> Result<WorkflowStep> {
    WorkflowStep s;
    if (sort_order) {
      s.sort_order = *sort_order;
    } else {
      // Counts the existing steps to append the new one: with orders 0 to 3 present it gets 4.
      // Counting and inserting share one database call, so another caller cannot add a step in
      // between. If the list cannot be read, the order is 0.
      auto existing = list_steps(c, workflow_id);
      s.sort_order = existing ? static_cast<std::int32_t>(existing->size()) : 0;
    }
    s.id = base::uuid_v4();
    s.workflow_id = std::string(workflow_id);
    s.step_type = std::string(step_type);
    s.name = std::string(name);
    // Without settings an empty object is stored, which every reader of step settings accepts.
    // Given text is stored as it is and parsed only when the step runs.
    s.config_json = config_json.value_or("{}");
    s.on_failure = "stop";
    s.enabled = true;
    HOLVEX_TRY_VOID(insert_step(c, s));
    return s;
  });
}

}  // namespace holvex::workflow
