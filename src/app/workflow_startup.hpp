#pragma once
// The workflow engine of the running program: its steps reach the job queue's table (and the
// cloud engine's uploads once there is one) through the ports filled here.
#include <memory>

#include "workflow/steps.hpp"

namespace holvex::bridge {
class App;
}

namespace holvex::app {

// The job queue's statements as the workflow steps use them.
workflow::JobPort workflow_job_port();

// Makes the WorkflowEngine (failing the runs an earlier process left open), registers it and
// starts its schedule checker. Needs the Database and the SecretStore.
void register_workflow_engine(bridge::App& app);

}  // namespace holvex::app
