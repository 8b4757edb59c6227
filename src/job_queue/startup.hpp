#pragma once
// The job queue's two steps of the start-up hook.
#include "core/app.hpp"

namespace holvex::job_queue {

// Recovers the jobs an earlier run left running and registers RecoveredJobs with them
// (empty when the recovery failed, which is logged). Needs the Database service.
void register_recovered_jobs(core::App& app);

// Builds the JobQueue, which starts its workers and disk monitor, and registers it.
// Needs the Database service; runs after register_recovered_jobs.
void register_job_queue(core::App& app);

}  // namespace holvex::job_queue
