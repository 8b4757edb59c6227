#include "app/workflow_startup.hpp"

#include "base/log.hpp"
#include "cloud/db.hpp"
#include "cloud/engine.hpp"
#include "cloud/records.hpp"
#include "bridge/app.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "job_queue/db.hpp"
#include "job_queue/queue.hpp"
#include "platform/credential_store.hpp"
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
  port.load = [](db::Connection& c, std::string_view id) -> Result<std::optional<workflow::JobState>> {
    HOLVEX_TRY(auto job, job_queue::load_job(c, id));
    if (!job) return std::optional<workflow::JobState>();
    return std::optional<workflow::JobState>(workflow::JobState{job->status, job->error_message, job->result_json});
  };
  return port;
}

workflow::CloudPort workflow_cloud_port(std::function<std::shared_ptr<cloud::CloudEngine>()> engine_of,
                                        base::EventSink* events) {
  workflow::CloudPort port;
  // The provider is read with the engine's keys; without the engine there is no cloud storage.
  port.provider = [engine_of](db::Connection& c, std::string_view id) -> Result<std::optional<workflow::UploadTarget>> {
    auto engine = engine_of();
    if (!engine) return std::optional<workflow::UploadTarget>();
    // Only the bucket and the prefix are wanted: the row as stored, its secret never read.
    HOLVEX_TRY(auto p, cloud::read_cloud_provider_row(c, id));
    if (!p) return std::optional<workflow::UploadTarget>();
    return std::optional<workflow::UploadTarget>(workflow::UploadTarget{p->bucket, p->prefix});
  };
  // The same road as the Cloud screen's uploads: deferred while the provider is unreachable,
  // replayed when it answers.
  port.launch = [engine_of, events](const workflow::UploadRequest& r) -> Result<workflow::LaunchedUpload> {
    auto engine = engine_of();
    if (!engine) return fail(AppError::Cloud("Cloud storage is not running"));
    const cloud::ProviderKeys keys{engine->field_key, *engine->credentials};
    HOLVEX_TRY(auto provider, cloud::get_cloud_provider(*engine->db, keys, r.provider_id));
    if (!provider) return fail(AppError::Cloud("Provider not found: {}", r.provider_id));
    std::lock_guard service(engine->mu);
    HOLVEX_TRY(auto u, cloud::launch_cloud_upload(*engine, *provider, r.local_path, r.s3_key, r.metadata_json,
                                                  r.mhl_path, events));
    return workflow::LaunchedUpload{u.id, cloud::is_deferred(u)};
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
  // A cancelled run takes the jobs its steps queued with it.
  services.jobs.cancel = [&app](std::string_view id) -> Result<void> {
    auto queue = app.services().get<job_queue::JobQueue>();
    if (!queue) return fail(AppError::JobQueue("The job queue is not running"));
    std::lock_guard lock(queue->mutex());
    return queue->cancel_job(id);
  };
  services.cloud = workflow_cloud_port([&app] { return app.services().get<cloud::CloudEngine>(); }, &app.events());
  // The App's event hub outlives every run thread: the exit stops and joins them, or ends the
  // process without destroying the hub.
  std::shared_ptr<base::EventSink> events(std::shared_ptr<void>{}, &app.events());
  auto engine = workflow::new_workflow_engine(std::move(events), std::move(services));
  app.services().manage(engine);
  workflow::start_schedule_checker(engine);
}

}  // namespace holvex::app
