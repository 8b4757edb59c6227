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
  port.status = [](db::Connection& c, std::string_view id) -> Result<std::optional<std::string>> {
    HOLVEX_TRY(auto job, job_queue::load_job(c, id));
    if (!job) return std::optional<std::string>();
    return std::optional<std::string>(job->status);
  };
  port.error = [](db::Connection& c, std::string_view id) -> Result<std::optional<std::string>> {
    HOLVEX_TRY(auto job, job_queue::load_job(c, id));
    if (!job) return std::optional<std::string>();
    return job->error_message;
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
  port.insert_upload = [](db::Connection& c, const workflow::UploadRequest& r) -> Result<std::string> {
    auto u = cloud::new_cloud_upload(r.provider_id, r.local_path, r.s3_key, r.bucket,
                                     static_cast<std::int64_t>(r.file_size));
    u.metadata_json = r.metadata_json;
    u.mhl_path = r.mhl_path;
    HOLVEX_TRY_VOID(cloud::insert_cloud_upload(c, u));
    return u.id;
  };
  port.start_upload = [engine_of, events](const std::string& upload_id) {
    const auto log = base::log::logger("holvex_lib::workflow");
    auto engine = engine_of();
    if (!engine) {
      log->warn("Upload {} is recorded but not sent: the cloud engine is not running", upload_id);
      return;
    }
    const cloud::ProviderKeys keys{engine->field_key, *engine->credentials};
    auto row = engine->db->with([&](db::Connection& c) { return cloud::find_cloud_upload(c, upload_id); });
    if (!row || !*row) {
      log->warn("Upload {} cannot start: its row is not readable", upload_id);
      return;
    }
    auto provider = cloud::get_cloud_provider(*engine->db, keys, (*row)->provider_id);
    if (!provider || !*provider) {
      log->warn("Upload {} cannot start: its provider {} is not readable", upload_id, (*row)->provider_id);
      return;
    }
    std::lock_guard service(engine->mu);
    if (auto r = cloud::start_recorded_upload(*engine, **provider, **row, events); !r)
      log->warn("Upload {} cannot start: {}", upload_id, r.error().message());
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
  services.jobs.cancel = [&app](std::string_view id) {
    if (auto queue = app.services().get<job_queue::JobQueue>()) (void)queue->cancel_job(id);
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
