#pragma once
// The portable form of a workflow (name, description, steps without ids or triggers): the
// export text, the strict import reader, and the three built-in templates in the same form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "workflow/db.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::workflow {

struct WorkflowStepExport {
  std::string step_type;
  std::string name;
  std::int32_t sort_order = 0;
  std::string config_json;
  std::string on_failure;
  bool enabled = true;

  bool operator==(const WorkflowStepExport&) const = default;
};
inline constexpr auto fields_of(std::type_identity<WorkflowStepExport>) {
  using R = WorkflowStepExport;
  return base::fields<R>("WorkflowStepExport", base::field("step_type", &R::step_type), base::field("name", &R::name),
                         base::field("sort_order", &R::sort_order), base::field("config_json", &R::config_json),
                         base::field("on_failure", &R::on_failure), base::field("enabled", &R::enabled));
}

struct WorkflowExport {
  std::string name;
  std::optional<std::string> description;
  std::vector<WorkflowStepExport> steps;

  bool operator==(const WorkflowExport&) const = default;
};
inline constexpr auto fields_of(std::type_identity<WorkflowExport>) {
  using R = WorkflowExport;
  return base::fields<R>("WorkflowExport", base::field("name", &R::name), base::field("description", &R::description),
                         base::field("steps", &R::steps));
}

WorkflowStepExport step_export_of(const WorkflowStep& step);
ojson workflow_export_to_json(const WorkflowExport& w);

// Reads the text as one WorkflowExport (object or array form, other keys passed over, no key
// twice, sort_order a 32-bit integer, enabled a boolean, nothing after the value). The message
// names the fault and ends with "at line L column C".
Result<WorkflowExport> read_workflow_export(std::string_view text);

// The stored workflow and its steps as the export text (two-space indentation).
Result<std::string> export_workflow(db::Database& db, std::string_view id);
// A new draft with new ids from an export text.
Result<Workflow> import_workflow(db::Database& db, std::string_view text);

// The built-in templates, always in the same order.
std::vector<WorkflowExport> builtin_workflow_templates();
// Name compared with ASCII letters folded, nothing trimmed.
std::optional<WorkflowExport> find_workflow_template(std::string_view name);
// A new draft workflow with the template's steps.
Result<Workflow> create_workflow_from_template(db::Database& db, std::string_view template_name);

// Inserts a draft workflow holding these steps under one hold of the lock (no transaction).
Result<Workflow> insert_workflow_with_steps(db::Connection& conn, std::string name,
                                            std::optional<std::string> description,
                                            const std::vector<WorkflowStepExport>& steps);

}  // namespace holvex::workflow
