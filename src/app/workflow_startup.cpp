#include "app/workflow_startup.hpp"

#include "base/log.hpp"
#include "bridge/app.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "job_queue/db.hpp"
#include "workflow/engine.hpp"

namespace holvex::app {

workflow::JobPort workflow_job_port() {
  workflow::JobPort port;
  port.insert = [](db::Connection& c, const workflow::QueuedJob& q) {
    job_queue::Job job;
    job.id = q.id;
    job.job_type = q.job_type;
    job.status = std::string(job_queue::kStatusQueued);
    job.priority = 0;
    job.payload_json = q.payload_json;
    job.created_at = q.created_at;
    return job_queue::insert_job(c, job);
  };
  port.status = [](db::Connection& c, std::string_view id) -> Result<std::optional<std::string>> {
    HOLVEX_TRY(auto job, job_queue::load_job(c, id));
    if (!job) return std::optional<std::string>();
    return std::optional<std::string>(job->status);
  };
  return port;
}

void register_workflow_engine(bridge::App& app) {
  auto db = app.services().get<db::Database>();
  auto secrets = app.services().get<crypto::SecretStore>();
  if (!db || !secrets) return;
  workflow::StepServices services;
  services.db = db;
  services.key = secrets->key;
  services.jobs = workflow_job_port();
  // The App's event hub outlives every run thread (threads end with the process).
  std::shared_ptr<base::EventSink> events(std::shared_ptr<void>{}, &app.events());
  auto engine = workflow::new_workflow_engine(std::move(events), std::move(services));
  app.services().manage(engine);
  workflow::start_schedule_checker(engine);
}

}  // namespace holvex::app
