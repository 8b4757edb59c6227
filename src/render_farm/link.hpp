#pragma once
// The farm link between stations of one cluster: a coordinator listens on its port, workers
// send it heartbeats and receive the jobs routed to them. Every request and reply is one line
// {"body":…,"sig":…}, the signature the hex HMAC-SHA256 of the body under the cluster's key.
// Nothing listens or sends while the key is empty.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "render_farm/coordinator.hpp"

namespace holvex::base {
class EventSink;
}
namespace holvex::db {
class Database;
}

namespace holvex::render_farm {

struct RenderFarm;

// Starts or stops the coordinator's listener and the worker's heartbeats to match the farm's
// running flag, mode and key. Takes the farm's mutex.
void update_farm_link(RenderFarm& farm);

std::string hmac_sha256_hex(std::string_view key, std::string_view body);
// The signed line of a body (compact JSON text), ending in a line feed.
std::string sign_line(std::string_view psk, std::string_view body_json);
// The body of a line whose signature holds under the key; an error otherwise.
Result<json> open_line(std::string_view psk, std::string_view line);

struct LinkServerContext {
  std::string psk;
  std::uint32_t heartbeat_timeout_secs = 30;
  std::shared_ptr<WorkerRegistry> registry;
  // Replaced at each coordinator start while the listener stays.
  mutable std::mutex mu;
  std::shared_ptr<FarmCoordinator> coordinator;
  std::shared_ptr<FarmCoordinator> current() const {
    std::lock_guard lock(mu);
    return coordinator;
  }
  std::shared_ptr<db::Database> db;
  base::EventSink* events = nullptr;
};

// The coordinator's answer to one verified heartbeat from `peer_ip`: the registry entry is
// refreshed, the ends the worker reports are recorded and acknowledged, and the "queued" rows
// naming the worker are handed to it (and become "running" here).
json handle_heartbeat(const LinkServerContext& s, const json& body, const std::string& peer_ip);

struct WorkerLinkParams {
  std::string instance_id;
  std::string hostname;
  std::uint16_t port = 0;
  std::string psk;
  std::uint32_t max_concurrent_jobs = 2;
  std::shared_ptr<db::Database> db;
};

// The farm jobs a worker runs: id to its end once known, kept until the coordinator has it.
struct WorkerLinkState {
  mutable std::mutex mu;
  std::map<std::string, std::optional<json>> jobs;
  std::vector<std::string> current_jobs() const;
};

// One heartbeat to the coordinator at host:port and the handling of its answer.
Result<void> worker_heartbeat_once(WorkerLinkParams& p, WorkerLinkState& state, const std::string& host,
                                   std::uint16_t port);

}  // namespace holvex::render_farm
