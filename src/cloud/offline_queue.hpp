#pragma once
// Cloud work asked for while the storage could not be reached: rows of `offline_queue`,
// their retry and clearing, and the replay that hands each waiting upload back to the engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/events.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::cloud {

class CloudEngine;

inline constexpr std::string_view kOfflineJobUpload = "upload";

// The payload of an "upload" item: compact, keys in byte order, null for what is absent.
// `upload_id` names the deferred upload's own row, which the replay removes once the upload
// has been launched again.
std::string offline_upload_payload(std::string_view provider_id, std::string_view local_path,
                                   const std::optional<std::string>& s3_key,
                                   const std::optional<std::string>& metadata_json,
                                   const std::optional<std::string>& mhl_path, std::string_view upload_id);

// Adds one "pending" item; answers its new id.
Result<std::string> enqueue_offline_item(db::Database& db, std::string_view job_type, std::string_view payload_json,
                                         std::int32_t priority);
// A "failed" item back to "pending"; it keeps its place in the replay order.
Result<void> retry_failed_offline_item(db::Database& db, std::string_view id);
// Removes every "completed" and "failed" item.
Result<void> clear_finished_offline_items(db::Database& db);
// At start: items a crashed replay left "syncing" wait again as "pending". Answers how many.
Result<int> reset_syncing_offline_items(db::Database& db);

// The deferred upload's row id an "upload" item names, when it names one.
std::optional<std::string> offline_item_upload_id(std::string_view payload_json);
// Removes the items of one deferred upload ("syncing" ones only when `even_syncing`).
// Answers true when an item of it is being replayed right now.
Result<bool> remove_offline_items_of_upload(db::Database& db, std::string_view upload_id, bool even_syncing);

// Launches every "pending" item (highest priority, then oldest, first) through the engine
// and marks it "completed" or "failed"; the items of providers the engine counts unreachable
// wait. Answers how many items it took up. Takes the engine's service lock itself: call it
// without.
Result<std::uint32_t> replay_offline_queue(CloudEngine& engine, base::EventSink* events);

}  // namespace holvex::cloud
