#pragma once
// Ingest locks: one row per card fingerprint in `ingest_locks`, so that two stations never
// ingest the same card at once. A lock is a lease that ends at `expires_at`. Stations on one
// network also refuse a card that a peer advertises a lock on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::render_farm {

class LanPeers;

inline constexpr long kIngestLockLeaseSecs = 7200;
// The most locks one station holds at once: as many as its advertisement carries to the others.
inline constexpr std::size_t kMaxIngestLocks = 48;

struct IngestLock {
  std::string card_fingerprint;
  std::string instance_id;
  std::string hostname;
  std::string locked_at;
  std::string card_name;
  std::optional<std::string> expires_at;

  ojson to_json() const;
};
inline constexpr auto fields_of(std::type_identity<IngestLock>) {
  using R = IngestLock;
  return base::fields<R>("IngestLock", base::field("card_fingerprint", &R::card_fingerprint),
                         base::field("instance_id", &R::instance_id), base::field("hostname", &R::hostname),
                         base::field("locked_at", &R::locked_at), base::field("card_name", &R::card_name),
                         base::field("expires_at", &R::expires_at));
}
inline constexpr std::string_view db_table(std::type_identity<IngestLock>) { return "ingest_locks"; }
inline constexpr bool db_rows_as_stored(std::type_identity<IngestLock>) { return true; }

// The locks as one instance acts on them: its instance id and this computer's host name.
class IngestLockService {
public:
  IngestLockService(std::shared_ptr<db::Database> db, std::string instance_id, std::string hostname,
                    std::shared_ptr<LanPeers> peers = nullptr);

  // True when this instance holds the lock afterwards (newly written, or already its own);
  // false when another instance holds a lease that has not ended, or a resolved peer
  // advertises a lock on the card. A lease that has ended is taken over.
  Result<bool> try_acquire_ingest_lock(std::string_view card_fingerprint, std::string_view card_name);
  // Renews this instance's lease; false when it holds no row for the card.
  Result<bool> extend_ingest_lock(std::string_view card_fingerprint);
  // Gives back this instance's lock of a card; another instance's row is never touched.
  Result<void> delete_ingest_lock(std::string_view card_fingerprint);
  // The row, else the claim a peer advertises (`card_name` "", no `expires_at`).
  Result<std::optional<IngestLock>> get_ingest_lock(std::string_view card_fingerprint);
  Result<std::vector<IngestLock>> list_ingest_locks();
  // Deletes every lock whose lease has ended, whoever holds it.
  Result<std::size_t> purge_expired_ingest_locks();
  // Deletes every lock of this instance (exit).
  Result<std::size_t> release_instance_ingest_locks();
  // The fingerprints this instance holds locks on.
  Result<std::vector<std::string>> own_fingerprints();

  const std::string& instance_id() const { return instance_id_; }
  const std::string& hostname() const { return hostname_; }

private:
  void changed();
  std::shared_ptr<db::Database> db_;
  std::string instance_id_;
  std::string hostname_;
  std::shared_ptr<LanPeers> peers_;
};

// The service of this instance, with this computer's host name read now.
IngestLockService ingest_lock_service(std::shared_ptr<db::Database> db, std::string instance_id,
                                      std::shared_ptr<LanPeers> peers = nullptr);

// A card's key when its own fingerprint cannot be computed: SHA-256 over `a`, `b` and `n` as
// 8 bytes, least significant first, in 64 lower-case hex digits.
std::string fallback_card_fingerprint(std::string_view a, std::string_view b, std::uint64_t n);

}  // namespace holvex::render_farm
