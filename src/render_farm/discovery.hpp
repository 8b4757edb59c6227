#pragma once
// Finding the other stations of the network over DNS-SD: this station is advertised as one
// instance of "_holvex._tcp.local." and the same type is browsed; each resolved peer is
// recorded in `lan_instances` and announced to the front end. The responder sits behind a
// small interface: the Avahi daemon in the program, a fake in tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "render_farm/channel.hpp"
#include "render_farm/coordinator.hpp"
#include "render_farm/ingest_lock.hpp"

namespace holvex::base {
class EventSink;
}
namespace holvex::db {
class Database;
}

namespace holvex::render_farm {

inline constexpr const char* kServiceType = "_holvex._tcp.local.";

using TxtList = std::vector<std::pair<std::string, std::string>>;

struct ServiceRecord {
  std::string instance_name;  // "holvex-farm-1a2b3c4d"
  std::string host_name;      // "studio-7.local."
  std::uint16_t port = 0;
  TxtList txt;
};

struct BrowseEvent {
  enum class Kind { Resolved, Removed, Other, Wake };
  Kind kind = Kind::Other;
  std::string fullname;  // "<name>._holvex._tcp.local."
  std::string host_name;  // ends in "."
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  // Raw TXT items: a key given without "=" has no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;
};

// Browse events from the responder's threads to the loop.
class BrowseQueue {
public:
  enum class Wait { Event, Timeout, Ended };
  void push(BrowseEvent e);
  void end();
  // Asks the loop to look at this station's own ingest locks again.
  void wake();
  Wait pop_for(std::chrono::milliseconds timeout, BrowseEvent& out);

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrowseEvent> events_;
  bool ended_ = false;
};

using BackendResult = std::expected<void, std::string>;

// The multicast DNS responder as the loop uses it; messages are the responder's own.
class DiscoveryBackend {
public:
  virtual ~DiscoveryBackend() = default;
  virtual BackendResult start() = 0;
  // The host name the responder itself answers for ("studio-7.local."), empty when unknown.
  virtual std::string daemon_host_name() = 0;
  virtual BackendResult register_service(const ServiceRecord& record) = 0;
  virtual BackendResult update_txt(const TxtList& txt) = 0;
  virtual BackendResult browse(std::shared_ptr<BrowseQueue> queue) = 0;
  virtual BackendResult shutdown() = 0;
};

// The Avahi daemon over the system D-Bus.
std::shared_ptr<DiscoveryBackend> avahi_backend();

struct DiscoveredInstance {
  std::string instance_id;
  std::string cluster_name;
  std::string role;
  std::string hostname;
  std::string ip_address;
  std::uint16_t port = 0;
  std::vector<std::string> active_ingests;
  // TXT `farm_protocol`; none from a station of the earlier protocol, which does not send it.
  std::optional<std::string> farm_protocol;
};

// The advertised coordinators that speak this station's farm protocol. Each other one is
// logged once (by its instance id in `warned`), naming both versions.
std::vector<DiscoveredInstance> same_protocol(const std::vector<DiscoveredInstance>& coordinators,
                                              std::set<std::string>& warned);

// The advertised record stays under this many bytes (each item a length byte and "key=value"
// of at most 255 bytes); the lock prefixes go in numbered items `active_ingests_1`, … and
// `active_ingests` stays empty.
inline constexpr std::size_t kMaxTxtRecordBytes = 1300;
std::size_t txt_record_bytes(const TxtList& txt);

std::string mdns_host_name(std::string_view computer_name);
std::string farm_instance_name(std::string_view cluster_name, std::string_view instance_id);
TxtList farm_txt(std::string_view instance_id, std::string_view cluster_name, std::uint16_t port,
                 std::string_view role, const std::vector<std::string>& active_ingests);
std::optional<DiscoveredInstance> parse_resolved_instance(const BrowseEvent& e);

// What the loop learned of the peers now on the network: their role, address and the ingest
// locks they advertise. Held by the farm; read by ingest locks and the farm link.
class LanPeers {
public:
  struct Peer {
    std::string fullname;
    DiscoveredInstance instance;
    std::map<std::string, std::string> first_seen;  // advertised fingerprint prefix -> station time text
  };
  struct Claim {
    std::string instance_id;
    std::string hostname;
    std::string first_seen;
  };

