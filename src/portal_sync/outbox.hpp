#pragma once
// The portal outbox: activity that the web portal must learn of, queued as rows that sync
// runs push later, with each row's retry schedule, and the portal's acknowledgement.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "db/database.hpp"
#include "portal_sync/engine.hpp"

namespace holvex::portal_sync {

// Lower-case hex SHA-256 of "type:event_id:org_id:site_id" (site empty when absent).
std::string portal_idempotency_key(std::string_view event_type, std::string_view event_id, std::string_view org_id,
                                   const std::optional<std::string>& site_id);

// Adds one pending event; an event already queued under the same key is dropped. Answers
// whether a row was added. This form takes the Database lock itself.
Result<bool> enqueue_portal_event(db::Database& db, std::string_view event_type, std::string_view event_id,
                                  std::string_view occurred_at, std::string_view org_id,
                                  const std::optional<std::string>& site_id, const json& payload);
// The same on a connection whose lock the caller holds.
Result<bool> enqueue_portal_event(db::Connection& c, std::string_view event_type, std::string_view event_id,
                                  std::string_view occurred_at, std::string_view org_id,
                                  const std::optional<std::string>& site_id, const json& payload);

// One stored row, the columns in table order.
struct OutboxRow {
  std::string id;
  std::string event_type;
  std::string event_id;
  std::string occurred_at;
  std::string org_id;
  std::optional<std::string> site_id;
  std::string payload_json;
  std::string idempotency_key;
  std::string status;
  std::int32_t retry_count = 0;
  std::string next_attempt_at;
  std::optional<std::string> last_error;
  std::string created_at;
  std::string updated_at;
};

inline constexpr auto fields_of(std::type_identity<OutboxRow>) {
  using R = OutboxRow;
  return base::fields<R>(
      "OutboxRow", base::field("id", &R::id), base::field("event_type", &R::event_type),
      base::field("event_id", &R::event_id), base::field("occurred_at", &R::occurred_at),
      base::field("org_id", &R::org_id), base::field("site_id", &R::site_id),
      base::field("payload_json", &R::payload_json), base::field("idempotency_key", &R::idempotency_key),
      base::field("status", &R::status), base::field("retry_count", &R::retry_count),
      base::field("next_attempt_at", &R::next_attempt_at), base::field("last_error", &R::last_error),
      base::field("created_at", &R::created_at), base::field("updated_at", &R::updated_at));
}
inline constexpr std::string_view db_table(std::type_identity<OutboxRow>) { return "portal_sync_outbox"; }

// The due rows ("pending", or "failed" whose time has come), oldest first, at most `limit`.
Result<std::vector<OutboxRow>> fetch_outbox_batch(db::Connection& c, std::string_view now, std::uint64_t limit);
// One transaction each: every row of the list changes, or none.
Result<void> mark_outbox_syncing(db::Connection& c, const std::vector<std::string>& ids);
Result<void> mark_outbox_sent(db::Connection& c, const std::vector<std::string>& ids);
Result<void> mark_outbox_failed(db::Connection& c, std::string_view id, std::string_view next_attempt_at,
                                std::string_view error);

// The retry delay in seconds after a failure, from the failures before it: initial × 2^n,
// saturating, capped by the larger of max and initial.
std::uint64_t retry_delay_secs(std::int32_t retry_count, const PortalSyncConfig& config);
// Now plus that delay, as station time text (a delay beyond the clock's range is clamped).
std::string compute_next_attempt(std::int32_t retry_count, const PortalSyncConfig& config);

// Every row of a batch whose push failed: failed with its next attempt and `error`, then
// "last_error" set to `error`. Takes the Database lock for the whole batch.
Result<void> record_sync_failure(db::Database& db, const std::vector<OutboxRow>& rows, const PortalSyncConfig& config,
                                 std::string_view error);
// Rows of a finished push still "syncing" (no answer for them) become "failed" with their
// usual next attempt, so a later run sends them again.
Result<void> fail_unanswered_rows(db::Connection& c, const std::vector<OutboxRow>& rows, const PortalSyncConfig& config,
                                  std::string_view error);
// At start-up: rows a previous run left "syncing" become "failed", due at once.
Result<int> fail_interrupted_pushes(db::Connection& c);

// The wire records: an event (payload read back from its text; {} when that is not JSON)
// and the envelope of one push, written compactly in key order.
struct OutboxEvent {
  std::string event_type;
  std::string event_id;
  std::string occurred_at;
  std::string org_id;
  std::optional<std::string> site_id;
  json payload;
  std::string idempotency_key;
};
inline constexpr auto fields_of(std::type_identity<OutboxEvent>) {
  using R = OutboxEvent;
  return base::fields<R>("OutboxEvent", base::field("event_type", &R::event_type),
                         base::field("event_id", &R::event_id), base::field("occurred_at", &R::occurred_at),
                         base::field("org_id", &R::org_id), base::field("site_id", &R::site_id),
                         base::field("payload", &R::payload), base::field("idempotency_key", &R::idempotency_key));
}
struct SyncEnvelope {
  std::string station_id;
  std::vector<OutboxEvent> events;
};
inline constexpr auto fields_of(std::type_identity<SyncEnvelope>) {
  using R = SyncEnvelope;
  return base::fields<R>("SyncEnvelope", base::field("station_id", &R::station_id),
                         base::field("events", &R::events));
}

OutboxEvent outbox_row_to_event(const OutboxRow& row);
std::string write_sync_envelope(std::string_view station_id, const std::vector<OutboxRow>& rows);

struct SyncRejected {
  std::string idempotency_key;
  std::string reason;
};
struct SyncAck {
  std::vector<std::string> accepted;
  std::vector<SyncRejected> rejected;
};

inline auto json_record(std::type_identity<SyncRejected>) {
  return base::json_record_desc("SyncRejected", base::json_field("idempotency_key", &SyncRejected::idempotency_key),
                                base::json_field("reason", &SyncRejected::reason));
}
inline auto json_record(std::type_identity<SyncAck>) {
  return base::json_record_desc("SyncAck", base::json_field("accepted", &SyncAck::accepted),
                                base::json_field("rejected", &SyncAck::rejected));
}

// The portal's reply to a push; the error's detail is the reader's message.
Result<SyncAck> parse_sync_ack(std::string_view body);

}  // namespace holvex::portal_sync
