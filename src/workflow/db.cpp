/*
 * Stores workflows, their steps, their executions and the notification channels. Inserts and reads
 * of most records go through shared templates whose columns come from the record type, while
 * updates spell out the columns they may change. Channels take a separate path: config_json is
 * encrypted on the way in and decrypted on the way out with the key the caller passes. No function
 * here opens a transaction, so a caller whose changes must hold together has to provide one.
 */
#include "workflow/db.hpp"

#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"
#include "db/record.hpp"

namespace holvex::workflow {

namespace {

// The tail is appended as it stands, so it must begin with a space.
template <class T>
std::string select_of(std::string_view tail) {
  return db::select_sql<T>() + std::string(tail);
}

// A missing row is a success holding an empty optional; an error means that the query failed or
// the row could not be read.
template <class T>
Result<std::optional<T>> load_one(db::Connection& conn, const std::string& q, std::string_view id) {
  HOLVEX_TRY(auto row, conn.query_opt(q, {id}));
  if (!row) return std::optional<T>();
  HOLVEX_TRY(auto rec, db::read_row<T>(*row));
  return std::optional<T>(std::move(rec));
}

template <class T>
Result<std::vector<T>> load_all(db::Connection& conn, const std::string& q, db::Params params) {
  HOLVEX_TRY(auto rows, conn.query(q, params));
  return db::read_rows<T>(rows);
}

template <class T>
Result<void> insert_record(db::Connection& conn, const T& v) {
  // Built once for each record type, on its first insert, and reused afterwards.
  static const std::string insert = db::insert_sql<T>();
  HOLVEX_TRY_VOID(conn.execute(insert, db::params_of(v)));
  return {};
}

// Protected settings are decrypted; any other stored text is plain and kept as it is.
Result<std::string> plain_settings(const crypto::FieldKey& key, std::string stored) {
  // A failed decryption goes back as an error, which the two callers treat differently:
  // load_channel fails, list_channels keeps the channel without its settings.
  if (stored.size() >= crypto::kEncryptedPrefix.size() && stored.starts_with(crypto::kEncryptedPrefix))
    return crypto::decrypt_field(key, stored);
  return stored;
}

}  // namespace

// Compares exactly, case included, and returns the matching constant instead of `text`, so the
// result does not point into the caller's buffer.
Result<std::string_view> parse_workflow_status(std::string_view text) {
  for (auto s : {kStatusDraft, kStatusActive, kStatusArchived})
    if (text == s) return s;
  return fail(AppError::Workflow("Unknown workflow status: {}", text));
}

ojson workflow_to_json(const Workflow& w) { return base::write_fields(w); }

ojson workflow_step_to_json(const WorkflowStep& s) { return base::write_fields(s); }

ojson workflow_execution_to_json(const WorkflowExecution& e) { return base::write_fields(e); }

ojson step_execution_to_json(const StepExecution& e) { return base::write_fields(e); }

Result<void> insert_workflow(db::Connection& conn, const Workflow& w) { return insert_record(conn, w); }

Result<std::optional<Workflow>> load_workflow(db::Connection& conn, std::string_view id) {
  return load_one<Workflow>(conn, select_of<Workflow>(" WHERE id = ?1"), id);
}

Result<std::vector<Workflow>> list_workflows(db::Connection& conn) {
  return load_all<Workflow>(conn, select_of<Workflow>(" ORDER BY updated_at DESC"), {});
}

// A workflow needs both a schedule and the status 'active' to be listed, so a change of status
// alone takes it out while its cron_schedule is kept.
Result<std::vector<Workflow>> list_scheduled_workflows(db::Connection& conn) {
  return load_all<Workflow>(
      conn, select_of<Workflow>(" WHERE cron_schedule IS NOT NULL AND status = 'active'"), {});
}

Result<std::vector<Workflow>> list_auto_trigger_workflows(db::Connection& conn) {
  return load_all<Workflow>(
      conn, select_of<Workflow>(" WHERE auto_trigger = 1 AND status = 'active'"), {});
}

// Writes just the six columns named here. The changed-row count is dropped, so an id that matches
// no row still reports success.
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

Result<void> insert_step(db::Connection& conn, const WorkflowStep& s) { return insert_record(conn, s); }

Result<std::optional<WorkflowStep>> load_step(db::Connection& conn, std::string_view id) {
  return load_one<WorkflowStep>(conn, select_of<WorkflowStep>(" WHERE id = ?1"), id);
}

Result<std::vector<WorkflowStep>> list_steps(db::Connection& conn, std::string_view workflow_id) {
  return load_all<WorkflowStep>(conn, select_of<WorkflowStep>(" WHERE workflow_id = ?1 ORDER BY sort_order ASC"),
                                {workflow_id});
}

// workflow_id is not among the columns written, so a step stays with its workflow.
Result<void> save_step(db::Connection& conn, const WorkflowStep& s) {
  HOLVEX_TRY_VOID(conn.execute(
      "UPDATE workflow_steps SET name = ?1, config_json = ?2, on_failure = ?3, enabled = ?4, sort_order = ?5\n"
      "         WHERE id = ?6",
      {s.name, s.config_json, s.on_failure, s.enabled, s.sort_order, s.id}));
  return {};
}

// Numbers the steps from 0 in list order: {"c", "a", "b"} gives c 0, a 1 and b 2. An id of another
// workflow matches no row yet uses up its position, and steps absent from the list keep their old
// sort_order. The first failure returns at once with the earlier updates already run, so
// all-or-nothing needs a transaction around the call.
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

Result<void> insert_execution(db::Connection& conn, const WorkflowExecution& e) { return insert_record(conn, e); }

Result<std::optional<WorkflowExecution>> load_execution(db::Connection& conn, std::string_view id) {
  return load_one<WorkflowExecution>(conn, select_of<WorkflowExecution>(" WHERE id = ?1"), id);
}

Result<std::vector<WorkflowExecution>> list_executions(db::Connection& conn, std::string_view workflow_id) {
  return load_all<WorkflowExecution>(conn, select_of<WorkflowExecution>(" WHERE workflow_id = ?1 ORDER BY started_at DESC"),
                                     {workflow_id});
}

// Changes only how the execution stands or ended; workflow_id and started_at stay as inserted.
Result<void> save_execution_status(db::Connection& conn, const WorkflowExecution& e) {
  HOLVEX_TRY_VOID(
      conn.execute("UPDATE workflow_executions SET status = ?1, completed_at = ?2, error_message = ?3 WHERE id = ?4",
                   {e.status, e.completed_at, e.error_message, e.id}));
  return {};
}

Result<void> insert_step_execution(db::Connection& conn, const StepExecution& e) { return insert_record(conn, e); }

Result<void> save_step_execution(db::Connection& conn, const StepExecution& e) {
  HOLVEX_TRY_VOID(conn.execute(
      "UPDATE step_executions SET status = ?1, job_id = ?2, result_json = ?3, started_at = ?4, completed_at = ?5, "
      "error_message = ?6\n         WHERE id = ?7",
      {e.status, e.job_id, e.result_json, e.started_at, e.completed_at, e.error_message, e.id}));
  return {};
}

Result<std::vector<StepExecution>> list_step_executions(db::Connection& conn, std::string_view execution_id) {
  return load_all<StepExecution>(conn, select_of<StepExecution>(" WHERE execution_id = ?1 ORDER BY started_at ASC"),
                                 {execution_id});
}

ojson notification_channel_to_json(const NotificationChannel& channel) { return base::write_fields(channel); }

// The statement is written out because `stored`, the encrypted text, must be bound in place of
// channel.config_json; insert_record would bind the record's own plain text. If encryption fails,
// no row is written.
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
  HOLVEX_TRY(auto row, conn.query_opt(db::select_sql<NotificationChannel>() + " WHERE id = ?1", {id}));
  if (!row) return std::optional<NotificationChannel>();
  HOLVEX_TRY(auto ch, db::read_row<NotificationChannel>(*row));
  // An error here ends the load, so the channel is not returned with its settings still encrypted.
  HOLVEX_TRY(ch.config_json, plain_settings(key, std::move(ch.config_json)));
  return std::optional<NotificationChannel>(std::move(ch));
}

// Settings that cannot be decrypted do not hide the other channels: the failure is logged and the
// channel still listed. An empty config_json in the result can therefore mean unreadable settings.
// A failed query or an unreadable row still fails the whole list.
Result<std::vector<NotificationChannel>> list_channels(db::Connection& conn, const crypto::FieldKey& key) {
  HOLVEX_TRY(auto rows, conn.query(db::select_sql<NotificationChannel>() + " ORDER BY created_at DESC"));
  std::vector<NotificationChannel> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HOLVEX_TRY(auto ch, db::read_row<NotificationChannel>(row));
    auto plain = plain_settings(key, std::move(ch.config_json));
    if (plain) {
      ch.config_json = std::move(*plain);
    } else {
      base::log::logger("holvex_lib::workflow::notification")
          ->warn("Notification channel '{}' ({}) is listed without its settings: {}", ch.name, ch.id,
                 plain.error().message());
      // config_json was moved from above and its value is unspecified, so it is emptied
      // explicitly.
      ch.config_json.clear();
    }
    out.push_back(std::move(ch));
  }
  return out;
}

// Encrypts on every save, so settings that were stored as plain text are replaced by their
// encrypted form. channel_type and created_at are not updated.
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
