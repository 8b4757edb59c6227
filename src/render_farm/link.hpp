#pragma once
// The farm link between stations of one cluster: a coordinator listens on its port, workers
// send it heartbeats and receive the jobs routed to them, each exchange one connection of the
// secure channel (channel.hpp). A request names its sender's farm session and a number; the
// reply names the request it answers, carries the coordinator's own session and its lease: a
// worker that has had no reply within the lease stops the farm jobs it runs, and the
// coordinator takes them back only after the lease and one more heartbeat interval. Nothing
// listens or sends while the key is empty.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "render_farm/channel.hpp"
#include "render_farm/coordinator.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/farm.hpp"
#include "render_farm/hand_offs.hpp"
#include "render_farm/listener.hpp"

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

// What a worker the user removed is answered.
extern const char* const kRemovedAnswer;

struct LinkServerContext {
  // The lease every reply gives: the coordinator's heartbeat timeout.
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
  // This station's instance id, and its farm session as a coordinator (new at each start of
  // its listener).
  std::string instance_id;
  std::string session;
  // This station's volumes: a job refused by a worker is routed again by the same rule as a
  // new one, a card mounted here staying here.
  std::function<std::vector<std::string>()> here;
  // Cleared when the listener stops: from then on no heartbeat registers a worker.
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
  // Workers the user removed (the farm's).
  std::shared_ptr<RemovedWorkers> removed = std::make_shared<RemovedWorkers>();
  // Jobs cancelled here that a worker runs (the farm's set).
  std::shared_ptr<Guarded<std::set<std::string>>> cancels = std::make_shared<Guarded<std::set<std::string>>>();
  // Jobs "running" on a worker that its heartbeats did not list, with how many in a row did not.
  std::shared_ptr<Guarded<std::map<std::string, int>>> unlisted = std::make_shared<Guarded<std::map<std::string, int>>>();
};

// Heartbeats in a row that may leave out a job handed to their worker before it is queued again.
inline constexpr int kUnlistedHeartbeats = 2;

// The coordinator's answer to one heartbeat's body from `peer_ip`: the registry entry is
// refreshed, the ends the worker reports are recorded and acknowledged, the jobs it refused are
// routed again, a job handed to it that two heartbeats in a row do not list (the reply that
// carried it was lost) is queued again, the "queued" rows naming the worker are handed to it
// (and become "running" here), and the jobs cancelled here are named for it to stop. Every
// answer names the request and gives the lease.
json handle_heartbeat(const LinkServerContext& s, const json& body, const std::string& peer_ip);

// A request's body as the listener takes it, after the handshake and the header: the reply's
// body, or nothing (the connection is closed without one).
std::optional<std::string> answer_request_body(const LinkServerContext& s, std::string_view body,
                                               const std::string& peer_ip);
// What the listener reads after the handshake, whole (a header line and the body it announces):
// the whole reply, or nothing.
std::optional<std::string> answer_request(const LinkServerContext& s, std::string_view bytes,
                                          const std::string& peer_ip);

struct WorkerLinkParams {
  std::string instance_id;
  std::string hostname;
  std::uint16_t port = 0;
  // The channel's contexts under the cluster key; nothing is sent without them.
  std::shared_ptr<const LinkTls> tls;
  std::uint32_t max_concurrent_jobs = 2;
  std::shared_ptr<db::Database> db;
  // The mount points of this station's volumes, for the folders it reports it reaches.
  std::function<std::vector<std::string>()> volume_mount_points;
  // New at each start of the worker's farm link: a worker the coordinator removed is taken
  // back only under another.
  std::string session;
  // This station's cancel of one of its jobs; without it a job not yet started is marked
  // cancelled in the table.
  std::function<Result<void>(const std::string& job_id)> stop_job;
  // Each address that proved it holds the key.
  std::function<void(const std::string& address)> on_verified;
  std::chrono::milliseconds exchange_deadline{std::chrono::seconds(5)};
};

