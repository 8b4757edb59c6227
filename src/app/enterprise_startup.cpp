/*
 * Brings up the integration runtime at start-up and lets the job queue run connector actions on
 * it. The first function loads the plug-ins in the integrations folder, then hands the runtime to
 * the services, the folder's event listeners and the watcher. The job kinds registered by the last
 * function fetch that same runtime from the services when a job runs, so registering them needs no
 * runtime yet. An action that answers without success becomes a failed job whose error text is
 * built from the peer's response or the adapter's diagnostics.
 */
#include "app/enterprise_startup.hpp"

#include <filesystem>
#include <system_error>

#include "base/http_status.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "bridge/app.hpp"
#include "db/database.hpp"
#include "enterprise/builtins/common.hpp"
#include "enterprise/capabilities.hpp"
#include "enterprise/events.hpp"
#include "enterprise/runtime.hpp"
#include "enterprise/watcher.hpp"
#include "job_queue/kinds.hpp"

namespace holvex::app {

namespace fs = std::filesystem;

void register_enterprise_runtime(bridge::App& app, std::shared_ptr<db::Database> db, const crypto::FieldKey& key) {
  auto log = base::log::logger("holvex_lib");
  const fs::path base = app.paths().data_dir.empty() ? fs::path(".") : app.paths().data_dir;
  const fs::path folder = base / "integrations";
  {
    std::error_code ec;
    // The error code overload does not throw on a file system error, so a folder that cannot be
    // created does not end the start-up here.
    fs::create_directories(folder, ec);
  }
  // The runtime gets its own copy of the key, so the caller's need not outlive this call; db is
  // moved from and must not be used below.
  auto runtime = std::make_shared<enterprise::EnterpriseRuntime>(std::move(db), enterprise::register_builtin_capabilities(),
                                                                 std::make_shared<const crypto::FieldKey>(key));
  {
    const auto names = runtime->registry.load_integration_plugins(folder);
    if (!names.empty()) {
      std::string list;
      // Names a and b give "a", "b", which the log line then puts in square brackets.
      for (const auto& n : names) list += (list.empty() ? "\"" : ", \"") + n + "\"";
      log->info("Loaded {} integration plugins: [{}]", names.size(), list);
    }
  }
  app.services().manage(runtime);
  // Both listeners are attached before the watcher starts, so an event it sends early already
  // finds them.
  app.events().attach(enterprise::integration_plugin_listener(runtime, enterprise::events::kPluginChanged.name));
  app.events().attach(enterprise::integration_plugin_listener(runtime, enterprise::events::kPluginRemoved.name));
  auto handle = std::make_shared<enterprise::IntegrationWatcherHandle>();
  // The hub outlives every service, the watcher included.
  std::shared_ptr<base::EventSink> events(std::shared_ptr<void>{}, &app.events());
  if (auto watch = enterprise::start_integration_watcher(folder, events))
    handle->watch = std::move(*watch);
  else
    log->warn("Failed to start integration plugin watcher: {}", watch.error().message());
  // Registered even when the watcher failed to start; the handle's watch is then left as
  // constructed.
  app.services().manage(handle);
}

namespace {

// Why an action that answered without success failed, as the job's error: the peer's status
// and the start of its answer where it gave one, else the adapter's own words.
std::string action_failure_text(const enterprise::ConnectorJobResult& r) {
  // Points into r.details, so it is valid only as long as r is.
  const json* response = r.details.is_object() && r.details.contains("response") ? &r.details["response"] : nullptr;
  // Without a whole-number status the response is ignored and the diagnostics below give the
  // reason.
  if (response && response->is_object() && response->contains("status") && (*response)["status"].is_number_integer()) {
    const int status = (*response)["status"].get<int>();
    std::string body;
    if (response->contains("body") && (*response)["body"].is_string()) body = (*response)["body"].get<std::string>();
    std::string start;
    // Cut by code points, not bytes, so a character of several bytes is never split: 300 two-byte
    // letters keep the first 200, which is 400 bytes.
    const auto points = base::utf8_code_points_lossy(body);
    for (std::size_t i = 0; i < points.size() && i < 200; ++i) base::append_utf8(start, points[i]);
    body = std::move(start);
    // For masv_transfer, status 403 and body "no quota" this reads "masv_transfer was refused: the
    // peer answered 403 Forbidden: no quota"; an empty body drops the last colon.
    return body.empty() ? fmt::format("{} was refused: the peer answered {} {}", r.job_type, status, base::http_reason_phrase(status))
                        : fmt::format("{} was refused: the peer answered {} {}: {}", r.job_type, status,
                                      base::http_reason_phrase(status), body);
  }
  std::string why;
  for (const auto& d : r.diagnostics) why += (why.empty() ? "" : "; ") + d;
  return fmt::format("{} did not succeed: {}", r.job_type, why.empty() ? "the action gave no reason" : why);
}

}  // namespace

void register_integration_job_kinds(job_queue::JobKindRegistry& registry, bridge::App& app) {
  for (const auto type : enterprise::kIntegrationJobTypes) {
    // The handler holds app by reference, so app must outlive the registry and any job still
    // running.
    registry.add(std::string(type), job_queue::JobKind{[&app](job_queue::JobContext& c) -> Result<std::string> {
                   // A cancel ends the action's program with its process group, or its web request; the
                   // exit ends its web requests and pauses.
                   const enterprise::ActionCancelScope cancel(&c.cancel_flag, &c.stop_flag);
                   // Looked up on each run; the shared pointer keeps the runtime alive until the
                   // action has ended.
                   auto runtime = app.services().get<enterprise::EnterpriseRuntime>();
                   if (!runtime) return fail(AppError::JobQueue("The integration runtime is not running"));
                   HOLVEX_TRY(auto result,
                              enterprise::execute_connector_action(*runtime, c.job.job_type, c.payload, c.job.id));
                   const std::string text = to_json_text(enterprise::to_json(result));
                   if (result.success) return text;
                   // An action the peer refused, or that made less than asked, is no
                   // completion: the job fails with the reason and keeps its result.
                   auto kept = c.db->with([&](db::Connection& conn) {
                     // Stored here because the failure returned below carries only an error text.
                     // If the update fails, that is logged and the job still fails with the
                     // action's own reason.
                     return conn.execute("UPDATE jobs SET result_json = ?1 WHERE id = ?2", {text, c.job.id});
                   });
                   if (!kept)
                     base::log::logger("holvex_lib::job_queue::worker")
                         ->warn("The result of job {} could not be kept: {}", c.job.id, kept.error().message());
                   return fail(AppError::Workflow("{}", action_failure_text(result)));
                 },
                                                        true});
  }
}

}  // namespace holvex::app
