#pragma once
// Ingest locks: one row per card fingerprint in `ingest_locks`, so that two stations never
// ingest the same card at once. A lock is a lease that ends at `expires_at`.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::render_farm {

inline constexpr long kIngestLockLeaseSecs = 7200;

struct IngestLock {
  std::string card_fingerprint;
  std::string instance_id;
  std::string hostname;
  std::string locked_at;
  std::string card_name;
  std::optional<std::string> expires_at;

  ojson to_json() const;
};

// This station's view of the lock table: its instance id and host name.
class IngestLockStore {
public:
  IngestLockStore(std::shared_ptr<db::Database> db, std::string instance_id, std::string hostname);

  // Takes the lock for a card. True when this station now holds it (newly written, or already
  // its own); false when another station holds a lease that has not ended. A lease that has
  // ended is taken over.
  Result<bool> try_acquire(std::string_view card_fingerprint, std::string_view card_name);
  Result<std::optional<IngestLock>> get(std::string_view card_fingerprint);
  // Gives back this station's lock of a card; another station's row is never touched.
  Result<void> remove(std::string_view card_fingerprint);
  // Deletes every lock whose lease has ended, whoever holds it.
  Result<void> purge_expired();
  // Deletes every lock of this station's instance id (exit).
  Result<void> release_instance();
  // Deletes every lock written under this computer's host name (after a crash, the previous
  // run's instance id is gone but its rows would block this station's own cards).
  Result<void> release_hostname();

  const std::string& instance_id() const { return instance_id_; }
  const std::string& hostname() const { return hostname_; }

private:
  std::shared_ptr<db::Database> db_;
  std::string instance_id_;
  std::string hostname_;
};

// The store of this station, with this computer's host name read now.
IngestLockStore ingest_lock_store(std::shared_ptr<db::Database> db, std::string instance_id);

}  // namespace holvex::render_farm
