#pragma once
// The workflow tables: the row records, their JSON forms and one statement per operation.
// Every operation runs on a connection whose Database lock the caller holds; nothing here
// locks or opens a transaction. Channel settings are stored protected with the field key and
// handed out plain.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "crypto/field.hpp"

namespace holvex::db {
class Connection;
}

namespace holvex::workflow {

// The three workflow statuses, stored as written.
inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusArchived = "archived";

// Exactly "draft", "active" or "archived"; anything else is "Unknown workflow status: X".
Result<std::string_view> parse_workflow_status(std::string_view text);

struct Workflow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string status;
  bool auto_trigger = false;
  std::optional<std::string> cron_schedule;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Workflow&) const = default;
};

inline constexpr auto fields_of(std::type_identity<Workflow>) {
  using R = Workflow;
  return base::fields<R>("Workflow",
      base::field("id", &R::id),
      base::field("name", &R::name),
      base::field("description", &R::description),
      base::field("status", &R::status),
      base::field("auto_trigger", &R::auto_trigger),
      base::field("cron_schedule", &R::cron_schedule),
      base::field("created_at", &R::created_at),
      base::field("updated_at", &R::updated_at));
}
inline constexpr std::string_view db_table(std::type_identity<Workflow>) { return "workflows"; }

struct WorkflowStep {
  std::string id;
  std::string workflow_id;
  std::string step_type;
  std::string name;
  std::int32_t sort_order = 0;
  std::string config_json = "{}";
  std::string on_failure = "stop";
  bool enabled = true;

  bool operator==(const WorkflowStep&) const = default;
};

inline constexpr auto fields_of(std::type_identity<WorkflowStep>) {
  using R = WorkflowStep;
  return base::fields<R>("WorkflowStep",
      base::field("id", &R::id),
      base::field("workflow_id", &R::workflow_id),
      base::field("step_type", &R::step_type),
      base::field("name", &R::name),
      base::field("sort_order", &R::sort_order),
      base::field("config_json", &R::config_json),
      base::field("on_failure", &R::on_failure),
      base::field("enabled", &R::enabled));
}
inline constexpr std::string_view db_table(std::type_identity<WorkflowStep>) { return "workflow_steps"; }

struct WorkflowExecution {
  std::string id;
  std::string workflow_id;
  std::string status;
  std::string trigger_type;
  std::optional<std::string> trigger_context;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error_message;

  bool operator==(const WorkflowExecution&) const = default;
};

inline constexpr auto fields_of(std::type_identity<WorkflowExecution>) {
  using R = WorkflowExecution;
  return base::fields<R>("WorkflowExecution",
      base::field("id", &R::id),
      base::field("workflow_id", &R::workflow_id),
      base::field("status", &R::status),
      base::field("trigger_type", &R::trigger_type),
      base::field("trigger_context", &R::trigger_context),
      base::field("started_at", &R::started_at),
      base::field("completed_at", &R::completed_at),
      base::field("error_message", &R::error_message));
}
inline constexpr std::string_view db_table(std::type_identity<WorkflowExecution>) { return "workflow_executions"; }

struct StepExecution {
  std::string id;
  std::string execution_id;
  std::string step_id;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> result_json;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error_message;

  bool operator==(const StepExecution&) const = default;
};

inline constexpr auto fields_of(std::type_identity<StepExecution>) {
  using R = StepExecution;
  return base::fields<R>("StepExecution",
      base::field("id", &R::id),
      base::field("execution_id", &R::execution_id),
      base::field("step_id", &R::step_id),
      base::field("status", &R::status),
      base::field("job_id", &R::job_id),
      base::field("result_json", &R::result_json),
      base::field("started_at", &R::started_at),
      base::field("completed_at", &R::completed_at),
      base::field("error_message", &R::error_message));
}
inline constexpr std::string_view db_table(std::type_identity<StepExecution>) { return "step_executions"; }

// The compact forms the commands answer: fields in declaration order, JSON documents as strings.
ojson workflow_to_json(const Workflow& w);
ojson workflow_step_to_json(const WorkflowStep& s);
ojson workflow_execution_to_json(const WorkflowExecution& e);
ojson step_execution_to_json(const StepExecution& e);

