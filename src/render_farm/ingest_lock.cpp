/*
 * Grants, renews and releases leases on cards as rows of `ingest_locks` that carry this instance's
 * id. An acquire runs in one database transaction: it clears a lapsed lease, looks for a holder,
 * asks the peers and then inserts its own row. Extending and deleting match both the card and the
 * instance id, so a station that has lost its row changes nobody else's. When a new row is written
 * or this instance gives rows back, changed() tells the peer layer, if there is one. A hash helper
 * supplies a substitute card key.
 */
#include "render_farm/ingest_lock.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <span>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "db/record.hpp"
#include "platform/hostname.hpp"
#include "render_farm/discovery.hpp"

namespace holvex::render_farm {

namespace {
// Times are compared as instants, so rows an earlier version wrote with "Z" compare right too.
constexpr const char* kExpired = "expires_at IS NOT NULL AND julianday(expires_at) < julianday(?2)";
}  // namespace

ojson IngestLock::to_json() const { return base::write_fields(*this); }

IngestLockService::IngestLockService(std::shared_ptr<db::Database> db, std::string instance_id, std::string hostname,
                                     std::shared_ptr<LanPeers> peers)
    : db_(std::move(db)), instance_id_(std::move(instance_id)), hostname_(std::move(hostname)),
      peers_(std::move(peers)) {}

IngestLockService ingest_lock_service(std::shared_ptr<db::Database> db, std::string instance_id,
                                      std::shared_ptr<LanPeers> peers) {
  return IngestLockService(std::move(db), std::move(instance_id), platform::host_name(), std::move(peers));
}

void IngestLockService::changed() {
  if (peers_) peers_->own_locks_changed();
}

Result<bool> IngestLockService::try_acquire_ingest_lock(std::string_view card_fingerprint,
                                                        std::string_view card_name) {
  const auto now = std::chrono::system_clock::now();
  // This time is also the `now` against which the old lease is judged below.
  const std::string locked_at = base::format_utc_rfc3339(now);
  const std::string expires_at = base::format_utc_rfc3339(now + std::chrono::seconds(kIngestLockLeaseSecs));
  bool inserted = false;
  auto held = db_->transaction([&](db::Connection& c) -> Result<bool> {
    // The lapsed row goes first, whoever held it, because it would otherwise block the insert for
    // the same card.
    HOLVEX_TRY_VOID(c.execute(
        fmt::format("DELETE FROM ingest_locks WHERE card_fingerprint = ?1 AND {}", kExpired),
        {card_fingerprint, locked_at}));
    auto holder = c.query_opt("SELECT instance_id FROM ingest_locks WHERE card_fingerprint = ?1", {card_fingerprint});
    if (holder && *holder) {
      // A row of our own counts as success but is not renewed here; extend_ingest_lock does that.
      auto id = (*holder)->text(0);
      return id && *id == instance_id_;
    }
    // A peer on the network ingesting this card (a shared reader, a network volume).
    if (peers_ && peers_->claim_for(card_fingerprint)) return false;
    // One lock more than the advertisement carries would be a lock the peers cannot see.
    HOLVEX_TRY(auto count, c.query_one("SELECT COUNT(*) FROM ingest_locks WHERE instance_id = ?1", {instance_id_}));
    // Just a card without a row gets this far, so a card already held can be acquired again at the
    // limit. With 48 rows held, a 49th card fails.
    if (auto n = count.i64(0); n && *n >= static_cast<std::int64_t>(kMaxIngestLocks))
      return fail(AppError::RenderFarm("This station already holds {} ingest locks, as many as it can advertise to "
                                       "the other stations; release one before ingesting another card",
                                       kMaxIngestLocks));
    const IngestLock lock{std::string(card_fingerprint), instance_id_, hostname_, locked_at,
                          std::string(card_name),        expires_at};
    // If a row for the card is there after all, the insert changes nothing and returns 0; the row
    // is then read again to see whose it is.
    HOLVEX_TRY(const int n, c.execute(db::insert_sql<IngestLock>("INSERT OR IGNORE"), db::params_of(lock)));
    inserted = n > 0;
    if (inserted) return true;
    holder = c.query_opt("SELECT instance_id FROM ingest_locks WHERE card_fingerprint = ?1", {card_fingerprint});
    if (!holder || !*holder) return false;
    auto id = (*holder)->text(0);
    return id && *id == instance_id_;
  });
  // Announced after the transaction has succeeded, and not for a lock that was already held, since
  // the peers would see no difference.
  if (held && inserted) changed();
  return held;
}

// The new end counts from now, not from the old end: renewed at 10:00, the lease ends at 12:00. A
// lapsed row that nobody has removed yet can still be renewed.
Result<bool> IngestLockService::extend_ingest_lock(std::string_view card_fingerprint) {
  const std::string expires_at =
      base::format_utc_rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(kIngestLockLeaseSecs));
  HOLVEX_TRY(const int n, db_->execute("UPDATE ingest_locks SET expires_at = ?1 WHERE card_fingerprint = ?2 AND "
                                       "instance_id = ?3",
                                       {expires_at, card_fingerprint, instance_id_}));
  return n > 0;
}

