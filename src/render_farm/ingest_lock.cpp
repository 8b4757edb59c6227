#include "render_farm/ingest_lock.hpp"

#include <chrono>

#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "platform/hostname.hpp"

namespace holvex::render_farm {

namespace {
// Times are compared as instants, so rows written with an offset or a fraction compare right.
constexpr const char* kExpired = "expires_at IS NOT NULL AND julianday(expires_at) < julianday(?2)";
}  // namespace

ojson IngestLock::to_json() const {
  ojson j;
  j["card_fingerprint"] = card_fingerprint;
  j["instance_id"] = instance_id;
  j["hostname"] = hostname;
  j["locked_at"] = locked_at;
  j["card_name"] = card_name;
  j["expires_at"] = json_opt(expires_at);
  return j;
}

IngestLockStore::IngestLockStore(std::shared_ptr<db::Database> db, std::string instance_id, std::string hostname)
    : db_(std::move(db)), instance_id_(std::move(instance_id)), hostname_(std::move(hostname)) {}

IngestLockStore ingest_lock_store(std::shared_ptr<db::Database> db, std::string instance_id) {
  return IngestLockStore(std::move(db), std::move(instance_id), platform::host_name());
}

Result<bool> IngestLockStore::try_acquire(std::string_view card_fingerprint, std::string_view card_name) {
  const auto now = std::chrono::system_clock::now();
  const std::string locked_at = base::format_utc_z(now);
  const std::string expires_at = base::format_utc_z(now + std::chrono::seconds(kIngestLockLeaseSecs));
  return db_->transaction([&](db::Connection& c) -> Result<bool> {
    HOLVEX_TRY_VOID(c.execute(
        fmt::format("DELETE FROM ingest_locks WHERE card_fingerprint = ?1 AND {}", kExpired),
        {card_fingerprint, locked_at}));
    HOLVEX_TRY_VOID(c.execute(
        "INSERT INTO ingest_locks (card_fingerprint, instance_id, hostname, locked_at, card_name, expires_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(card_fingerprint) DO NOTHING",
        {card_fingerprint, instance_id_, hostname_, locked_at, card_name, expires_at}));
    auto holder = c.query_opt("SELECT instance_id FROM ingest_locks WHERE card_fingerprint = ?1", {card_fingerprint});
    if (!holder || !*holder) return false;
    auto id = (*holder)->text(0);
    return id && *id == instance_id_;
  });
}

Result<std::optional<IngestLock>> IngestLockStore::get(std::string_view card_fingerprint) {
  HOLVEX_TRY(auto row, db_->query_opt("SELECT card_fingerprint, instance_id, hostname, locked_at, card_name, "
                                      "expires_at FROM ingest_locks WHERE card_fingerprint = ?1",
                                      {card_fingerprint}));
  if (!row) return std::optional<IngestLock>();
  IngestLock l;
  HOLVEX_TRY(l.card_fingerprint, row->text(0));
  HOLVEX_TRY(l.instance_id, row->text(1));
  HOLVEX_TRY(l.hostname, row->text(2));
  HOLVEX_TRY(l.locked_at, row->text(3));
  HOLVEX_TRY(l.card_name, row->text(4));
  HOLVEX_TRY(l.expires_at, row->opt_text(5));
  return std::optional<IngestLock>(std::move(l));
}

Result<void> IngestLockStore::remove(std::string_view card_fingerprint) {
  HOLVEX_TRY_VOID(db_->execute("DELETE FROM ingest_locks WHERE card_fingerprint = ?1 AND instance_id = ?2",
                               {card_fingerprint, instance_id_}));
  return {};
}

Result<void> IngestLockStore::purge_expired() {
  HOLVEX_TRY_VOID(db_->execute(fmt::format("DELETE FROM ingest_locks WHERE ?1 IS NOT NULL AND {}", kExpired),
                               {1, base::now_utc_z()}));
  return {};
}

Result<void> IngestLockStore::release_instance() {
  HOLVEX_TRY_VOID(db_->execute("DELETE FROM ingest_locks WHERE instance_id = ?1", {instance_id_}));
  return {};
}

Result<void> IngestLockStore::release_hostname() {
  if (hostname_.empty()) return {};
  HOLVEX_TRY_VOID(db_->execute("DELETE FROM ingest_locks WHERE hostname = ?1", {hostname_}));
  return {};
}

}  // namespace holvex::render_farm
