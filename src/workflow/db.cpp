#include "workflow/db.hpp"

#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"

namespace holvex::workflow {

namespace {

// Strict column reads: a text field takes only valid UTF-8 text, a flag or position only an
// integer that fits 32 bits; anything else fails the read with a Database error.
AppError column_fault(std::size_t i, std::string_view wanted) {
  return AppError::Database("Invalid column type at index {}: expected {}", i, wanted);
}

Result<std::optional<std::string>> opt_text_col(const db::Row& row, std::size_t i) {
  const auto& v = row.at(i);
  if (i >= row.size()) return fail(AppError::Database("column index {} out of range", i));
  if (std::holds_alternative<std::nullptr_t>(v)) return std::optional<std::string>();
  const auto* s = std::get_if<std::string>(&v);
  if (!s) return fail(column_fault(i, "text"));
  if (base::utf8_lossy(*s) != *s) return fail(column_fault(i, "valid UTF-8 text"));
  return std::optional<std::string>(*s);
}

Result<std::string> text_col(const db::Row& row, std::size_t i) {
  HOLVEX_TRY(auto t, opt_text_col(row, i));
  if (!t) return fail(column_fault(i, "text, found NULL"));
  return std::move(*t);
}

Result<std::int32_t> i32_col(const db::Row& row, std::size_t i) {
  if (i >= row.size()) return fail(AppError::Database("column index {} out of range", i));
  const auto* n = std::get_if<std::int64_t>(&row.at(i));
  if (!n) return fail(column_fault(i, "an integer"));
  if (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    return fail(AppError::Database("Integer out of range at index {}: {}", i, *n));
  return static_cast<std::int32_t>(*n);
}

Result<bool> flag_col(const db::Row& row, std::size_t i) {
  HOLVEX_TRY(auto n, i32_col(row, i));
  return n != 0;
}

constexpr std::string_view kWorkflowColumns =
    "SELECT id, name, description, status, auto_trigger, cron_schedule, created_at, updated_at";
constexpr std::string_view kStepSelect =
    "SELECT id, workflow_id, step_type, name, sort_order, config_json, on_failure, enabled\n"
    "         FROM workflow_steps";
constexpr std::string_view kExecutionSelect =
    "SELECT id, workflow_id, status, trigger_type, trigger_context, started_at, completed_at, error_message\n"
    "         FROM workflow_executions";
constexpr std::string_view kStepExecutionSelect =
    "SELECT id, execution_id, step_id, status, job_id, result_json, started_at, completed_at, error_message\n"
    "         FROM step_executions";

std::string sql(std::string_view head, std::string_view tail) { return std::string(head) + std::string(tail); }

Result<Workflow> workflow_from_row(const db::Row& r) {
  Workflow w;
  HOLVEX_TRY(w.id, text_col(r, 0));
  HOLVEX_TRY(w.name, text_col(r, 1));
  HOLVEX_TRY(w.description, opt_text_col(r, 2));
  HOLVEX_TRY(w.status, text_col(r, 3));
  HOLVEX_TRY(w.auto_trigger, flag_col(r, 4));
  HOLVEX_TRY(w.cron_schedule, opt_text_col(r, 5));
  HOLVEX_TRY(w.created_at, text_col(r, 6));
  HOLVEX_TRY(w.updated_at, text_col(r, 7));
  return w;
}

Result<WorkflowStep> step_from_row(const db::Row& r) {
  WorkflowStep s;
  HOLVEX_TRY(s.id, text_col(r, 0));
  HOLVEX_TRY(s.workflow_id, text_col(r, 1));
  HOLVEX_TRY(s.step_type, text_col(r, 2));
  HOLVEX_TRY(s.name, text_col(r, 3));
  HOLVEX_TRY(s.sort_order, i32_col(r, 4));
  HOLVEX_TRY(s.config_json, text_col(r, 5));
  HOLVEX_TRY(s.on_failure, text_col(r, 6));
  HOLVEX_TRY(s.enabled, flag_col(r, 7));
  return s;
}

Result<WorkflowExecution> execution_from_row(const db::Row& r) {
  WorkflowExecution e;
  HOLVEX_TRY(e.id, text_col(r, 0));
  HOLVEX_TRY(e.workflow_id, text_col(r, 1));
  HOLVEX_TRY(e.status, text_col(r, 2));
  HOLVEX_TRY(e.trigger_type, text_col(r, 3));
  HOLVEX_TRY(e.trigger_context, opt_text_col(r, 4));
  HOLVEX_TRY(e.started_at, text_col(r, 5));
  HOLVEX_TRY(e.completed_at, opt_text_col(r, 6));
  HOLVEX_TRY(e.error_message, opt_text_col(r, 7));
  return e;
}

Result<StepExecution> step_execution_from_row(const db::Row& r) {
  StepExecution e;
  HOLVEX_TRY(e.id, text_col(r, 0));
  HOLVEX_TRY(e.execution_id, text_col(r, 1));
  HOLVEX_TRY(e.step_id, text_col(r, 2));
  HOLVEX_TRY(e.status, text_col(r, 3));
  HOLVEX_TRY(e.job_id, opt_text_col(r, 4));
  HOLVEX_TRY(e.result_json, opt_text_col(r, 5));
  HOLVEX_TRY(e.started_at, opt_text_col(r, 6));
  HOLVEX_TRY(e.completed_at, opt_text_col(r, 7));
  HOLVEX_TRY(e.error_message, opt_text_col(r, 8));
  return e;
}

template <class T, class F>
Result<std::optional<T>> load_one(db::Connection& conn, const std::string& q, std::string_view id, F&& from_row) {
  HOLVEX_TRY(auto row, conn.query_opt(q, {id}));
  if (!row) return std::optional<T>();
  HOLVEX_TRY(auto rec, from_row(*row));
  return std::optional<T>(std::move(rec));
}

template <class T, class F>
Result<std::vector<T>> load_all(db::Connection& conn, const std::string& q, db::Params params, F&& from_row) {
  HOLVEX_TRY(auto rows, conn.query(q, params));
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HOLVEX_TRY(auto rec, from_row(row));
    out.push_back(std::move(rec));
  }
  return out;
}

constexpr std::string_view kChannelSelect =
    "SELECT id, name, channel_type, config_json, enabled, created_at FROM notification_channels";

// Protected settings are decrypted; any other stored text is plain and kept as it is.
Result<std::string> plain_settings(const crypto::FieldKey& key, std::string stored) {
  if (stored.size() >= crypto::kEncryptedPrefix.size() && stored.starts_with(crypto::kEncryptedPrefix))
    return crypto::decrypt_field(key, stored);
  return stored;
}

// The columns in select order; `config_json` still as stored.
Result<NotificationChannel> channel_from_row(const db::Row& row) {
  NotificationChannel ch;
  HOLVEX_TRY(ch.id, row.text(0));
  HOLVEX_TRY(ch.name, row.text(1));
  HOLVEX_TRY(ch.channel_type, row.text(2));
  HOLVEX_TRY(ch.config_json, row.text(3));
  HOLVEX_TRY(ch.enabled, row.flag(4));
  HOLVEX_TRY(ch.created_at, row.text(5));
  return ch;
}

}  // namespace

Result<std::string_view> parse_workflow_status(std::string_view text) {
  for (auto s : {kStatusDraft, kStatusActive, kStatusArchived})
    if (text == s) return s;
  return fail(AppError::Workflow("Unknown workflow status: {}", text));
}

ojson workflow_to_json(const Workflow& w) {
  ojson o = ojson::object();
  o["id"] = w.id;
  o["name"] = w.name;
  o["description"] = json_opt(w.description);
  o["status"] = w.status;
  o["auto_trigger"] = w.auto_trigger;
  o["cron_schedule"] = json_opt(w.cron_schedule);
  o["created_at"] = w.created_at;
  o["updated_at"] = w.updated_at;
  return o;
}

ojson workflow_step_to_json(const WorkflowStep& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["workflow_id"] = s.workflow_id;
  o["step_type"] = s.step_type;
  o["name"] = s.name;
  o["sort_order"] = s.sort_order;
  o["config_json"] = s.config_json;
  o["on_failure"] = s.on_failure;
  o["enabled"] = s.enabled;
  return o;
}

ojson workflow_execution_to_json(const WorkflowExecution& e) {
  ojson o = ojson::object();
  o["id"] = e.id;
  o["workflow_id"] = e.workflow_id;
  o["status"] = e.status;
  o["trigger_type"] = e.trigger_type;
  o["trigger_context"] = json_opt(e.trigger_context);
  o["started_at"] = e.started_at;
  o["completed_at"] = json_opt(e.completed_at);
  o["error_message"] = json_opt(e.error_message);
  return o;
}

ojson step_execution_to_json(const StepExecution& e) {
  ojson o = ojson::object();
  o["id"] = e.id;
  o["execution_id"] = e.execution_id;
  o["step_id"] = e.step_id;
  o["status"] = e.status;
  o["job_id"] = json_opt(e.job_id);
  o["result_json"] = json_opt(e.result_json);
  o["started_at"] = json_opt(e.started_at);
  o["completed_at"] = json_opt(e.completed_at);
  o["error_message"] = json_opt(e.error_message);
  return o;
}

Result<void> insert_workflow(db::Connection& conn, const Workflow& w) {
  HOLVEX_TRY_VOID(conn.execute(
      "INSERT INTO workflows (id, name, description, status, auto_trigger, cron_schedule, created_at, updated_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {w.id, w.name, w.description, w.status, w.auto_trigger, w.cron_schedule, w.created_at, w.updated_at}));
  return {};
}

Result<std::optional<Workflow>> load_workflow(db::Connection& conn, std::string_view id) {
  return load_one<Workflow>(conn, sql(kWorkflowColumns, " FROM workflows WHERE id = ?1"), id, workflow_from_row);
}

Result<std::vector<Workflow>> list_workflows(db::Connection& conn) {
  return load_all<Workflow>(conn, sql(kWorkflowColumns, " FROM workflows ORDER BY updated_at DESC"), {},
                            workflow_from_row);
}

Result<std::vector<Workflow>> list_scheduled_workflows(db::Connection& conn) {
  return load_all<Workflow>(
      conn, sql(kWorkflowColumns, "\n         FROM workflows WHERE cron_schedule IS NOT NULL AND status = 'active'"),
      {}, workflow_from_row);
}

Result<std::vector<Workflow>> list_auto_trigger_workflows(db::Connection& conn) {
  return load_all<Workflow>(
      conn, sql(kWorkflowColumns, "\n         FROM workflows WHERE auto_trigger = 1 AND status = 'active'"), {},
      workflow_from_row);
}

Result<void> save_workflow(db::Connection& conn, const Workflow& w) {
  HOLVEX_TRY_VOID(conn.execute(
      "UPDATE workflows SET name = ?1, description = ?2, status = ?3, auto_trigger = ?4, cron_schedule = ?5, "
      "updated_at = ?6\n         WHERE id = ?7",
      {w.name, w.description, w.status, w.auto_trigger, w.cron_schedule, w.updated_at, w.id}));
  return {};
}

Result<void> erase_workflow(db::Connection& conn, std::string_view id) {
  HOLVEX_TRY_VOID(conn.execute("DELETE FROM workflows WHERE id = ?1", {id}));
  return {};
}

Result<void> insert_step(db::Connection& conn, const WorkflowStep& s) {
  HOLVEX_TRY_VOID(conn.execute(
      "INSERT INTO workflow_steps (id, workflow_id, step_type, name, sort_order, config_json, on_failure, enabled)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {s.id, s.workflow_id, s.step_type, s.name, s.sort_order, s.config_json, s.on_failure, s.enabled}));
  return {};
}

Result<std::optional<WorkflowStep>> load_step(db::Connection& conn, std::string_view id) {
  return load_one<WorkflowStep>(conn, sql(kStepSelect, " WHERE id = ?1"), id, step_from_row);
}

Result<std::vector<WorkflowStep>> list_steps(db::Connection& conn, std::string_view workflow_id) {
  return load_all<WorkflowStep>(conn, sql(kStepSelect, " WHERE workflow_id = ?1 ORDER BY sort_order ASC"),
                                {workflow_id}, step_from_row);
}

Result<void> save_step(db::Connection& conn, const WorkflowStep& s) {
  HOLVEX_TRY_VOID(conn.execute(
      "UPDATE workflow_steps SET name = ?1, config_json = ?2, on_failure = ?3, enabled = ?4, sort_order = ?5\n"
      "         WHERE id = ?6",
      {s.name, s.config_json, s.on_failure, s.enabled, s.sort_order, s.id}));
  return {};
}

Result<void> save_step_order(db::Connection& conn, std::string_view workflow_id,
                             const std::vector<std::string>& step_ids) {
  std::int32_t position = 0;
  for (const auto& id : step_ids) {
    HOLVEX_TRY_VOID(conn.execute("UPDATE workflow_steps SET sort_order = ?1 WHERE id = ?2 AND workflow_id = ?3",
                                 {position, id, workflow_id}));
    ++position;
  }
  return {};
}

Result<void> erase_step(db::Connection& conn, std::string_view id) {
  HOLVEX_TRY_VOID(conn.execute("DELETE FROM workflow_steps WHERE id = ?1", {id}));
  return {};
}

Result<void> insert_execution(db::Connection& conn, const WorkflowExecution& e) {
  HOLVEX_TRY_VOID(conn.execute(
      "INSERT INTO workflow_executions (id, workflow_id, status, trigger_type, trigger_context, started_at, "
      "completed_at, error_message)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {e.id, e.workflow_id, e.status, e.trigger_type, e.trigger_context, e.started_at, e.completed_at,
       e.error_message}));
  return {};
}

Result<std::optional<WorkflowExecution>> load_execution(db::Connection& conn, std::string_view id) {
  return load_one<WorkflowExecution>(conn, sql(kExecutionSelect, " WHERE id = ?1"), id, execution_from_row);
}

Result<std::vector<WorkflowExecution>> list_executions(db::Connection& conn, std::string_view workflow_id) {
  return load_all<WorkflowExecution>(conn, sql(kExecutionSelect, " WHERE workflow_id = ?1 ORDER BY started_at DESC"),
                                     {workflow_id}, execution_from_row);
}

Result<void> save_execution_status(db::Connection& conn, const WorkflowExecution& e) {
  HOLVEX_TRY_VOID(
      conn.execute("UPDATE workflow_executions SET status = ?1, completed_at = ?2, error_message = ?3 WHERE id = ?4",
                   {e.status, e.completed_at, e.error_message, e.id}));
  return {};
}

Result<void> insert_step_execution(db::Connection& conn, const StepExecution& e) {
  HOLVEX_TRY_VOID(conn.execute(
      "INSERT INTO step_executions (id, execution_id, step_id, status, job_id, result_json, started_at, "
      "completed_at, error_message)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {e.id, e.execution_id, e.step_id, e.status, e.job_id, e.result_json, e.started_at, e.completed_at,
       e.error_message}));
  return {};
}

Result<void> save_step_execution(db::Connection& conn, const StepExecution& e) {
  HOLVEX_TRY_VOID(conn.execute(
      "UPDATE step_executions SET status = ?1, job_id = ?2, result_json = ?3, started_at = ?4, completed_at = ?5, "
      "error_message = ?6\n         WHERE id = ?7",
      {e.status, e.job_id, e.result_json, e.started_at, e.completed_at, e.error_message, e.id}));
  return {};
}

Result<std::vector<StepExecution>> list_step_executions(db::Connection& conn, std::string_view execution_id) {
  return load_all<StepExecution>(conn, sql(kStepExecutionSelect, " WHERE execution_id = ?1 ORDER BY started_at ASC"),
                                 {execution_id}, step_execution_from_row);
}

ojson notification_channel_to_json(const NotificationChannel& channel) {
  ojson out = ojson::object();
  out["id"] = channel.id;
  out["name"] = channel.name;
  out["channel_type"] = channel.channel_type;
  out["config_json"] = channel.config_json;
  out["enabled"] = channel.enabled;
  out["created_at"] = channel.created_at;
  return out;
}

Result<void> insert_channel(db::Connection& conn, const crypto::FieldKey& key, const NotificationChannel& channel) {
  HOLVEX_TRY(auto stored, crypto::encrypt_field(key, channel.config_json));
  HOLVEX_TRY_VOID(conn.execute(
      "INSERT INTO notification_channels (id, name, channel_type, config_json, enabled, created_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {channel.id, channel.name, channel.channel_type, stored, channel.enabled, channel.created_at}));
  return {};
}

Result<std::optional<NotificationChannel>> load_channel(db::Connection& conn, const crypto::FieldKey& key,
                                                        std::string_view id) {
  HOLVEX_TRY(auto row, conn.query_opt(std::string(kChannelSelect) + " WHERE id = ?1", {id}));
  if (!row) return std::optional<NotificationChannel>();
  HOLVEX_TRY(auto ch, channel_from_row(*row));
  HOLVEX_TRY(ch.config_json, plain_settings(key, std::move(ch.config_json)));
  return std::optional<NotificationChannel>(std::move(ch));
}

Result<std::vector<NotificationChannel>> list_channels(db::Connection& conn, const crypto::FieldKey& key) {
  HOLVEX_TRY(auto rows, conn.query(std::string(kChannelSelect) + " ORDER BY created_at DESC"));
  std::vector<NotificationChannel> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HOLVEX_TRY(auto ch, channel_from_row(row));
    auto plain = plain_settings(key, std::move(ch.config_json));
    if (plain) {
      ch.config_json = std::move(*plain);
    } else {
      base::log::logger("holvex_lib::workflow::notification")
          ->warn("Notification channel '{}' ({}) is listed without its settings: {}", ch.name, ch.id,
                 plain.error().message());
      ch.config_json.clear();
    }
    out.push_back(std::move(ch));
  }
  return out;
}

Result<void> save_channel(db::Connection& conn, const crypto::FieldKey& key, const NotificationChannel& channel) {
  HOLVEX_TRY(auto stored, crypto::encrypt_field(key, channel.config_json));
  HOLVEX_TRY_VOID(conn.execute(
      "UPDATE notification_channels SET name = ?1, config_json = ?2, enabled = ?3 WHERE id = ?4",
      {channel.name, stored, channel.enabled, channel.id}));
  return {};
}

Result<void> erase_channel(db::Connection& conn, std::string_view id) {
  HOLVEX_TRY_VOID(conn.execute("DELETE FROM notification_channels WHERE id = ?1", {id}));
  return {};
}

}  // namespace holvex::workflow
