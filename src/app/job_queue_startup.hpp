#pragma once
// The job queue's two steps of the start-up hook, and what the queue and its job kinds are
// given from the application's services.
#include "job_queue/queue.hpp"

namespace holvex::bridge {
class App;
}

namespace holvex::app {

// The queue's view of the application: its events, and the render farm and portal sync
// engine as registered at each use.
job_queue::QueueDeps queue_deps(bridge::App& app);

// The product's job kinds, with what each needs taken from the services now: each
// subsystem that owns a kind adds its one line here.
void register_product_job_kinds(job_queue::JobKindRegistry& registry, bridge::App& app);

// Recovers the jobs an earlier run left running and registers RecoveredJobs with them
// (empty when the recovery failed, which is logged). Needs the Database service.
void register_recovered_jobs(bridge::App& app);

// Builds the JobQueue, which starts its workers and disk monitor, and registers it.
// Needs the Database service; runs after register_recovered_jobs.
void register_job_queue(bridge::App& app);

}  // namespace holvex::app
