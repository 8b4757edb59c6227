/*
 * Queues portal events in the portal_sync_outbox table and tracks each one until it is delivered.
 * A row starts as pending, is fetched once due, becomes syncing while it is pushed, and ends as
 * sent or goes to failed with a later attempt time, from where it is fetched again. The rest turns
 * rows into the envelope that is sent and reads the portal's acknowledgement. Apart from the
 * enqueue overload and the failure recorder that take a Database, the functions touching the table
 * work on a connection the caller already holds.
 */
#include "portal_sync/outbox.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "db/record.hpp"
#include "portal_sync/config_store.hpp"

namespace holvex::portal_sync {

namespace {

// Only a clash on the idempotency key is ignored; a breach of any other constraint still fails the
// insert.
const std::string& insert_event_sql() {
  static const std::string sql = db::insert_sql<OutboxRow>() + " ON CONFLICT(idempotency_key) DO NOTHING";
  return sql;
}

constexpr const char* kMarkFailed =
    "UPDATE portal_sync_outbox SET status = 'failed', retry_count = retry_count + 1, next_attempt_at = ?2, "
    "last_error = ?3, updated_at = ?4 WHERE id = ?1";

struct PreparedEvent {
  std::string payload_text;
  std::string key;
};

Result<PreparedEvent> prepare_event(std::string_view event_type, std::string_view event_id, std::string_view org_id,
                                    const std::optional<std::string>& site_id, const json& payload) {
  PreparedEvent p;
  try {
    // dump throws on a string that is not valid UTF-8, so the event is refused before anything
    // reaches the table.
    p.payload_text = payload.dump();
  } catch (const std::exception& e) {
    return fail(AppError::Cloud("Failed to serialize sync payload: {}", e.what()));
  }
  p.key = portal_idempotency_key(event_type, event_id, org_id, site_id);
  return p;
}

Result<bool> insert_event(db::Connection& c, const PreparedEvent& p, std::string_view event_type,
                          std::string_view event_id, std::string_view occurred_at, std::string_view org_id,
                          const std::optional<std::string>& site_id) {
  const std::string now = base::now_utc_rfc3339();
  // Values follow the field order of OutboxRow. The attempt time is the present, so a new event is
  // due at once.
  const OutboxRow row{base::uuid_v4(),
                      std::string(event_type),
                      std::string(event_id),
                      std::string(occurred_at),
                      std::string(org_id),
                      site_id,
                      p.payload_text,
                      p.key,
                      "pending",
                      0,
                      now,
                      std::nullopt,
                      now,
                      now};
  HOLVEX_TRY_VOID(c.query_cached(insert_event_sql(), db::params_of(row)));
  // Must directly follow the insert, because it reports on the latest statement: 1 for a new row,
  // 0 when the key was already there. Callers therefore get false for a duplicate, not an error.
  return c.changes() > 0;
}

// The statement must take the id as ?1 and the time as ?2. All ids share one timestamp and one
// transaction, and the first error ends the loop.
Result<void> mark_all(db::Connection& c, const std::vector<std::string>& ids, const char* sql) {
  const std::string now = base::now_utc_rfc3339();
  return c.transaction([&](db::Connection& t) -> Result<void> {
    for (const auto& id : ids) HOLVEX_TRY_VOID(t.query_cached(sql, {id, now}));
    return {};
  });
}

}  // namespace

// Hashes the four parts joined by colons, so type "a", id "7", org "o" and no site hash "a:7:o:".
// An absent site and an empty one give the same key. Payload and time are not included: queueing
// the same event again with a changed payload keeps the first row.
std::string portal_idempotency_key(std::string_view event_type, std::string_view event_id, std::string_view org_id,
                                   const std::optional<std::string>& site_id) {
  const std::string input = fmt::format("{}:{}:{}:{}", event_type, event_id, org_id,
                                        site_id ? std::string_view(*site_id) : std::string_view());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha256(), nullptr);
  return base::hex_encode(std::span<const std::uint8_t>(md.data(), len));
}

Result<bool> enqueue_portal_event(db::Database& db, std::string_view event_type, std::string_view event_id,
                                  std::string_view occurred_at, std::string_view org_id,
                                  const std::optional<std::string>& site_id, const json& payload) {
  // Serializing and hashing happen before the Database is entered, which keeps that work out of
  // the callback.
  HOLVEX_TRY(auto p, prepare_event(event_type, event_id, org_id, site_id, payload));
  return db.with(
      [&](db::Connection& c) { return insert_event(c, p, event_type, event_id, occurred_at, org_id, site_id); });
}

// For callers already inside a Database callback, who can make the event part of their own
// transaction.
Result<bool> enqueue_portal_event(db::Connection& c, std::string_view event_type, std::string_view event_id,
                                  std::string_view occurred_at, std::string_view org_id,
                                  const std::optional<std::string>& site_id, const json& payload) {
  HOLVEX_TRY(auto p, prepare_event(event_type, event_id, org_id, site_id, payload));
  return insert_event(c, p, event_type, event_id, occurred_at, org_id, site_id);
}

// Takes due rows, oldest first. Syncing rows are left out, so a row being pushed is not picked up
// twice once it is marked. Times are compared as stored, so `now` must have the same format as
// next_attempt_at.
Result<std::vector<OutboxRow>> fetch_outbox_batch(db::Connection& c, std::string_view now, std::uint64_t limit) {
  // SQLite's LIMIT is signed; a larger limit means "all".
  const auto cap = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  HOLVEX_TRY(auto rows, c.query(db::select_sql<OutboxRow>() +
                                    " WHERE status IN ('pending', 'failed') AND next_attempt_at <= ?1 "
                                    "ORDER BY created_at ASC LIMIT ?2",
                                {now, cap}));
  std::vector<OutboxRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // One unreadable row fails the whole batch; no partial list is returned.
    HOLVEX_TRY(auto row, db::read_row<OutboxRow>(r));
    out.push_back(std::move(row));
  }
  return out;
}

