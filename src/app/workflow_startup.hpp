#pragma once
// The workflow engine of the running program: its steps reach the job queue's table and the
// cloud engine's uploads through the ports filled here.
#include <functional>
#include <memory>

#include "base/events.hpp"

#include "workflow/steps.hpp"

namespace holvex::bridge {
class App;
}
namespace holvex::cloud {
class CloudEngine;
}

namespace holvex::app {

// The job queue's statements as the workflow steps use them.
workflow::JobPort workflow_job_port();

// The cloud engine as the upload step uses it: rows recorded in `cloud_uploads` and handed
// to the engine that `engine_of` finds at that moment ("upload-progress" to `events`).
workflow::CloudPort workflow_cloud_port(std::function<std::shared_ptr<cloud::CloudEngine>()> engine_of,
                                        base::EventSink* events);

// Makes the WorkflowEngine (failing the runs an earlier process left open), registers it and
// starts its schedule checker. Needs the Database and the SecretStore.
void register_workflow_engine(bridge::App& app);

}  // namespace holvex::app
