#include "app/lib.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/crash_report.hpp"
#include "app/enterprise_startup.hpp"
#include "app/job_queue_startup.hpp"
#include "app/protected_columns.hpp"
#include "app/startup.hpp"
#include "app/startup_recovery.hpp"
#include "app/workflow_startup.hpp"
#include "base/log.hpp"
#include "card/app_state.hpp"
#include "base/runtime.hpp"
#include "cloud/bucket_monitor.hpp"
#include "cloud/connectivity.hpp"
#include "cloud/engine.hpp"
#include "cloud/offline_queue.hpp"
#include "commands/registry.hpp"
#include "crypto/field.hpp"
#include "crypto/key_setup.hpp"
#include "db/database.hpp"
#include "group/registry.hpp"
#include "lut/mod.hpp"
#include "metadata/registry.hpp"
#include "metadata/schema.hpp"
#include "job_queue/queue.hpp"
#include "mhl/registry.hpp"
#include "platform/credential_store.hpp"
#include "platform/volumes.hpp"
#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "player/player.hpp"
#include "player/transport.hpp"
#include "plugin/registry.hpp"
#include "plugin/marketplace.hpp"
#include "plugin/trust.hpp"
#include "plugin/watcher.hpp"
#include "portal_sync/config_store.hpp"
#include "portal_sync/engine.hpp"
#include "portal_sync/outbox.hpp"
#include "portal_sync/sync.hpp"
#include "qc/registry.hpp"
#include "qc/runner.hpp"
#include "report/engine.hpp"
#include "render_farm/farm.hpp"
#include "render_farm/ingest_lock.hpp"
#include "subclip/registry.hpp"
#include "workflow/engine.hpp"

