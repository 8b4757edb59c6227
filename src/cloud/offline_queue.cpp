/*
 * Stores uploads that could not reach their storage as rows of `offline_queue` and later feeds
 * them back to the upload engine. An item's payload is a small JSON text that is read back by key
 * name at replay, so writer and reader must agree on those names. A replay moves an item from
 * "pending" to "syncing" and then to "completed" or "failed"; retry and the reset at start lead
 * back to "pending". Where the payload names a deferred row of `cloud_uploads`, the replay keeps
 * that row in step with the item.
 */
#include "cloud/offline_queue.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "cloud/db.hpp"
#include "cloud/engine.hpp"
#include "db/database.hpp"
#include "db/record.hpp"
#include "platform/credential_store.hpp"

namespace holvex::cloud {

namespace {

auto log() { return base::log::logger("holvex_lib::cloud::offline_queue"); }

// Status is bound first and the id second; the replay and the retry both rely on that order.
constexpr const char* kSetStatus = "UPDATE offline_queue SET status = ?1 WHERE id = ?2";

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Gives the same empty answer for a non-object, an absent key, a null and a value of another type.
// The caller decides which of its keys are required and turns their absence into an error.
std::optional<std::string> string_member(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Overwrites the status whatever it was; a caller that cares about the old one checks it first, as
// retry_failed_offline_item does.
Result<void> set_status(db::Database& db, const std::string& id, std::string_view status) {
  HOLVEX_TRY_VOID(db.execute(kSetStatus, {status, id}));
  return {};
}

// Accepts any valid JSON value, not just an object: string_member then finds no key in it, so a
// payload of `[]` ends as a missing provider_id.
Result<json> read_payload(std::string_view text) {
  auto parsed = base::parse_json_text(text, AppError::Kind::Cloud);
  if (!parsed) return fail(AppError::Cloud("Invalid offline queue payload: {}", parsed.error().detail()));
  return std::move(parsed->value);
}

// One item's work: a failure here marks only this item "failed".
Result<void> replay_upload(CloudEngine& engine, const OfflineQueueItem& item, base::EventSink* events) {
  HOLVEX_TRY(const json payload, read_payload(item.payload_json));
  const auto provider_id = string_member(payload, "provider_id");
  if (!provider_id) return fail(AppError::Cloud("Missing provider_id in offline payload"));
  const auto local_path = string_member(payload, "local_path");
  if (!local_path) return fail(AppError::Cloud("Missing local_path in offline payload"));
  // These four may be missing: the null that offline_upload_payload writes for an absent value
  // comes back as an empty optional here.
  const auto s3_key = string_member(payload, "s3_key");
  const auto metadata_json = string_member(payload, "metadata_json");
  const auto mhl_path = string_member(payload, "mhl_path");
  const auto deferred_id = string_member(payload, "upload_id");

  // Read without the service lock: its secret may come from a credential store slow to answer.
  const ProviderKeys keys{engine.field_key, *engine.credentials};
  HOLVEX_TRY(const auto provider, get_cloud_provider(*engine.db, keys, *provider_id));
  if (!provider) return fail(AppError::Cloud("Provider not found for offline replay: {}", *provider_id));
  // Held until this function returns, so the row's state read below still stands when the upload
  // is started.
  std::lock_guard service(engine.mu);
  if (deferred_id) {
    HOLVEX_TRY(auto row, engine.db->with([&](db::Connection& c) { return find_cloud_upload(c, *deferred_id); }));
    // Resumed or cancelled by the user meanwhile (under this lock): nothing is left to launch.
    if (row && !is_deferred(*row)) {
      log()->info("Deferred upload {} was taken up meanwhile ({})", *deferred_id, row->status);
      return {};
    }
    if (row) {
      // The deferred row itself runs, under its id: what named it (a workflow step's
      // result, the Cloud screen) follows the upload to its end.
      std::error_code ec;
      // Checked while the row is still 'paused' and 'offline', since the update
      // replay_offline_queue makes after a failure matches only that state. With `ec` a file
      // system error does not throw but counts as a missing file.
      if (!std::filesystem::exists(std::filesystem::path(*local_path), ec))
        return fail(AppError::Cloud("Local file not found: {}", *local_path));
      // The conditions on the old state keep this from overwriting a row that is no longer
      // deferred.
      HOLVEX_TRY_VOID(engine.db->execute("UPDATE cloud_uploads SET status = 'pending', error_message = NULL WHERE id = ?1 "
                                         "AND status = 'paused' AND error_message = 'offline'",
                                         {*deferred_id}));
      // The engine is handed this copy, not a fresh read, so it has to show what the update just
      // stored.
      row->status = "pending";
      row->error_message.reset();
      log()->info("Starting deferred upload {} of {}", row->id, *local_path);
      return start_recorded_upload(engine, *provider, std::move(*row), events);
    }
  }
  // An item whose row is gone (or that names none): the upload is launched anew.
  HOLVEX_TRY_VOID(launch_cloud_upload(engine, *provider, *local_path, s3_key, metadata_json, mhl_path, events));
  return {};
}

}  // namespace

std::string offline_upload_payload(std::string_view provider_id, std::string_view local_path,
                                   const std::optional<std::string>& s3_key,
                                   const std::optional<std::string>& metadata_json,
                                   const std::optional<std::string>& mhl_path, std::string_view upload_id) {
  // `json` keeps its keys sorted by bytes.
  json p = json::object();
  // replay_upload and offline_item_upload_id look these keys up by the same names; a key renamed
  // here alone would make items fail or lose their optional values.
  p["local_path"] = std::string(local_path);
  p["metadata_json"] = text_or_null(metadata_json);
  p["mhl_path"] = text_or_null(mhl_path);
  p["provider_id"] = std::string(provider_id);
  p["s3_key"] = text_or_null(s3_key);
  p["upload_id"] = std::string(upload_id);
  return to_json_text(p);
}

// The payload is not checked here: a text that cannot be read is stored as it is and fails only
// when it is replayed.
Result<std::string> enqueue_offline_item(db::Database& db, std::string_view job_type, std::string_view payload_json,
                                         std::int32_t priority) {
  // Filled by position, so the values must follow the declared order of the record's fields.
  const OfflineQueueItem item{base::uuid_v4(), std::string(job_type),   std::string(payload_json),
                              priority,        base::now_utc_rfc3339(), "pending"};
  HOLVEX_TRY_VOID(
      db.with([&](db::Connection& c) { return c.execute(db::insert_sql<OfflineQueueItem>(), db::params_of(item)); }));
  return item.id;
}

Result<void> retry_failed_offline_item(db::Database& db, std::string_view id) {
  return db.with([&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY(auto item, get_offline_queue_item(c, id));
    if (!item) return fail(AppError::Cloud("Offline queue item not found: {}", id));
    if (item->status != "failed")
      return fail(AppError::Cloud("Can only retry failed items, current status: {}", item->status));
    // Priority and creation time are left alone, which is what keeps the item's place in the
    // order.
    HOLVEX_TRY_VOID(c.execute(kSetStatus, {"pending", id}));
    return {};
  });
}

Result<void> clear_finished_offline_items(db::Database& db) {
  HOLVEX_TRY_VOID(db.execute("DELETE FROM offline_queue WHERE status IN ('completed', 'failed')"));
  return {};
}

// Cannot tell an item left by a crash from one being replayed now, so it must run before any
// replay starts.
Result<int> reset_syncing_offline_items(db::Database& db) {
  return db.execute("UPDATE offline_queue SET status = 'pending' WHERE status = 'syncing'");
}

std::optional<std::string> offline_item_upload_id(std::string_view payload_json) {
  auto payload = read_payload(payload_json);
  if (!payload) return std::nullopt;
  return string_member(*payload, "upload_id");
}

// The upload's id is only inside the payload text, not in a column, so the whole list is read and
// each upload item parsed. Deletes run one by one: an error midway leaves the earlier ones done.
Result<bool> remove_offline_items_of_upload(db::Database& db, std::string_view upload_id, bool even_syncing) {
  HOLVEX_TRY(auto all, db.with([](db::Connection& c) { return list_offline_queue(c); }));
  bool replaying = false;
  for (const auto& item : all) {
    // A payload that is unreadable or names no upload gives an empty optional, which equals no id,
    // so such items stay.
    if (item.job_type != kOfflineJobUpload || offline_item_upload_id(item.payload_json) != upload_id) continue;
    if (item.status == "syncing") {
      // Set before the choice below, so the answer is true even when the "syncing" item is then
      // deleted.
      replaying = true;
      if (!even_syncing) continue;
    }
    HOLVEX_TRY_VOID(db.execute("DELETE FROM offline_queue WHERE id = ?1", {item.id}));
  }
  return replaying;
}

// Works from a list read once at the start: an item queued while this runs waits for the next
// replay.
Result<std::uint32_t> replay_offline_queue(CloudEngine& engine, base::EventSink* events) {
  db::Database& db = *engine.db;
  HOLVEX_TRY(auto all, db.with([](db::Connection& c) { return list_offline_queue(c); }));
  std::set<std::string> unreachable;
  {
    // Copied out in a block of its own, so the lock is free again before replay_upload takes it.
    std::lock_guard service(engine.mu);
    unreachable = engine.unreachable;
  }
  std::vector<OfflineQueueItem> pending;
  for (auto& i : all) {
    if (i.status != "pending") continue;
    // An item waits for its own provider; one whose payload cannot be read fails below.
    if (i.job_type == kOfflineJobUpload && !unreachable.empty()) {
      if (auto payload = read_payload(i.payload_json)) {
        const auto provider_id = string_member(*payload, "provider_id");
        // The skipped item stays "pending" for a later replay and is not counted in the answer.
        if (provider_id && unreachable.contains(*provider_id)) continue;
      }
    }
    pending.push_back(std::move(i));
  }
  for (const auto& item : pending) {
    // Marked one at a time just before its work, so a replay cut short leaves at most the current
    // item "syncing" and the rest "pending". A database error here ends the whole replay, unlike a
    // failed upload.
    HOLVEX_TRY_VOID(set_status(db, item.id, "syncing"));
    Result<void> outcome{};
    // `outcome` starts as a success, so an item of an unknown type is only logged and ends
    // "completed".
    if (item.job_type != kOfflineJobUpload) log()->warn("Unknown offline queue job type: {}", item.job_type);
    else outcome = replay_upload(engine, item, events);
    if (!outcome) {
      log()->error("Failed to replay offline item {}: {}", item.id, outcome.error().message());
      HOLVEX_TRY_VOID(set_status(db, item.id, "failed"));
      // The deferred row this item was to launch waits for nothing now: it says why it will
      // not go, where it would otherwise read "deferred" for ever.
      if (item.job_type == kOfflineJobUpload)
        if (const auto upload_id = offline_item_upload_id(item.payload_json))
          HOLVEX_TRY_VOID(
              db.execute("UPDATE cloud_uploads SET status = 'failed', error_message = ?1 WHERE id = ?2 "
                         "AND status = 'paused' AND error_message = 'offline'",
                         {outcome.error().message(), *upload_id}));
    } else {
      // Also reached when the user had already taken up the deferred upload and nothing was
      // launched.
      HOLVEX_TRY_VOID(set_status(db, item.id, "completed"));
    }
  }
  // Counts failed items as well as launched ones.
  return static_cast<std::uint32_t>(pending.size());
}

}  // namespace holvex::cloud