// Deleting a lock that is not held succeeds and announces nothing.
Result<void> IngestLockService::delete_ingest_lock(std::string_view card_fingerprint) {
  HOLVEX_TRY(const int n, db_->execute("DELETE FROM ingest_locks WHERE card_fingerprint = ?1 AND instance_id = ?2",
                                       {card_fingerprint, instance_id_}));
  if (n > 0) changed();
  return {};
}

// A row in the database goes before a peer's claim, and it is returned even when its lease has
// ended.
Result<std::optional<IngestLock>> IngestLockService::get_ingest_lock(std::string_view card_fingerprint) {
  HOLVEX_TRY(auto row,
             db_->query_opt(db::select_sql<IngestLock>() + " WHERE card_fingerprint = ?1", {card_fingerprint}));
  // An unreadable row is no lock anyone can act on.
  if (row) {
    auto lock = db::read_row<IngestLock>(*row);
    return lock ? std::optional<IngestLock>(std::move(*lock)) : std::optional<IngestLock>();
  }
  if (peers_) {
    if (auto claim = peers_->claim_for(card_fingerprint)) {
      IngestLock l;
      l.card_fingerprint = std::string(card_fingerprint);
      l.instance_id = claim->instance_id;
      l.hostname = claim->hostname;
      // A claim carries no locking time, so the time it was first seen stands in.
      l.locked_at = claim->first_seen;
      return std::optional<IngestLock>(std::move(l));
    }
  }
  return std::optional<IngestLock>();
}

Result<std::vector<IngestLock>> IngestLockService::list_ingest_locks() {
  HOLVEX_TRY(auto rows, db_->query(db::select_sql<IngestLock>() + " ORDER BY locked_at DESC"));
  std::vector<IngestLock> out;
  for (const auto& row : rows)
    if (auto l = db::read_row<IngestLock>(row)) out.push_back(std::move(*l));
  return out;
}

Result<std::size_t> IngestLockService::purge_expired_ingest_locks() {
  // kExpired reads its time from ?2, so ?1 is bound to a plain 1 whose test is true for every row.
  HOLVEX_TRY(const int n, db_->execute(fmt::format("DELETE FROM ingest_locks WHERE ?1 IS NOT NULL AND {}", kExpired),
                                       {1, base::now_utc_rfc3339()}));
  if (n > 0)
    base::log::logger("holvex_lib::render_farm::ingest_lock")->info("Cleaned up {} expired ingest locks", n);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> IngestLockService::release_instance_ingest_locks() {
  HOLVEX_TRY(const int n, db_->execute("DELETE FROM ingest_locks WHERE instance_id = ?1", {instance_id_}));
  if (n > 0) changed();
  return static_cast<std::size_t>(n);
}

Result<std::vector<std::string>> IngestLockService::own_fingerprints() {
  HOLVEX_TRY(auto rows, db_->query("SELECT card_fingerprint FROM ingest_locks WHERE instance_id = ?1 ORDER BY "
                                   "card_fingerprint",
                                   {instance_id_}));
  std::vector<std::string> out;
  for (const auto& row : rows)
    if (auto t = row.text(0)) out.push_back(std::move(*t));
  return out;
}

std::string fallback_card_fingerprint(std::string_view a, std::string_view b, std::uint64_t n) {
  unsigned char le[8];
  // Written byte by byte, so the key does not depend on the machine's byte order: n = 258 gives 2,
  // 1 and six zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(n >> (8 * i));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestUpdate(ctx, le, sizeof le);
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // The buffer fits the largest digest; just the `len` bytes written are encoded, 32 for SHA-256.
  return base::hex_encode(std::span<const std::uint8_t>(md, len));
}

}  // namespace holvex::render_farm