namespace holvex::app {

namespace {

// Libraries whose chatter is held back to warnings: HTTP and TLS, the window and web view,
// the folder watcher and multicast DNS.
constexpr const char* kNoisySources[] = {"curl", "openssl", "gtk", "webkit", "watcher", "avahi"};

}  // namespace

void apply_test_settings() {
  auto log = base::log::logger("holvex_lib");
  if (const char* key = std::getenv("HOLVEX_TEST_PLUGIN_KEY"); key && *key) {
    if (auto r = plugin::use_test_plugin_key(key); !r)
      log->warn("Ignoring HOLVEX_TEST_PLUGIN_KEY: {}", r.error().message());
  }
  if (const char* key = std::getenv("HOLVEX_TEST_MARKETPLACE_KEY"); key && *key) {
    const char* url = std::getenv("HOLVEX_TEST_MARKETPLACE_URL");
    if (auto r = plugin::use_test_marketplace(url ? url : "", key); !r)
      log->warn("Ignoring HOLVEX_TEST_MARKETPLACE_KEY: {}", r.error().message());
  }
}

namespace {

// ["a", "b"]: each name in double quotes, its quotes and backslashes escaped.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The plug-ins folder, the staging folder, the marketplace, the first scan and the folder
// watcher. Nothing here stops the start-up.
void start_plugins(bridge::App& app, const std::filesystem::path& base) {
  auto log = base::log::logger("holvex_lib");
  auto& services = app.services();
  const std::filesystem::path dir = base / "plugins";
  {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  services.manage(std::make_shared<plugin::PluginsDir>(plugin::PluginsDir{dir}));
  plugin::set_plugin_cache_dir(base / "plugin-cache");
  services.manage(std::make_shared<plugin::MarketplaceConfig>(plugin::marketplace_config()));
  if (auto registry = services.get<plugin::PluginRegistry>()) {
    const auto names = plugin::scan_plugins_dir(*registry, dir);
    if (!names.empty()) log->info("Loaded {} plugins: {}", names.size(), quoted_list(names));
  }
  auto handle = std::make_shared<plugin::PluginWatcherHandle>();
  if (auto watcher = plugin::start_plugin_watcher(dir, app.events())) handle->watcher = std::move(*watcher);
  else log->warn("Failed to start plugin watcher: {}", watcher.error().message());
  services.manage(handle);
}

constexpr const char* kChildGroupsFile = "child-groups.txt";
// How long the exit waits for the job workers once their children are ended.
constexpr auto kWorkerStopWait = std::chrono::seconds(5);

// Children a killed or crashed run left running would go on writing the outputs of jobs that
// recovery is about to run again: they are ended first, and this run's are kept from now on.
void end_children_of_previous_run(const std::filesystem::path& base) {
  const auto file = base / kChildGroupsFile;
  const auto ended = platform::end_groups_left_by(file);
  if (!ended.empty())
    base::log::logger("holvex_lib")->warn("Ended {} child process groups left running by the previous session",
                                          ended.size());
  platform::record_child_groups_in(file);
}

}  // namespace

std::unique_ptr<Application> build_application(const base::RuntimeCapabilities& caps, const base::AppPaths& paths) {
  // Before anything else, once per process: old folders, PATH, FFmpeg, and the volumes
  // (the system's, or the fixture file's when HOLVEX_VOLUMES_FILE names one).
  auto notes = migrate_legacy_data_dirs(legacy_base_folders());
  put_ffmpeg_dir_first_on_path(executable_dir());
  auto ffmpeg_error = init_ffmpeg();
  platform::system_volumes();

  auto a = std::make_unique<Application>();
  a->migration_notes = std::move(notes);
  a->ffmpeg_error = std::move(ffmpeg_error);
  a->credentials = platform::system_credential_store();
  a->runtime = std::make_shared<base::Runtime>();
  a->app = std::make_unique<bridge::App>(paths, a->runtime);
  base::log::init(paths.log_dir);
  for (const char* s : kNoisySources) base::log::set_source_level(s, spdlog::level::warn);

  auto& services = a->app->services();
  services.manage(std::make_shared<base::RuntimeCapabilities>(caps));
  services.manage(std::make_shared<card::AppState>());
  services.manage(std::make_shared<player::PlayerSlot>());
  services.manage(std::make_shared<subclip::SubclipRegistry>());
  services.manage(std::make_shared<plugin::PluginRegistry>());
  services.manage(std::make_shared<mhl::MhlRegistry>());
  services.manage(std::make_shared<lut::LutRegistry>());
  services.manage(std::make_shared<qc::QcRegistry>());

  a->dispatcher = std::make_unique<bridge::Dispatcher>(*a->app);
  commands::register_all_commands(*a->dispatcher);
  a->bridge = std::make_unique<bridge::Bridge>(*a->dispatcher);
  return a;
}

bool run_startup_hook(Application& application, const FatalReporter& fatal) {
  auto log = base::log::logger("holvex_lib");
  auto& app = *application.app;
  auto& services = app.services();
  const auto& paths = app.paths();
  auto stop = [&](const std::string& message) {
    log->error("Startup failed: {}", message);
    if (fatal) fatal(message);
    return false;
  };

  for (const auto& note : application.migration_notes) log->info("Data migration: {}", note);
  // The farm's listener and the copy engine hold many descriptors at once.
  if (auto limit = platform::raise_open_file_limit(); !limit)
    log->warn("{}", limit.error().message());
  else
    log->info("Open file limit: {}", *limit);
  if (application.ffmpeg_error) return stop("The video engine (FFmpeg) failed to load: " + *application.ffmpeg_error);

  if (auto slot = services.get<player::PlayerSlot>()) {
    std::lock_guard lock(slot->mu);
    slot->handle = player::new_player_handle(app.events());
  }
  if (auto luts = services.get<lut::LutRegistry>()) load_bundled_luts_at_startup(*luts, executable_dir());

  const std::filesystem::path base = paths.data_dir.empty() ? std::filesystem::path(".") : paths.data_dir;
  end_children_of_previous_run(base);
  start_plugins(app, base);

  const auto db_path = base / "holvex.db";
  auto opened = db::Database::open(db_path);
  if (!opened) {
    return stop(
        fmt::format("The Holvex database ({}) could not be opened: {}", db_path.string(), opened.error().message()));
  }
  std::shared_ptr<db::Database> db = *opened;

  auto& credentials = application.credentials ? *application.credentials : *platform::system_credential_store();
  // The key outside the database lock (the keyring is asked for it), the pass inside it.
  auto key = crypto::init_encryption_key(*db, credentials, paths.config_dir);
  if (key) db->with([&](db::Connection& c) { encrypt_all_plaintext_columns(c, *key); });
  if (!key) return stop("Secure storage could not be initialised: " + key.error().message());
  services.manage(std::make_shared<crypto::SecretStore>(crypto::SecretStore{*key}));
  services.manage(db);
  if (auto registry = services.get<qc::QcRegistry>()) {
    std::size_t unreadable = 0;
    if (auto r = qc::load_stored_qc_results(*db, *registry, &unreadable); !r)
      log->warn("Stored QC results could not be read: {}", r.error().message());
    else if (unreadable > 0)
      log->warn("{} stored QC results could not be read back and are not shown", unreadable);
  }

  std::optional<std::string> crashed_instance;
  const bool crashed = db->with([&](db::Connection& c) {
    const bool cr = detect_previous_crash(c);
    if (cr) {
      log->warn("Crash context: {}", build_crash_context(c));
      crashed_instance = portal_sync::get_portal_sync_value(c, portal_sync::kSessionInstanceKey);
    }
    return cr;
  });
  if (crashed) {
    // The crashed run's locks would keep this station from its own cards until their lease
    // ends. Only that run's: another station of the same host name (a cloned system image)
    // keeps its live locks.
    if (crashed_instance && !crashed_instance->empty()) {
      if (auto r = render_farm::ingest_lock_service(db, *crashed_instance).release_instance_ingest_locks(); !r)
        log->warn("Failed to release ingest locks left by the previous session: {}", r.error().message());
    } else {
      log->warn("The previous session's instance id is not known; its ingest locks end with their lease");
    }
  }
  recover_operation_journal(*db);

  // Interrupted jobs are settled before any worker exists.
  app::register_recovered_jobs(app);
  app::register_enterprise_runtime(app, db, *key);
  services.manage(group::GroupRegistry::load(db));
  services.manage(metadata::MetadataRegistry::load(db));
  services.manage(std::make_shared<metadata::SchemaRegistry>(db));  // nothing is read for it
  app::register_job_queue(app);
  app::register_workflow_engine(app);
  {
    auto engine = cloud::new_cloud_engine(db, *key, application.credentials ? application.credentials
                                                                            : platform::system_credential_store());
    services.manage(engine);
    // Uploads a previous run left unfinished go on under their own ids.
    cloud::resume_interrupted_uploads(*engine, &app.events());
  }
  {
    // Pushes a previous run left unanswered go out again at once (their keys make it safe).
    if (auto r = db->with([](db::Connection& c) { return portal_sync::fail_interrupted_pushes(c); }); !r)
      log->warn("Failed to reschedule interrupted portal pushes: {}", r.error().message());
    auto sync = portal_sync::load_portal_sync_config(db, services.get<crypto::SecretStore>());
    portal_sync::start_sync_loop(sync, app.runtime());
    services.manage(sync);
  }
  // The connectivity and bucket monitors, in that order.
  if (auto engine = services.get<cloud::CloudEngine>()) {
    // A replay cut short by a crash left its item "syncing": it waits again.
    if (auto n = cloud::reset_syncing_offline_items(*db); n && *n > 0)
      log->info("{} offline queue items left syncing wait again", *n);
    auto monitor = std::make_shared<cloud::ConnectivityMonitor>(engine);
    cloud::start_connectivity_monitor(*monitor, app.runtime(),
                                      std::shared_ptr<::holvex::base::EventSink>(std::shared_ptr<void>{}, &app.events()));
    services.manage(monitor);
  }
  services.manage(std::make_shared<cloud::BucketMonitor>(
      db, *key, application.credentials ? application.credentials : platform::system_credential_store(),
      services.get<workflow::WorkflowEngine>()));

  render_farm::FarmContext farm_context;
  farm_context.runtime = &app.runtime();
  farm_context.db = db;
  farm_context.events = &app.events();
  farm_context.volume_mount_points = [] {
    std::vector<std::string> out;
    for (const auto& v : platform::system_volumes().list()) out.push_back(v.mount_point);
    return out;
  };
  // A farm job this worker runs is stopped as the user's cancel here would stop it.
  farm_context.stop_local_job = [&app](const std::string& id) -> Result<void> {
    auto queue = app.services().get<job_queue::JobQueue>();
    if (!queue) return fail(AppError::JobQueue("The job queue is not running"));
    std::lock_guard lock(queue->mutex());
    return queue->cancel_job(id);
  };
  auto farm = render_farm::create_render_farm(render_farm::RenderFarmConfig{}, std::move(farm_context));
  // Where the next start finds which locks were this run's, should it not end cleanly.
  if (auto r = portal_sync::set_portal_sync_value(*db, portal_sync::kSessionInstanceKey, farm->instance_id); !r)
    log->warn("Failed to record this session's instance id: {}", r.error().message());
  if (auto r = render_farm::ingest_lock_service(db, farm->instance_id).purge_expired_ingest_locks(); !r)
    log->warn("Failed to clean up expired ingest locks: {}", r.error().message());
  services.manage(farm);
  {
    std::lock_guard lock(farm->mu);
    if (farm->get_farm_config_snapshot().enabled && farm->get_farm_config_snapshot().auto_discovery)
      farm->start_lan_discovery(db, &app.events());
  }
  // The report engine is the last service; without it reports are not offered.
  if (auto engine = report::load_report_engine(base))
    services.manage(std::make_shared<report::ReportEngine>(std::move(*engine)));
  else
    log->warn("Failed to initialize report engine: {}", engine.error().message());

  // Last step: services of subsystems not built yet stand in empty, after every real one.
  bridge::register_placeholder_services(services);
  return true;
}

void load_bundled_luts_at_startup(lut::LutRegistry& registry, const std::filesystem::path& resource_dir) {
  if (resource_dir.empty()) return;
  if (auto r = lut::load_bundled_luts(registry, resource_dir); !r)
    base::log::logger("holvex_lib")->warn("Failed to load bundled LUTs: {}", r.error().message());
}

player::FrameResponse handle_frame_request(bridge::App& app) {
  auto slot = app.services().get<player::PlayerSlot>();
  if (!slot) return player::no_frame_response();
  std::shared_ptr<player::CurrentFrameSlot> frame;
  {
    std::lock_guard lock(slot->mu);
    if (!slot->handle) return player::no_frame_response();
    frame = slot->handle->current_frame;
  }
  return player::serve_player_frame(*frame);
}

namespace {

// No job starts any more, every child program ends with its process group, and the workers
// are joined within a bound; the jobs they were running stay "running" for the next start.
void stop_jobs_and_children(Application& application) {
  auto& services = application.app->services();
  auto log = base::log::logger("holvex_lib");
  // Runs first: they watch the jobs and would see them end.
  if (auto engine = services.get<workflow::WorkflowEngine>(); engine && !engine->stop_within(kWorkerStopWait)) {
    log->warn("Workflow runs still busy after {} s; exiting without them", kWorkerStopWait.count());
    application.work_left_running = true;
  }
  auto queue = services.get<job_queue::JobQueue>();
  if (queue) queue->request_stop();
  platform::end_child_groups();
  if (queue && !queue->stop_within(kWorkerStopWait)) {
    log->warn("Job workers still busy after {} s; exiting without them", kWorkerStopWait.count());
    application.work_left_running = true;
  }
}

// This station's ingest locks released and the crash marker cleared.
void leave_shared_state_clean(Application& application) {
  auto& services = application.app->services();
  // The monitors' loops end at their next tick; no new probe or poll starts while exiting.
  if (auto monitor = services.get<cloud::ConnectivityMonitor>()) monitor->running->store(false);
  if (auto monitor = services.get<cloud::BucketMonitor>()) monitor->stop();
  if (auto engine = services.get<cloud::CloudEngine>()) engine->shutdown();
  auto db = services.get<db::Database>();
  if (!db) return;
  if (auto farm = services.get<render_farm::RenderFarm>()) {
    std::string instance_id;
    {
      std::lock_guard lock(farm->mu);
      instance_id = farm->instance_id;
    }
    if (auto r = render_farm::ingest_lock_service(db, instance_id, farm->peers).release_instance_ingest_locks(); !r)
      base::log::logger("holvex_lib")->warn("Failed to release ingest locks on app exit: {}", r.error().message());
  }
  if (auto r = portal_sync::set_portal_sync_value(*db, portal_sync::kSessionActiveKey, "0"); !r)
    base::log::logger("holvex_lib")->warn("Failed to record a clean exit: {}", r.error().message());
}

}  // namespace

void handle_exit(Application& application) {
  // Requests and looks in flight give up now: the exit waits for none of them.
  base::begin_program_exit();
  stop_jobs_and_children(application);
  leave_shared_state_clean(application);
}

std::string restart_application(Application& application, const std::function<int()>& exec) {
  auto& services = application.app->services();
  auto db = services.get<db::Database>();
  auto farm = services.get<render_farm::RenderFarm>();
  // What the exit handling gives up, to be put back should the restart not happen.
  std::vector<db::Row> held;
  if (db && farm) {
    std::string instance_id;
    {
      std::lock_guard lock(farm->mu);
      instance_id = farm->instance_id;
    }
    if (auto rows = db->query("SELECT card_fingerprint, instance_id, hostname, locked_at, card_name, expires_at "
                              "FROM ingest_locks WHERE instance_id = ?1",
                              {instance_id}))
      held = std::move(*rows);
  }
  // The running jobs and their children are left as they are: the new image recovers the
  // jobs and ends the children from the file this run keeps of them.
  leave_shared_state_clean(application);
  const int err = exec();
  const std::string why = fmt::format("Restart failed: {}", std::strerror(err));
  if (db) {
    auto restored = db->transaction([&](db::Connection& c) -> Result<void> {
      for (const auto& row : held) {
        std::vector<db::Param> params;
        for (std::size_t i = 0; i < row.size(); ++i) {
          db::Param p(nullptr);
          p.v = row.at(i);
          params.push_back(std::move(p));
        }
        HOLVEX_TRY_VOID(c.execute("INSERT OR IGNORE INTO ingest_locks (card_fingerprint, instance_id, hostname, "
                                  "locked_at, card_name, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                  params));
      }
      return portal_sync::set_portal_sync_value(c, portal_sync::kSessionActiveKey, "1");
    });
    if (!restored)
      base::log::logger("holvex_lib")->error("{}; the ingest locks could not be put back: {}", why,
                                             restored.error().message());
  }
  return why;
}

}  // namespace holvex::app