  // Records a resolved advertisement. Of hosts that never completed a handshake of the farm
  // link with this station at most kMaxUnprovenInstances are kept: a new one pushes out the
  // oldest of the address that holds the most (possibly itself, then not kept).
  struct Taken {
    bool kept = true;
    std::vector<std::string> pushed_out;  // instance ids
  };
  static constexpr std::size_t kMaxUnprovenInstances = 64;
  Taken resolved(const std::string& fullname, const DiscoveredInstance& d);
  // The advertisement that went away, if it was kept.
  std::optional<DiscoveredInstance> removed(const std::string& fullname);
  // An address whose station proved it holds the cluster key.
  void handshake_completed(const std::string& address);
  bool proven(const std::string& address) const;
  std::vector<std::string> proven_addresses() const;
  // The peer that advertises a lock on this fingerprint (its first 16 hex digits), if any.
  std::optional<Claim> claim_for(std::string_view fingerprint) const;
  std::vector<Peer> peers() const;
  // The coordinator of a cluster, if one is resolved.
  // Every coordinator advertised for the cluster, in name order. An advertisement proves
  // nothing: a worker follows one only once it has answered under the cluster key.
  std::vector<DiscoveredInstance> coordinators_of(std::string_view cluster_name) const;

  // The running loop's queue: a change of this station's own locks wakes it to republish.
  void attach(std::shared_ptr<BrowseQueue> q);
  void detach(const std::shared_ptr<BrowseQueue>& q);
  void own_locks_changed();

private:
  mutable std::mutex mu_;
  std::map<std::string, Peer> peers_;
  std::map<std::string, std::uint64_t> order_;  // fullname -> when first resolved
  std::uint64_t next_order_ = 0;
  std::set<std::string> proven_;
  std::shared_ptr<BrowseQueue> queue_;
};

// The first 16 hex digits of a fingerprint: what a station advertises of a lock it holds.
std::string ingest_claim_prefix(std::string_view fingerprint);

struct DiscoveryParams {
  std::string instance_id;
  std::string cluster_name;
  std::string role;
  std::uint16_t port = 0;
  std::shared_ptr<Guarded<std::optional<std::string>>> discovery_role;
  std::shared_ptr<std::atomic<bool>> discovery_stop;
  std::shared_ptr<std::atomic<bool>> discovery_running;
  std::shared_ptr<db::Database> db;
  base::EventSink* events = nullptr;
  std::shared_ptr<DiscoveryBackend> backend;
  std::shared_ptr<LanPeers> peers;
  // Why the last change of the advertisement failed (the one before it stays advertised).
  std::shared_ptr<Guarded<std::optional<std::string>>> advertise_error;
};

// The loop: advertise, browse, record; returns when stopped or when browsing ends.
void run_lan_discovery(DiscoveryParams p);

// One row of `lan_instances`; the stored capabilities and advertised ingests stay in the row.
struct LanInstance {
  std::string instance_id;
  std::string hostname;
  std::string ip_address;
  std::uint16_t port = 0;
  std::string role;
  std::string status;
  std::string last_seen;
  std::string capabilities_json = "{}";
  std::string active_ingests_json = "[]";
};
inline constexpr auto fields_of(std::type_identity<LanInstance>) {
  using R = LanInstance;
  return base::fields<R>("LanInstance", base::field("instance_id", &R::instance_id),
                         base::field("hostname", &R::hostname), base::field("ip_address", &R::ip_address),
                         base::field("port", &R::port), base::field("role", &R::role),
                         base::field("status", &R::status), base::field("last_seen", &R::last_seen),
                         base::row_only_field("capabilities_json", &R::capabilities_json),
                         base::row_only_field("active_ingests_json", &R::active_ingests_json));
}
inline constexpr std::string_view db_table(std::type_identity<LanInstance>) { return "lan_instances"; }
ojson lan_instance_to_json(const LanInstance& l);
// Every readable row, latest `last_seen` first; the error text is the database's own.
std::expected<std::vector<LanInstance>, std::string> list_lan_instances(db::Database& db);

// The stations on the network, the ingest locks this station knows and the farm's running jobs.
struct ClusterOverview {
  std::vector<LanInstance> instances;
  std::vector<IngestLock> ingest_locks;
  std::uint32_t total_active_jobs = 0;
};
inline constexpr auto fields_of(std::type_identity<ClusterOverview>) {
  using R = ClusterOverview;
  return base::fields<R>("ClusterOverview", base::field("instances", &R::instances),
                         base::field("ingest_locks", &R::ingest_locks),
                         base::field("total_active_jobs", &R::total_active_jobs));
}

}  // namespace holvex::render_farm
