/*
 * Runs each cloud upload on its own thread and steers it through shared signals, with the database
 * row as the lasting record. A launch that is not deferred inserts a row and hands it to
 * start_recorded_upload, which enters the id in the active map and spawns the run; start-up and
 * resume bring existing rows to the same function. Pause, resume and cancel find a running upload
 * through that map, while the stored variants fall back on the row. The map has its own short-held
 * mutex; the service lock keeps commands that change an upload's state from crossing.
 */
#include "cloud/engine.hpp"

#include <filesystem>
#include <map>

#include "base/deadlines.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cloud/connectivity.hpp"
#include "cloud/db.hpp"
#include "cloud/events.hpp"
#include "cloud/offline_queue.hpp"
#include "cloud/s3_client.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"

namespace holvex::cloud {

namespace fs = std::filesystem;

namespace {

auto log() { return base::log::logger("holvex_lib::cloud::engine"); }

// How long a cancel of a running upload waits for the run to end: its part in flight, then
// the abort of the multipart upload.
constexpr auto kCancelWait = std::chrono::milliseconds(2 * base::deadlines::kCloudCommandRequest);

// What one run takes to its thread. It shares the engine's parts by pointer rather than holding
// the engine, and has its own copies of the sleeper and transport, so changing those on the engine
// does not reach a run already started. `events` is a bare pointer: the sink must outlive the run.
struct RunInputs {
  std::string credentials_json;
  CloudUpload record;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<ThrottleCell> throttle;
  std::shared_ptr<UploadSignals> signals;
  std::shared_ptr<std::mutex> active_mu;
  std::shared_ptr<std::map<std::string, CloudEngine::Active>> active;
  base::EventSink* events = nullptr;
  Sleeper sleep;
  S3Transport transport;
};

// An upload's final row, tried once more when the write fails, then logged: a row left
// "uploading" runs again at the next start.
void write_final(db::Database& db, const CloudUpload& u) {
  auto write = [&] { return db.with([&](db::Connection& c) { return update_cloud_upload_progress(c, u); }); };
  auto written = write();
  if (!written) written = write();
  if (!written)
    log()->error("Upload {} could not be recorded as {}: {}", u.id, u.status, written.error().message());
}

// Takes one upload to its end on the run's thread. Unreadable credentials or a client that cannot
// be built fail the row before the transfer is tried. Each way out calls finish, because
// cancel_stored_upload may be waiting for that end.
void run_cloud_upload(RunInputs in) {
  const std::string id = in.record.id;
  // An error execute_cloud_upload may leave here travels with the run's end, and
  // cancel_stored_upload returns it to its caller instead of reporting success.
  std::optional<AppError> kept;
  const auto finish = [&] {
    {
      std::lock_guard lock(*in.active_mu);
      const auto it = in.active->find(id);
      // The signals identify the run: an entry under the same id that belongs to another run
      // stays.
      if (it != in.active->end() && it->second.signals == in.signals) in.active->erase(it);
    }
    // After the entry is gone: a cancel that reads this end finds the row no run holds.
    in.signals->set_end(RunEnd{in.record.status, kept});
  };
  auto credentials = parse_cloud_credentials(in.credentials_json);
  if (!credentials) {
    log()->error("Invalid credentials JSON for upload {}: parse error", id);
    in.record.status = "failed";
    in.record.error_message = "Invalid credentials: parse error";
    write_final(*in.db, in.record);
    finish();
    return;
  }
  auto client = build_s3_client(*credentials);
  if (!client) {
    log()->error("Failed to create S3 client for upload {}: {}", id, client.error().message());
    in.record.status = "failed";
    in.record.error_message = client.error().message();
    write_final(*in.db, in.record);
    finish();
    return;
  }
  // This replaces the client's whole transport, so the abort check has to be set after it or the
  // copy would overwrite it.
  client->transport = in.transport;
  // A stop (the program exits) ends the request in flight; a cancel lets the part finish and
  // then aborts the multipart upload through the same client.
  client->transport.aborted = [signals = in.signals] { return signals->stopped(); };
  UploadEnv env;
  env.db = in.db;
  env.throttle = in.throttle;
  env.signals = in.signals;
  env.sleep = in.sleep;
  if (in.events) {
    base::EventSink* events = in.events;
    env.progress = [events](const UploadProgress& p) { base::emit(*events, events::kUploadProgress, p); };
  }
  CloudUpload& record = in.record;
  auto r = execute_cloud_upload(*client, record, env, &kept);
  if (r) {
    log()->info("Upload {} finished with status: {}", id, record.status);
  } else if (r.error().is_cancelled()) {
    // No final row is written here. The row keeps the status last recorded, which is how
    // resume_interrupted_uploads finds it again; marking it failed would take it out of that pass.
    log()->info("Upload {} stopped with the program; it runs again at the next start", id);
  } else {
    log()->error("Upload {} failed: {}", id, r.error().message());
    record.status = "failed";
    record.error_message = r.error().message();
    // Counted for a failed transfer; the two early failures above leave the count as it was.
    record.retry_count += 1;
    write_final(*in.db, record);
  }
  finish();
}

}  // namespace

CloudEngine::CloudEngine(std::shared_ptr<db::Database> database, crypto::FieldKey key,
                         std::shared_ptr<platform::CredentialStore> store)
    : db(std::move(database)), field_key(key), credentials(std::move(store)) {}

CloudEngine::~CloudEngine() { shutdown(); }

// Raises the shared flag, signals the runs, then joins them. The flag ends a command's own probe
// or abort, which has no run signals to watch. A second call finds the list empty, so the
// destructor may follow an explicit shutdown.
void CloudEngine::shutdown() {
  stopping->store(true);
  {
    // Held just for the signalling: each run takes this mutex in its finish step, so joining under
    // it would deadlock.
    std::lock_guard lock(*active_mu);
    for (auto& [id, a] : *active) a.signals->request_stop();
  }
  std::vector<Run> runs;
  {
    std::lock_guard lock(runs_mu_);
    runs.swap(runs_);
  }
  for (auto& r : runs)
    if (r.thread.joinable()) r.thread.join();
}

// Sends no stop, unlike shutdown: the runs in the list at the swap are joined as they end by
// themselves, and runs started later are not waited for.
void CloudEngine::wait_idle() {
  std::vector<Run> runs;
  {
    std::lock_guard lock(runs_mu_);
    runs.swap(runs_);
  }
  for (auto& r : runs)
    if (r.thread.joinable()) r.thread.join();
}

// The body must not throw, since an exception that leaves a thread's function ends the program.
void CloudEngine::spawn_run(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(runs_mu_);
  // The flag is the last thing a run's thread sets, so a join made here, under the lock, does not
  // wait for an upload still in progress.
  std::erase_if(runs_, [](Run& r) {
    if (!r.done->load()) return false;
    if (r.thread.joinable()) r.thread.join();
    return true;
  });
  runs_.push_back(Run{std::thread([body = std::move(body), done] {
                        body();
                        done->store(true);
                      }),
                      done});
}

std::shared_ptr<CloudEngine> new_cloud_engine(std::shared_ptr<db::Database> db, const crypto::FieldKey& field_key,
                                              std::shared_ptr<platform::CredentialStore> credentials) {
  return std::make_shared<CloudEngine>(std::move(db), field_key, std::move(credentials));
}

// With the prefix "media/day1//" the file "/mnt/card/A001.mov" gets "media/day1/A001.mov"; without
// a prefix it is just "A001.mov". A path that ends in "/" has no file name and gets "unknown" in
// its place.
std::string object_key_for(const CloudProvider& provider, const std::string& local_path) {
  const fs::path p{local_path};
  std::string name = p.has_filename() ? base::path_to_utf8_lossy(p.filename()) : std::string();
  if (name.empty()) name = "unknown";
  if (provider.prefix.empty()) return name;
  std::string prefix = provider.prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/" + name;
}

Result<void> start_recorded_upload(CloudEngine& engine, const CloudProvider& provider, CloudUpload record,
                                   base::EventSink* events, bool paused) {
  auto signals = std::make_shared<UploadSignals>();
  // Set before the thread exists, so the run cannot start sending before it sees the pause.
  if (paused) signals->set_pause(true);
  {
    std::lock_guard lock(*engine.active_mu);
    // The check and the insert share one hold of the mutex, so two callers cannot both start a run
    // for the same id.
    if (engine.active->contains(record.id))
      return fail(AppError::Cloud("Upload already active: {}", record.id));
    (*engine.active)[record.id] = CloudEngine::Active{record.id, signals};
  }
  RunInputs in{provider.credentials_json, std::move(record), engine.db,     engine.throttle,
               signals,                   engine.active_mu,  engine.active, events,
               engine.sleep,              engine.transport};
  // The spawned body holds a pointer, so moving or copying it leaves the inputs alone. They are
  // moved out once, which is enough as a body runs a single time.
  auto inputs = std::make_shared<RunInputs>(std::move(in));
  engine.spawn_run([inputs] { run_cloud_upload(std::move(*inputs)); });
  return {};
}

Result<LocalFile> look_at_local_file(const std::string& local_path) {
  std::error_code ec;
  const auto st = fs::status(fs::path(local_path), ec);
  if (ec || !fs::exists(st)) return fail(AppError::Cloud("Local file not found: {}", local_path));
  // On an error file_size answers the largest unsigned value, which the cast would turn into -1,
  // hence the explicit 0. A file whose size cannot be read is still accepted.
  const auto size = fs::file_size(fs::path(local_path), ec);
  return LocalFile{local_path, ec ? 0 : static_cast<std::int64_t>(size)};
}

Result<CloudUpload> launch_cloud_upload(CloudEngine& engine, const CloudProvider& provider,
                                        const std::string& local_path, const std::optional<std::string>& s3_key,
                                        const std::optional<std::string>& metadata_json,
                                        const std::optional<std::string>& mhl_path, base::EventSink* events) {
  HOLVEX_TRY(const LocalFile file, look_at_local_file(local_path));
  return launch_cloud_upload(engine, provider, file, s3_key, metadata_json, mhl_path, events);
}

Result<CloudUpload> launch_cloud_upload(CloudEngine& engine, const CloudProvider& provider, const LocalFile& file,
                                        const std::optional<std::string>& s3_key,
                                        const std::optional<std::string>& metadata_json,
                                        const std::optional<std::string>& mhl_path, base::EventSink* events) {
  const std::string& local_path = file.path;
  // Decided per provider from the set the last monitor cycle left; no request is made here, so the
  // launch does not wait for the network.
  const bool online = !engine.unreachable.contains(provider.id);
  // A key that is present but empty is used as it stands; the derived key is for an absent one.
  const std::string key = s3_key ? *s3_key : object_key_for(provider, local_path);
  auto record = new_cloud_upload(provider.id, local_path, key, provider.bucket, file.size);
  record.metadata_json = metadata_json;
  record.mhl_path = mhl_path;
  if (!online) {
    log()->info("Offline: deferring upload of {} to offline queue", local_path);
    // is_deferred tests for exactly this status and message, and the start-up pass relies on it to
    // leave the row to the offline queue.
    record.status = "paused";
    record.error_message = "offline";
    HOLVEX_TRY_VOID(engine.db->with([&](db::Connection& c) { return insert_cloud_upload(c, record); }));
    // A failed enqueue leaves the row without an item; the caller still gets its record.
    if (auto queued = queue_offline_upload(engine, provider.id, local_path, s3_key, metadata_json, mhl_path, record.id);
        !queued)
      log()->warn("Failed to queue deferred upload {}: {}", record.id, queued.error().message());
    return record;
  }
  // The row goes in before the run starts, because the run records its progress and its end by
  // updating it. The run gets a copy, so the record returned still shows the upload as inserted.
  HOLVEX_TRY_VOID(engine.db->with([&](db::Connection& c) { return insert_cloud_upload(c, record); }));
  HOLVEX_TRY_VOID(start_recorded_upload(engine, provider, record, events));
  return record;
}

Result<std::string> queue_offline_upload(CloudEngine& engine, const std::string& provider_id,
                                         const std::string& local_path, const std::optional<std::string>& s3_key,
                                         const std::optional<std::string>& metadata_json,
                                         const std::optional<std::string>& mhl_path, const std::string& upload_id) {
  const auto payload = offline_upload_payload(provider_id, local_path, s3_key, metadata_json, mhl_path, upload_id);
  return enqueue_offline_item(*engine.db, kOfflineJobUpload, payload, 0);
}

// Goes through the rows one by one, and a row that cannot be started is logged and passed over so
// that the others still run. Its status is not changed, so the next start tries it again.
void resume_interrupted_uploads(CloudEngine& engine, base::EventSink* events) {
  platform::CredentialStore& store = *engine.credentials;
  const ProviderKeys keys{engine.field_key, store};
  auto rows = engine.db->with([&](db::Connection& c) { return list_unfinished_cloud_uploads(c); });
  if (!rows) {
    log()->warn("Failed to read unfinished uploads: {}", rows.error().message());
    return;
  }
  for (auto& row : *rows) {
    if (is_deferred(row)) continue;
    auto provider = get_cloud_provider(*engine.db, keys, row.provider_id);
    // Covers both a failed read and a provider whose row is gone.
    if (!provider || !*provider) {
      log()->warn("Upload {} cannot run again: its provider {} is not readable", row.id, row.provider_id);
      continue;
    }
    const bool paused = row.status == "paused";
    log()->info("Running upload {} again (left {} by the previous run)", row.id, row.status);
    if (auto r = start_recorded_upload(engine, **provider, row, events, paused); !r)
      log()->warn("Upload {} cannot run again: {}", row.id, r.error().message());
  }
}

namespace {
// Hands out shared ownership, so the caller can use the signals after the mutex is released even
// if the run ends and its entry is erased meanwhile.
Result<std::shared_ptr<UploadSignals>> active_signals(CloudEngine& engine, const std::string& id) {
  std::lock_guard lock(*engine.active_mu);
  const auto it = engine.active->find(id);
  if (it == engine.active->end()) return fail(AppError::Cloud("Upload not active: {}", id));
  return it->second.signals;
}
}  // namespace

// Sets the signal and returns at once, without waiting for the run to react or writing the row.
// Resume and cancel below work the same way.
Result<void> pause_upload(CloudEngine& engine, const std::string& upload_id) {
  HOLVEX_TRY(auto s, active_signals(engine, upload_id));
  s->set_pause(true);
  return {};
}

Result<void> resume_upload(CloudEngine& engine, const std::string& upload_id) {
  HOLVEX_TRY(auto s, active_signals(engine, upload_id));
  s->set_pause(false);
  return {};
}

Result<void> cancel_upload(CloudEngine& engine, const std::string& upload_id) {
  HOLVEX_TRY(auto s, active_signals(engine, upload_id));
  s->set_cancel(true);
  return {};
}

bool is_deferred(const CloudUpload& u) {
  return u.status == "paused" && u.error_message == std::optional<std::string>("offline");
}

namespace {

// The answer may be out of date once the mutex is released, so callers that go on to change the
// row ask again under the service lock.
bool is_active(CloudEngine& engine, const std::string& id) {
  std::lock_guard lock(*engine.active_mu);
  return engine.active->contains(id);
}

Result<CloudUpload> stored_upload(CloudEngine& engine, const std::string& id) {
  HOLVEX_TRY(auto row, engine.db->with([&](db::Connection& c) { return find_cloud_upload(c, id); }));
  if (!row) return fail(AppError::Cloud("Upload not found: {}", id));
  return std::move(*row);
}

// get_cloud_provider takes the database lock itself and may wait for the credential store, so this
// belongs outside any db->with call.
Result<CloudProvider> provider_of_upload(CloudEngine& engine, const CloudUpload& u) {
  const ProviderKeys keys{engine.field_key, *engine.credentials};
  HOLVEX_TRY(auto p, get_cloud_provider(*engine.db, keys, u.provider_id));
  if (!p) return fail(AppError::Cloud("Provider not found: {}", u.provider_id));
  return std::move(*p);
}

// The multipart upload a row that is not running may have left open in the bucket.
Result<std::optional<std::string>> open_multipart_of(CloudEngine& engine, const CloudUpload& u) {
  HOLVEX_TRY(auto cp, engine.db->with([&](db::Connection& c) { return load_upload_checkpoint(c, u.id); }));
  // The checkpoint's id is preferred and the row's own is the fallback; an empty string in either
  // counts as none.
  if (cp && !cp->s3_multipart_id.empty()) return std::optional<std::string>(cp->s3_multipart_id);
  if (u.upload_id_s3 && !u.upload_id_s3->empty()) return u.upload_id_s3;
  return std::optional<std::string>();
}

// Aborts what a row left open; the request is bounded, as a command waits for it.
Result<void> abort_left_parts(CloudEngine& engine, const CloudUpload& u) {
  HOLVEX_TRY(auto multipart, open_multipart_of(engine, u));
  // Answered before the provider is read, so a row with nothing open can be cancelled or cleared
  // even when its provider is gone.
  if (!multipart) return {};
  HOLVEX_TRY(auto provider, provider_of_upload(engine, u));
  auto credentials = parse_cloud_credentials(provider.credentials_json);
  if (!credentials) return fail(AppError::Cloud("Invalid credentials JSON: parse error"));
  HOLVEX_TRY(auto client, build_s3_client(*credentials));
  client.transport = engine.transport;
  client.transport.total_timeout = base::deadlines::kCloudCommandRequest;
  // One try under the command's timeout: retries would multiply the time the user waits.
  client.transport.tries = 1;
  client.transport.aborted = [stopping = engine.stopping] { return stopping->load(); };
  return abort_multipart_upload(client, u.bucket, u.s3_key, *multipart);
}

// "failed" is left out because such a row can still be resumed or cancelled.
bool has_ended(const CloudUpload& u) { return u.status == "completed" || u.status == "cancelled"; }

}  // namespace

// Signals a running upload, or takes a stopped one up from its row. The slow steps, reading
// credentials and probing, come before the service lock, so other commands are not held up by
// them.
Result<void> resume_stored_upload(CloudEngine& engine, const std::string& upload_id, base::EventSink* events) {
  if (is_active(engine, upload_id)) {
    std::lock_guard service(engine.mu);
    return resume_upload(engine, upload_id);
  }
  HOLVEX_TRY(auto row, stored_upload(engine, upload_id));
  if (has_ended(row)) return fail(AppError::Cloud("Upload not active: {}", upload_id));
  HOLVEX_TRY(auto provider, provider_of_upload(engine, row));
  const bool deferred = is_deferred(row);
  if (deferred) {
    // Asked now, not at the monitor's next tick: the user may just have mended the network.
    const auto probe = probe_provider(provider, [stopping = engine.stopping] { return stopping->load(); });
    if (!probe.reachable)
      return fail(AppError::Cloud("The upload stays deferred until {} can be reached: {}", provider.name,
                                  probe.last_error.value_or("no answer")));
  }
  // Another command may have acted during the slow steps, so what was learned above is checked
  // again from here on: first the active map, then the row's status inside the UPDATE.
  std::lock_guard service(engine.mu);
  // The probe has just answered, so new launches to this provider can go at once too, without
  // waiting for the monitor's next cycle.
  if (deferred) engine.unreachable.erase(provider.id);
  if (is_active(engine, upload_id)) return resume_upload(engine, upload_id);
  HOLVEX_TRY(const bool replaying, remove_offline_items_of_upload(*engine.db, upload_id, false));
  if (replaying) return {};  // the offline replay is launching it right now
  // Taken up under the service lock, which the replay holds to launch: one of them runs it.
  HOLVEX_TRY(const int claimed, engine.db->execute("UPDATE cloud_uploads SET status = 'pending', error_message = NULL "
                                                   "WHERE id = ?1 AND status NOT IN ('completed', 'cancelled')",
                                                   {upload_id}));
  // No row changed means it completed, was cancelled or was deleted after it was read above, so it
  // must not run.
  if (claimed == 0) return fail(AppError::Cloud("Upload not active: {}", upload_id));
  log()->info("Resuming upload {} (it was {})", upload_id, deferred ? "deferred" : row.status);
  // Brings the copy read earlier into line with the UPDATE. The run writes its row from this copy,
  // so stale values could otherwise come back.
  row.status = "pending";
  row.error_message.reset();
  return start_recorded_upload(engine, provider, row, events);
}

// A running upload is told to cancel and waited for; one that is stopped, or that ended as failed
// during the wait, is cancelled through its row. The network abort comes before the row changes,
// so a failed abort leaves the row as it was and the cancel can be tried again.
Result<void> cancel_stored_upload(CloudEngine& engine, const std::string& upload_id) {
  if (is_active(engine, upload_id)) {
    std::shared_ptr<UploadSignals> signals;
    {
      std::lock_guard service(engine.mu);
      // The run may have ended since the check; the signals then stay null and the row below
      // decides.
      if (auto found = active_signals(engine, upload_id)) signals = *found;
    }
    if (signals) {
      // Set and waited for outside the service lock, since the wait can last as long as
      // kCancelWait.
      signals->set_cancel(true);
      // The run finishes its part in flight, then aborts the multipart upload (within its
      // own bound); past this wait the row says how the cancel ended.
      const auto end = signals->wait_end(kCancelWait);
      // An empty end means the wait ran out. That counts as success, because the signal stays set
      // for the run to act on.
      if (!end || end->status == "cancelled") return {};
      if (end->kept) return fail(*end->kept);
      HOLVEX_TRY(auto row, stored_upload(engine, upload_id));
      if (row.status == "completed")
        return fail(AppError::Cloud("The upload of {} had completed before it could be cancelled", row.local_path));
      // Ended otherwise (failed): cancelled as a stopped row is, below.
    }
  }
  HOLVEX_TRY(auto row, stored_upload(engine, upload_id));
  if (has_ended(row)) return fail(AppError::Cloud("Upload not active: {}", upload_id));
  // Parts left in the bucket are billed: the row is cancelled only once they are gone.
  HOLVEX_TRY_VOID(abort_left_parts(engine, row));
  std::lock_guard service(engine.mu);
  // A resume may have started the row while its parts were being aborted; that run has to be
  // signalled, not have its row changed underneath it.
  if (is_active(engine, upload_id)) return cancel_upload(engine, upload_id);
  HOLVEX_TRY_VOID(remove_offline_items_of_upload(*engine.db, upload_id, true));
  // For example, a deferred row loses its "offline" message while a failed one keeps the reason it
  // failed. The status test leaves a row that has ended meanwhile as it is, and the checkpoint is
  // deleted only if the UPDATE did not fail.
  HOLVEX_TRY_VOID(engine.db->with([&](db::Connection& c) -> Result<void> {
    // A paused row's message said why it waited ("offline") or why it was kept; a cancelled
    // one waits for nothing and keeps nothing.
    HOLVEX_TRY_VOID(c.execute("UPDATE cloud_uploads SET status = 'cancelled', error_message = CASE WHEN status = 'paused' "
                              "THEN NULL ELSE error_message END WHERE id = ?1 AND status "
                              "NOT IN ('completed', 'cancelled')",
                              {upload_id}));
    return delete_upload_checkpoint(c, upload_id);
  }));
  log()->info("Upload {} cancelled (it was {})", upload_id, row.status);
  return {};
}

// Works from a list read once, without the service lock, so each row is checked again before it
// goes. A failed abort keeps its row and adds a warning; a database error ends the whole call, and
// rows deleted before it stay deleted.
Result<ClearedUploads> clear_finished_uploads(CloudEngine& engine) {
  HOLVEX_TRY(auto rows, engine.db->with([](db::Connection& c) { return list_cloud_uploads(c); }));
  ClearedUploads out;
  // A provider that did not answer one abort is not asked again for its other rows.
  std::map<std::string, AppError> silent;
  for (const auto& u : rows) {
    if (u.status != "completed" && u.status != "failed" && u.status != "cancelled") continue;
    if (is_active(engine, u.id)) continue;  // resumed meanwhile
    if (u.status != "completed") {
      const auto aborted = [&]() -> Result<void> {
        // If the first of three failed rows times out, the other two are kept at once with the
        // same error, so the caller waits for one timeout instead of three.
        if (const auto it = silent.find(u.provider_id); it != silent.end()) return fail(it->second);
        return abort_left_parts(engine, u);
      }();
      if (!aborted) {
        // Just these two failures mark a provider as silent; after another error its next row is
        // still tried. The test reads the end of the message, so the wording of S3 errors must
        // keep the failure text last.
        const auto& detail = aborted.error().detail();
        if (detail.ends_with(s3_failure_text(S3Failure::Dispatch)) || detail.ends_with(s3_failure_text(S3Failure::Timeout)))
          silent.emplace(u.provider_id, aborted.error());
        out.warnings.push_back(fmt::format("Kept the upload of {}: its parts in {} could not be removed ({})",
                                           u.local_path, u.bucket, aborted.error().message()));
        continue;
      }
    }
    // The status is tested again because a resume may have set the row to "pending" since the
    // check above; such a row stays and adds 0 to the count.
    HOLVEX_TRY(const int n, engine.db->execute("DELETE FROM cloud_uploads WHERE id = ?1 AND status IN "
                                               "('completed', 'failed', 'cancelled')",
                                               {u.id}));
    out.cleared += static_cast<std::uint32_t>(n);
  }
  return out;
}

UploadThrottle get_upload_throttle(CloudEngine& engine) { return engine.throttle->get(); }
// Runs share this cell by pointer, so the new limit is set where they look for it, not in a copy.
void set_upload_throttle(CloudEngine& engine, UploadThrottle t) { engine.throttle->set(t); }

// Credentials that cannot be used are an error, whereas a listing that fails gives a plain false,
// with the reason in the log alone. No engine is involved, so its transport settings and stop flag
// do not apply here.
Result<bool> test_provider_connection(const CloudProvider& provider) {
  auto credentials = parse_cloud_credentials(provider.credentials_json);
  if (!credentials) return fail(AppError::Cloud("Invalid credentials JSON: parse error"));
  HOLVEX_TRY(auto client, build_s3_client(*credentials));
  auto listed = list_bucket_objects(client, provider.bucket, "", 1);
  if (listed) return true;
  log()->warn("Cloud connection test failed: {}", listed.error().message());
  return false;
}

}  // namespace holvex::cloud
