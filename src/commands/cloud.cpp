/*
 * Connects the page's cloud commands to the provider records, the upload engine, the offline queue
 * and the bucket watches and their monitor. A handler looks up the services it needs when it is
 * called, and a missing one mostly becomes an error answer. Commands that talk to a bucket read
 * the provider's row and secret first, then build a client from its credentials. Pausing, starting
 * and throttling uploads hold the engine's mutex, while plain reads of stored uploads go to the
 * database alone.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/deadlines.hpp"
#include "base/detached.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "cloud/bucket_monitor.hpp"
#include "cloud/connectivity.hpp"
#include "cloud/db.hpp"
#include "cloud/download.hpp"
#include "cloud/engine.hpp"
#include "cloud/events.hpp"
#include "cloud/offline_queue.hpp"
#include "cloud/records.hpp"
#include "cloud/s3_client.hpp"
#include "commands/registry.hpp"
#include "commands/rename.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"

namespace holvex::commands {

namespace {

using cloud::CloudProvider;

// What a provider command needs to read or write credentials. The shared pointers keep the
// database and the credential store alive while a handler works; `credentials` must be set before
// keys() is called, since it is dereferenced there.
struct Stores {
  std::shared_ptr<db::Database> db;
  crypto::FieldKey key;
  std::shared_ptr<platform::CredentialStore> credentials;
  cloud::ProviderKeys keys() const { return cloud::ProviderKeys{key, *credentials}; }
};

// Turns a missing service into an error, so callers can dereference the pointer they get without a
// check of their own.
Result<std::shared_ptr<db::Database>> db_of(bridge::CallContext& c) {
  auto db = c.service_ptr<db::Database>();
  if (!db) return fail(AppError::Internal("The database is not open"));
  return db;
}

// Needs both the database and the secret store, and gives the same message when either is missing.
// Commands that touch no credentials use db_of instead and so do not depend on the field key.
Result<Stores> stores_of(bridge::CallContext& c) {
  HOLVEX_TRY(auto db, db_of(c));
  auto secrets = c.service_ptr<crypto::SecretStore>();
  if (!secrets) return fail(AppError::Internal("The database is not open"));
  return Stores{std::move(db), secrets->key, platform::system_credential_store()};
}

Result<std::shared_ptr<cloud::CloudEngine>> engine_of(bridge::CallContext& c) {
  auto engine = c.service_ptr<cloud::CloudEngine>();
  if (!engine) return fail(AppError::Cloud("The cloud engine is not running"));
  return engine;
}

// The provider, its row read under the database lock, its secret outside it.
Result<CloudProvider> provider_of(const Stores& s, const std::string& id) {
  // Two different failures: a read that went wrong returns its own error here, while a read that
  // worked but found no row gives an empty optional and the "not found" answer below.
  HOLVEX_TRY(auto found, cloud::get_cloud_provider(*s.db, s.keys(), id));
  if (!found) return fail(AppError::Cloud("Provider not found: {}", id));
  return std::move(*found);
}

// Parses the stored JSON anew for each command, so a client reflects the credentials as they were
// just read. A parse failure is reported as a cloud error that carries the parser's detail.
Result<cloud::S3Client> client_of(const CloudProvider& p) {
  auto credentials = cloud::parse_cloud_credentials(p.credentials_json);
  if (!credentials) return fail(AppError::Cloud("Invalid credentials JSON: {}", credentials.error().detail()));
  return cloud::build_s3_client(*credentials);
}

// The user's file resolved and looked at on a thread of its own, up to the volume probe
// deadline: a file on a mount that stalls holds none of the station's threads (a later try at
// the same path waits for the look left behind, not for a new one).
Result<cloud::LocalFile> look_at_upload_source(const std::string& given) {
  // Shared by all calls and never deleted, so a look still stuck on a stalled mount when the
  // process ends cannot find it destroyed.
  static auto* left_behind = new base::LeftBehindLooks<Result<cloud::LocalFile>>;
  // `given` is captured by value because the look can outlive this call: after the deadline it may
  // still be running while the caller's string is gone.
  auto look = [given]() -> Result<cloud::LocalFile> {
    HOLVEX_TRY(auto resolved, base::resolve_user_path(given));
    return cloud::look_at_local_file(base::path_to_utf8_lossy(resolved));
  };
  // Three outcomes: empty means the deadline passed, a held error means the look itself failed,
  // and a held file means it succeeded. Only the first gets the "not answering" message.
  std::optional<Result<cloud::LocalFile>> answer;
  try {
    answer = left_behind->answer(given, std::move(look), base::deadlines::kVolumeProbe);
  } catch (const std::exception& e) {
    // An exception from starting or waiting for the look becomes an ordinary error answer instead
    // of leaving the handler.
    return fail(AppError::Internal("Cannot look at {}: {}", given, e.what()));
  }
  if (!answer)
    return fail(AppError::Cloud("The file is not answering (no reply within {}): {}",
                                base::deadlines::deadline_text(base::deadlines::kVolumeProbe), given));
  return std::move(*answer);
}

// Compares ASCII letters without regard to case or locale: "gcs", "GCS" and "Gcs" match, while
// "gcs2" already fails on its length.
bool is_gcs(std::string_view type) {
  if (type.size() != 3) return false;
  const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  return lower(type[0]) == 'g' && lower(type[1]) == 'c' && lower(type[2]) == 's';
}

}  // namespace

// Nothing is looked up while registering; the handlers fetch their services per call, so commands
// can be registered before the database or the engine exists.
void register_cloud_commands(bridge::Dispatcher& d) {
  d.set_handler("add_cloud_provider", [](bridge::CallContext& c) -> Result<ojson> {
    const auto type = c.get<std::string>("providerType");
    std::string credentials = c.get<std::string>("credentialsJson");
    // Parsed for every provider type, so malformed JSON is refused before anything is stored. The
    // parsed form is used further only for GCS; other types keep the credentials text exactly as
    // it was given.
    auto parsed = cloud::parse_cloud_credentials(credentials);
    if (!parsed) return fail(AppError::Cloud("Invalid credentials JSON: {}", parsed.error().detail()));
    if (is_gcs(type)) credentials = cloud::serialize_cloud_credentials(cloud::gcs_endpoint_url(*parsed));
    HOLVEX_TRY_VOID(cloud::check_bucket_name(c.get<std::string>("bucket")));
    const auto now = base::now_utc_rfc3339();
    // Both timestamps come from the one `now`, so a new provider has equal creation and update
    // times. A prefix left out is stored as an empty string.
    CloudProvider p{base::uuid_v4(), c.get<std::string>("name"), type, credentials, c.get<std::string>("bucket"),
                    c.opt<std::string>("prefix").value_or(""), now, now};
    HOLVEX_TRY_VOID(check_new_name("A provider's name", p.name));
    HOLVEX_TRY(auto s, stores_of(c));
    // The insert comes last: a bad name, bucket or credentials text has returned by now, and
    // nothing was written.
    HOLVEX_TRY_VOID(cloud::insert_cloud_provider(*s.db, s.keys(), p));
    return cloud::cloud_provider_to_json(p);
  });

  d.set_handler("update_cloud_provider", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    const auto name = c.opt<std::string>("name");
    HOLVEX_TRY_VOID(check_changed_name("A provider's name", name));
    const auto credentials = c.opt<std::string>("credentialsJson");
    const auto bucket = c.opt<std::string>("bucket");
    const auto prefix = c.opt<std::string>("prefix");
    if (bucket) HOLVEX_TRY_VOID(cloud::check_bucket_name(*bucket));
    HOLVEX_TRY(auto s, stores_of(c));
    // Read, then written: the credential store is asked between the two holds of the lock.
    HOLVEX_TRY(auto found, cloud::get_cloud_provider(*s.db, s.keys(), id));
    if (!found) return fail(AppError::Cloud("Provider not found: {}", id));
    // Only fields present in the call are changed. A call with just `name` "B" leaves bucket and
    // prefix as read, while a `prefix` of "" is present and so replaces the stored one with an
    // empty prefix.
    if (name) found->name = *name;
    if (bucket) found->bucket = *bucket;
    if (prefix) found->prefix = *prefix;
    found->updated_at = base::now_utc_rfc3339();
    if (credentials) {
      // Works from both the new JSON and the stored one, so it needs the credentials as read
      // above. If it fails, the handler returns before the row is written and the provider stays
      // unchanged.
      HOLVEX_TRY(found->credentials_json, cloud::credentials_keeping_secret(*credentials, found->credentials_json));
      HOLVEX_TRY_VOID(cloud::update_cloud_provider_row(*s.db, s.keys(), *found));
    } else {
      // What was read may be the stand-in of an unreadable entry: the stored form stays.
      HOLVEX_TRY_VOID(cloud::update_cloud_provider_fields(*s.db, *found));
    }
    return cloud::cloud_provider_to_json(*found);
  });

  d.set_handler("delete_cloud_provider", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    HOLVEX_TRY(auto db, db_of(c));
    // The field key is not needed to delete, so the credential store is taken directly and the
    // command works without the secret store service.
    auto store = platform::system_credential_store();
    HOLVEX_TRY_VOID(cloud::remove_cloud_provider(*db, *store, id));
    return ojson(nullptr);
  });

  d.set_handler("get_cloud_providers", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto s, stores_of(c));
    HOLVEX_TRY(auto list, cloud::list_cloud_providers(*s.db, s.keys()));
    // Each record is replaced by its page form before the list is serialised, so the page does not
    // get the records as they were read.
    for (auto& p : list) p = cloud::provider_for_page(p);
    return base::write_field_value(list);
  });

  d.set_handler("start_cloud_upload", [](bridge::CallContext& c) -> Result<ojson> {
    const auto provider_id = c.get<std::string>("providerId");
    // The look at the file can take up to the volume probe deadline, so it comes before the
    // engine's mutex is taken. Done under the lock, a stalled mount would hold up pausing and the
    // throttle commands for that long.
    HOLVEX_TRY(const auto file, look_at_upload_source(c.get<std::string>("localPath")));
    HOLVEX_TRY(auto s, stores_of(c));
    HOLVEX_TRY(auto provider, provider_of(s, provider_id));
    HOLVEX_TRY(auto engine, engine_of(c));
    // Held through the launch and until the answer is built; the provider and its secret were
    // already read outside it.
    std::lock_guard service(engine->mu);
    HOLVEX_TRY(auto record, cloud::launch_cloud_upload(*engine, provider, file, c.opt<std::string>("s3Key"),
                                                       c.opt<std::string>("metadataJson"),
                                                       c.opt<std::string>("mhlPath"), &c.app().events()));
    return cloud::cloud_upload_to_json(record);
  });

  // `d` is captured by reference because this helper runs only during registration. The handler
  // inside outlives it and therefore copies the function pointer `op`.
  const auto signal = [&d](const char* name, Result<void> (*op)(cloud::CloudEngine&, const std::string&)) {
    d.set_handler(name, [op](bridge::CallContext& c) -> Result<ojson> {
      const auto id = c.get<std::string>("uploadId");
      HOLVEX_TRY(auto engine, engine_of(c));
      std::lock_guard service(engine->mu);
      HOLVEX_TRY_VOID(op(*engine, id));
      return ojson(nullptr);
    });
  };
  signal("pause_cloud_upload", &cloud::pause_upload);

  // Also for uploads that are not running: a failed or deferred one is taken up from its row.
  d.set_handler("resume_cloud_upload", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("uploadId");
    HOLVEX_TRY(auto engine, engine_of(c));
    // Called without taking the engine's mutex here, unlike a pause, which holds it around the
    // whole operation.
    HOLVEX_TRY_VOID(cloud::resume_stored_upload(*engine, id, &c.app().events()));
    return ojson(nullptr);
  });
  d.set_handler("cancel_cloud_upload", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("uploadId");
    HOLVEX_TRY(auto engine, engine_of(c));
    // A cancel can wait for the run to end, so the engine's mutex is not held here; holding it
    // would make the other engine commands wait as well.
    HOLVEX_TRY_VOID(cloud::cancel_stored_upload(*engine, id));
    return ojson(nullptr);
  });

  d.set_handler("get_cloud_upload", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("uploadId");
    // Reads the stored row and does not ask the engine, so uploads can be looked up while the
    // engine is not running.
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY(auto found, db->with([&](db::Connection& conn) { return cloud::find_cloud_upload(conn, id); }));
    if (!found) return fail(AppError::Cloud("Upload not found: {}", id));
    return cloud::cloud_upload_to_json(*found);
  });

  d.set_handler("get_all_cloud_uploads", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY(auto list, db->with([&](db::Connection& conn) { return cloud::list_cloud_uploads(conn); }));
    return base::write_field_value(list);
  });

  d.set_handler("clear_completed_uploads", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto engine, engine_of(c));
    HOLVEX_TRY(auto cleared, cloud::clear_finished_uploads(*engine));
    return base::write_fields(cleared);
  });

  d.set_handler("get_upload_throttle", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto engine, engine_of(c));
    // The setter takes the same mutex, so the limit and its on/off switch are read as one pair,
    // never half old and half new.
    std::lock_guard service(engine->mu);
    return cloud::upload_throttle_to_json(cloud::get_upload_throttle(*engine));
  });

  d.set_handler("set_upload_throttle", [](bridge::CallContext& c) -> Result<ojson> {
    const cloud::UploadThrottle t{c.get<bool>("enabled"), c.get<double>("maxMbps")};
    HOLVEX_TRY(auto engine, engine_of(c));
    std::lock_guard service(engine->mu);
    cloud::set_upload_throttle(*engine, t);
    return ojson(nullptr);
  });

  d.set_handler("test_cloud_connection", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto s, stores_of(c));
    // Tests the provider as it is stored under this id; edits on the page that were not saved yet
    // play no part.
    HOLVEX_TRY(auto provider, provider_of(s, c.get<std::string>("id")));
    HOLVEX_TRY(auto ok, cloud::test_provider_connection(provider));
    return ojson(ok);
  });

  d.set_handler("list_bucket_contents", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto s, stores_of(c));
    HOLVEX_TRY(auto provider, provider_of(s, c.get<std::string>("providerId")));
    HOLVEX_TRY(auto client, client_of(provider));
    // One page for each call, of up to 1000 keys unless `maxKeys` says otherwise. The prefix comes
    // from the call alone: without one the listing starts at the top of the bucket, not at the
    // provider's own prefix.
    HOLVEX_TRY(auto page, cloud::list_bucket_page(client, provider.bucket, c.opt<std::string>("prefix").value_or(""),
                                                  c.opt<std::int32_t>("maxKeys").value_or(1000)));
    return base::write_field_value(page);
  });

  d.set_handler("download_from_bucket", [](bridge::CallContext& c) -> Result<ojson> {
    const auto dest = c.get<std::string>("localDest");
    // Split only to check the folder: for "/mnt/a/clip.mov" the check looks at "/mnt/a", so the
    // file itself need not exist. The resolved path is dropped and the download gets `dest` as it
    // was given.
    const std::filesystem::path dest_path{dest};
    if (dest_path.has_parent_path() || dest_path.has_filename()) {
      // The folder must exist already and hold no "..": checked before anything is asked of the bucket.
      HOLVEX_TRY_VOID(base::resolve_user_path(base::path_to_utf8_lossy(dest_path.parent_path())));
    }
    HOLVEX_TRY(auto s, stores_of(c));
    HOLVEX_TRY(auto provider, provider_of(s, c.get<std::string>("providerId")));
    HOLVEX_TRY(auto client, client_of(provider));
    // The callback lets the download ask whether the caller has already had its answer. It holds
    // `c` by reference, which is valid because the download finishes before this handler returns.
    HOLVEX_TRY(auto n, cloud::download_object_to_file(client, provider.bucket, c.get<std::string>("s3Key"), dest,
                                                                [&c] { return c.caller_answered(); }));
    return ojson(n);
  });

  d.set_handler("get_connectivity_status", [](bridge::CallContext& c) -> Result<ojson> {
    auto monitor = c.service_ptr<cloud::ConnectivityMonitor>();
    // No monitor ran a probe: the state it starts with.
    if (!monitor) return base::write_fields(cloud::events::ConnectionStatus{true, {}});
    // Held until the status is turned into JSON, so the answer shows one consistent state of the
    // monitor.
    std::lock_guard lock(monitor->mu);
    return base::write_fields(cloud::connectivity_status(*monitor));
  });

  d.set_handler("get_offline_queue", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY(auto list, db->with([](db::Connection& conn) { return cloud::list_offline_queue(conn); }));
    return base::write_field_value(list);
  });

  d.set_handler("get_offline_queue_stats", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY(auto stats, db->with([](db::Connection& conn) { return cloud::load_offline_queue_stats(conn); }));
    return cloud::offline_queue_stats_to_json(stats);
  });

  d.set_handler("retry_offline_item", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    // Works on the stored queue alone, so an item can be marked for another try without the engine
    // running.
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY_VOID(cloud::retry_failed_offline_item(*db, id));
    return ojson(nullptr);
  });

  d.set_handler("clear_offline_queue", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY_VOID(cloud::clear_finished_offline_items(*db));
    return ojson(nullptr);
  });

  d.set_handler("add_bucket_watch", [](bridge::CallContext& c) -> Result<ojson> {
    // Checked first, so a watch with a refused bucket name never reaches the database.
    HOLVEX_TRY_VOID(cloud::check_bucket_name(c.get<std::string>("bucket")));
    // The optional arguments are passed on as they came, so any defaults are chosen in
    // new_bucket_watch and not here. The same record is inserted and then answered.
    auto w = cloud::new_bucket_watch(c.get<std::string>("providerId"), c.get<std::string>("bucket"),
                                     c.opt<std::string>("prefix"), c.opt<std::string>("autoWorkflowId"),
                                     c.opt<std::int32_t>("pollIntervalSecs"));
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY_VOID(db->with([&](db::Connection& conn) { return cloud::insert_bucket_watch(conn, w); }));
    return cloud::bucket_watch_to_json(w);
  });

  d.set_handler("update_bucket_watch", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    const auto prefix = c.opt<std::string>("prefix");
    const auto workflow = c.opt<std::string>("autoWorkflowId");
    const auto interval = c.opt<std::int32_t>("pollIntervalSecs");
    const auto enabled = c.opt<bool>("enabled");
    HOLVEX_TRY(auto db, db_of(c));
    // One hold from the read to the write: two updates of one watch never interleave.
    return db->with([&](db::Connection& conn) -> Result<ojson> {
      // Returning from inside the callback, as on a failed read or a missing watch, also ends the
      // hold, with nothing written.
      HOLVEX_TRY(auto found, cloud::get_bucket_watch(conn, id));
      if (!found) return fail(AppError::Cloud("Bucket watch not found: {}", id));
      if (prefix) found->prefix = *prefix;
      // Absent and empty differ: no `autoWorkflowId` keeps the current workflow, "" removes it,
      // and "wf1" sets it. The prefix has no such rule, and "" is stored there as an empty string.
      if (workflow) found->auto_workflow_id = workflow->empty() ? std::nullopt : workflow;
      if (interval) found->poll_interval_secs = *interval;
      if (enabled) found->enabled = *enabled;
      HOLVEX_TRY_VOID(cloud::update_bucket_watch_row(conn, *found));
      return cloud::bucket_watch_to_json(*found);
    });
  });

  d.set_handler("delete_bucket_watch", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY_VOID(db->with([&](db::Connection& conn) { return cloud::delete_bucket_watch(conn, id); }));
    return ojson(nullptr);
  });

  d.set_handler("get_bucket_watches", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY(auto list, db->with([](db::Connection& conn) { return cloud::list_bucket_watches(conn); }));
    return base::write_field_value(list);
  });

  d.set_handler("start_bucket_monitor", [](bridge::CallContext& c) -> Result<ojson> {
    auto monitor = c.service_ptr<cloud::BucketMonitor>();
    if (!monitor) return fail(AppError::Cloud("The bucket monitor is not available"));
    // Start and stop take the same mutex, so they cannot overlap. The sink passed below is a
    // shared_ptr with no owner behind it: it only points at the hub and never deletes it, so the
    // hub must outlive the monitor's use of it.
    std::lock_guard lock(monitor->mu);
    // The App's event hub outlives the loop (it ends with the process).
    monitor->start(c.app().runtime(), std::shared_ptr<base::EventSink>(std::shared_ptr<void>{}, &c.app().events()));
    return ojson(nullptr);
  });

  d.set_handler("stop_bucket_monitor", [](bridge::CallContext& c) -> Result<ojson> {
    // A missing monitor counts as already stopped and gives the normal null answer, whereas
    // starting without one is an error.
    if (auto monitor = c.service_ptr<cloud::BucketMonitor>()) {
      std::lock_guard lock(monitor->mu);
      monitor->stop();
    }
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