// The farm jobs a worker runs, and what it tells the coordinator of them.
struct WorkerLinkState {
  struct Held {
    std::string coordinator_session;  // the session of the coordinator that handed it
    std::optional<json> end;          // its end once known, kept until acknowledged
  };
  mutable std::mutex mu;
  std::map<std::string, Held> jobs;
  // Handed jobs this station refused, with why, kept until acknowledged.
  std::map<std::string, std::string> refused;
  // Jobs this station stopped because their coordinator took them back: handed again, they run
  // again (any other job that ended here is answered with its end).
  std::set<std::string> taken_back;
  // When the last request whose reply was accepted went out, and that reply's lease.
  std::chrono::steady_clock::time_point last_accepted = std::chrono::steady_clock::now();
  std::optional<std::chrono::seconds> lease;
  std::uint64_t next_request = 0;
  // The coordinator followed last, tried first when looking for one.
  std::optional<DiscoveredInstance> last_followed;
  // The mark of this state's rows in the jobs table: the local queue runs them only while it lives.
  HandOffHolder holder;
  std::vector<std::string> current_jobs() const;
};

// Which advertised coordinator a worker follows. It follows one only once that one has answered
// a heartbeat under the cluster key, keeps it while it answers (advertised or not), and looks
// again after `kFollowFailures` failures in a row, or at the first once it is no longer
// advertised. When looking, it tries every advertised one side by side, the one it followed
// last first.
struct FollowState {
  static constexpr int kFollowFailures = 3;
  std::optional<DiscoveredInstance> current;
  int failures = 0;
};
using HeartbeatFn = std::function<Result<void>(const std::string& host, std::uint16_t port)>;
// The candidate that completes a handshake first, all tried side by side; the first of them
// waited for when `first_followed_last` (it is the one followed last).
using ProbeFn = std::function<std::optional<std::size_t>(const std::vector<DiscoveredInstance>& candidates,
                                                         bool first_followed_last)>;
// One heartbeat round over the advertised `candidates`; answers the coordinator followed after it.
// `last` is the one followed before, put first when looking.
std::optional<DiscoveredInstance> follow_step(FollowState& state, const std::vector<DiscoveredInstance>& candidates,
                                              const HeartbeatFn& heartbeat, const ProbeFn& probe,
                                              std::optional<DiscoveredInstance>* last = nullptr);
// How the farm screen names a followed coordinator.
FollowedCoordinator followed_of(const DiscoveredInstance& c);
// The address a worker connects to for an advertised coordinator.
std::string address_of(const DiscoveredInstance& c);

// Stops those of `ids` that are farm jobs of this station not yet ended, through `stop_job`.
void stop_farm_jobs(const WorkerLinkParams& p, const WorkerLinkState& state, const std::vector<std::string>& ids,
                    std::string_view why);

// Stops every farm job of this station not yet ended (of one coordinator session, or of all)
// and forgets them: the coordinator takes them back, so a copy here would run them twice.
void drop_farm_jobs(const WorkerLinkParams& p, WorkerLinkState& state, std::string_view why,
                    const std::function<bool(const WorkerLinkState::Held&)>& which = {});
// A worker without an accepted reply within the coordinator's lease by `now` drops its farm
// jobs before the coordinator may take them back. True when it did.
bool fence_silent_worker(const WorkerLinkParams& p, WorkerLinkState& state, std::chrono::steady_clock::time_point now);

// How often a worker sends its heartbeat: its own interval, but at least three times within the
// coordinator's lease.
std::chrono::seconds heartbeat_period(std::uint32_t interval_secs, std::optional<std::chrono::seconds> lease);

// The farm jobs this station holds as a worker (kept across restarts of its link).
std::shared_ptr<WorkerLinkState> worker_link_state(RenderFarm& farm);

// One heartbeat to the coordinator at host:port and the handling of its answer.
Result<void> worker_heartbeat_once(WorkerLinkParams& p, WorkerLinkState& state, const std::string& host,
                                   std::uint16_t port);

// The listener of a coordinator's farm, while it runs (for tests and the status).
std::shared_ptr<Listener> farm_listener(RenderFarm& farm);

}  // namespace holvex::render_farm