Result<void> insert_workflow(db::Connection& conn, const Workflow& w);
Result<std::optional<Workflow>> load_workflow(db::Connection& conn, std::string_view id);
Result<std::vector<Workflow>> list_workflows(db::Connection& conn);  // most recently changed first
Result<std::vector<Workflow>> list_scheduled_workflows(db::Connection& conn);
Result<std::vector<Workflow>> list_auto_trigger_workflows(db::Connection& conn);
// Rewrites everything but id and created_at.
Result<void> save_workflow(db::Connection& conn, const Workflow& w);
Result<void> erase_workflow(db::Connection& conn, std::string_view id);

Result<void> insert_step(db::Connection& conn, const WorkflowStep& s);
Result<std::optional<WorkflowStep>> load_step(db::Connection& conn, std::string_view id);
Result<std::vector<WorkflowStep>> list_steps(db::Connection& conn, std::string_view workflow_id);  // by sort_order
// Rewrites name, settings, failure policy, enabled flag and position.
Result<void> save_step(db::Connection& conn, const WorkflowStep& s);
// Numbers the listed steps 0, 1, 2 ... in list order; an id of another workflow uses up its
// number and changes nothing. Stops at the first failure, keeping what was renumbered.
Result<void> save_step_order(db::Connection& conn, std::string_view workflow_id,
                             const std::vector<std::string>& step_ids);
Result<void> erase_step(db::Connection& conn, std::string_view id);

Result<void> insert_execution(db::Connection& conn, const WorkflowExecution& e);
Result<std::optional<WorkflowExecution>> load_execution(db::Connection& conn, std::string_view id);
Result<std::vector<WorkflowExecution>> list_executions(db::Connection& conn, std::string_view workflow_id);
// Writes status, completed_at and error_message.
Result<void> save_execution_status(db::Connection& conn, const WorkflowExecution& e);

Result<void> insert_step_execution(db::Connection& conn, const StepExecution& e);
Result<void> save_step_execution(db::Connection& conn, const StepExecution& e);
// Earliest start first; rows that never started come first.
Result<std::vector<StepExecution>> list_step_executions(db::Connection& conn, std::string_view execution_id);

struct NotificationChannel {
  std::string id;
  std::string name;
  std::string channel_type;
  std::string config_json;  // always the plain settings
  bool enabled = true;
  std::string created_at;

  bool operator==(const NotificationChannel&) const = default;
};

inline constexpr auto fields_of(std::type_identity<NotificationChannel>) {
  using R = NotificationChannel;
  return base::fields<R>("NotificationChannel",
      base::field("id", &R::id),
      base::field("name", &R::name),
      base::field("channel_type", &R::channel_type),
      base::field("config_json", &R::config_json),
      base::field("enabled", &R::enabled),
      base::field("created_at", &R::created_at));
}
inline constexpr std::string_view db_table(std::type_identity<NotificationChannel>) { return "notification_channels"; }

// Compact form the commands answer: the fields in declaration order, `config_json` as a string.
ojson notification_channel_to_json(const NotificationChannel& channel);

Result<void> insert_channel(db::Connection& conn, const crypto::FieldKey& key, const NotificationChannel& channel);
// Nothing when no row has the id; a protected value that does not decrypt is an error.
Result<std::optional<NotificationChannel>> load_channel(db::Connection& conn, const crypto::FieldKey& key,
                                                        std::string_view id);
// Newest first. A row whose protected settings no longer decrypt is listed with empty
// settings and a warning, so that the user can still see and delete it.
Result<std::vector<NotificationChannel>> list_channels(db::Connection& conn, const crypto::FieldKey& key);
// Rewrites name, settings (protected again) and the enabled flag; type and creation time stay.
Result<void> save_channel(db::Connection& conn, const crypto::FieldKey& key, const NotificationChannel& channel);
Result<void> erase_channel(db::Connection& conn, std::string_view id);

}  // namespace holvex::workflow