Result<void> mark_outbox_syncing(db::Connection& c, const std::vector<std::string>& ids) {
  return mark_all(c, ids, "UPDATE portal_sync_outbox SET status = 'syncing', updated_at = ?2 WHERE id = ?1");
}

Result<void> mark_outbox_sent(db::Connection& c, const std::vector<std::string>& ids) {
  return mark_all(c, ids,
                  "UPDATE portal_sync_outbox SET status = 'sent', updated_at = ?2, last_error = NULL WHERE id = ?1");
}

// Applies whatever the row's present status is, unlike fail_unanswered_rows.
Result<void> mark_outbox_failed(db::Connection& c, std::string_view id, std::string_view next_attempt_at,
                                std::string_view error) {
  HOLVEX_TRY_VOID(c.execute(kMarkFailed, {id, next_attempt_at, error, base::now_utc_rfc3339()}));
  return {};
}

// Doubles the initial delay per earlier retry, up to the cap. With 5 and 300, counts 0, 1 and 5
// give 5, 10 and 160 seconds, and count 6 gives 320, cut to 300.
std::uint64_t retry_delay_secs(std::int32_t retry_count, const PortalSyncConfig& config) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Shifting a 64-bit value by 64 or more is undefined, so such counts take the largest factor
  // instead.
  const std::uint64_t factor = retry_count <= 0 ? 1 : retry_count >= 64 ? kMax : std::uint64_t{1} << retry_count;
  const std::uint64_t initial = config.backoff_initial_secs;
  // Dividing tests for overflow without causing it, and the zero check guards that division. An
  // initial delay of 0 gives no wait at all.
  const std::uint64_t product = initial != 0 && factor > kMax / initial ? kMax : initial * factor;
  // A maximum below the initial delay does not shorten it: with 60 and 30 the wait is 60.
  const std::uint64_t cap = std::max(config.backoff_max_secs, initial);
  return std::min(product, cap);
}

std::string compute_next_attempt(std::int32_t retry_count, const PortalSyncConfig& config) {
  const auto now = base::Clock::now();
  // The clock counts nanoseconds in 64 bits: a later time is clamped to a day before its end.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(base::Clock::time_point::max() - now) - std::chrono::hours(24);
  const std::uint64_t room_secs = room.count() > 0 ? static_cast<std::uint64_t>(room.count()) : 0;
  const std::uint64_t delay = std::min(retry_delay_secs(retry_count, config), room_secs);
  return base::format_utc_rfc3339(now + std::chrono::seconds(static_cast<std::int64_t>(delay)));
}

Result<void> record_sync_failure(db::Database& db, const std::vector<OutboxRow>& rows, const PortalSyncConfig& config,
                                 std::string_view error) {
  return db.with([&](db::Connection& c) -> Result<void> {
    for (const auto& row : rows)
      HOLVEX_TRY_VOID(mark_outbox_failed(c, row.id, compute_next_attempt(row.retry_count, config), error));
    return set_portal_sync_value(c, kLastErrorKey, error);
  });
}

// The status condition limits this to rows still syncing, so rows already marked sent or failed
// keep their result, even though they are in `rows`.
Result<void> fail_unanswered_rows(db::Connection& c, const std::vector<OutboxRow>& rows, const PortalSyncConfig& config,
                                  std::string_view error) {
  const std::string now = base::now_utc_rfc3339();
  for (const auto& row : rows)
    HOLVEX_TRY_VOID(c.execute(
        "UPDATE portal_sync_outbox SET status = 'failed', retry_count = retry_count + 1, next_attempt_at = ?2, "
        "last_error = ?3, updated_at = ?4 WHERE id = ?1 AND status = 'syncing'",
        {row.id, compute_next_attempt(row.retry_count, config), error, now}));
  return {};
}

// Makes every syncing row due again immediately, with no backoff. It must not run during a push,
// whose rows would be counted as failed and could be fetched again.
Result<int> fail_interrupted_pushes(db::Connection& c) {
  const std::string now = base::now_utc_rfc3339();
  return c.execute(
      "UPDATE portal_sync_outbox SET status = 'failed', retry_count = retry_count + 1, next_attempt_at = ?1, "
      "last_error = ?2, updated_at = ?1 WHERE status = 'syncing'",
      {now, "not acknowledged by the portal"});
}

OutboxEvent outbox_row_to_event(const OutboxRow& row) {
  // A stored payload may come from a restored database: read with the project's reader, whose
  // nesting bound keeps the envelope's writing off the end of the stack.
  auto parsed = base::parse_json_text(row.payload_json, AppError::Kind::Cloud);
  // A payload that does not parse is sent as {}, so one bad row does not block its batch.
  json payload = parsed ? std::move(parsed->value) : json::object();
  return {row.event_type, row.event_id, row.occurred_at, row.org_id, row.site_id, std::move(payload),
          row.idempotency_key};
}

// Events keep the order of `rows`, and an empty list still gives a valid envelope with no events.
std::string write_sync_envelope(std::string_view station_id, const std::vector<OutboxRow>& rows) {
  SyncEnvelope envelope{std::string(station_id), {}};
  envelope.events.reserve(rows.size());
  for (const auto& row : rows) envelope.events.push_back(outbox_row_to_event(row));
  return to_json_text(base::write_fields(envelope));
}

Result<SyncAck> parse_sync_ack(std::string_view body) {
  return base::read_json_text<SyncAck>(body, {AppError::Kind::Cloud});
}

}  // namespace holvex::portal_sync
