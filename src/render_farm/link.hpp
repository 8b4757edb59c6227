#pragma once
// The farm link between stations of one cluster: a coordinator listens on its port, workers
// send it heartbeats and receive the jobs routed to them. Every request and reply is a short
// signed header line {"body":{"v":2,"from":…,"ctr":…,"re":…,"len":…,"mac":…},"sig":…} (the
// signature the hex HMAC-SHA256 of the header body under the cluster's key), checked before
// anything else is read, then `len` bytes of body whose HMAC is `mac`. `ctr` increases with
// every message of a sender and the receiver refuses one it has seen; a reply's `re` is the
// counter of the request it answers. A station of the earlier protocol sends its whole message
// in the header's form without `v`: it is refused by name. Nothing listens or sends while the
// key is empty.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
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
#include "render_farm/coordinator.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/farm.hpp"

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

// The longest header line read before its signature is checked, the longest body after it.
inline constexpr std::size_t kMaxHeaderLine = 4096;
inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// The shortest cluster key the settings take.
inline constexpr std::size_t kMinKeyBytes = 16;

// Empty when the digest cannot be made: callers refuse then (an empty value matches nothing).
std::string hmac_sha256_hex(std::string_view key, std::string_view body);
// The signed line of a body (compact JSON text), ending in a line feed.
std::string sign_line(std::string_view psk, std::string_view body_json);
// The body of a line whose signature holds under the key; an error otherwise.
Result<json> open_line(std::string_view psk, std::string_view line);

struct MessageHeader {
  std::string from;
  std::uint64_t counter = 0;
  std::optional<std::uint64_t> re;
  std::size_t length = 0;
  std::string mac;
};
// The next counter of this process's messages (one sequence for all, increasing).
std::uint64_t next_message_counter();
// A whole message: the signed header line, then the body text.
Result<std::string> seal_message(std::string_view psk, std::string_view from, std::uint64_t counter,
                                 std::optional<std::uint64_t> re, std::string_view body_json);
// The header of a line: its signature, version and length checked. A verified message of the
// earlier protocol is refused with `older_protocol` set.
struct HeaderError {
  AppError error;
  bool older_protocol = false;
};
std::expected<MessageHeader, HeaderError> open_header(std::string_view psk, std::string_view line);
// The body of a verified header, checked against the header's `mac`.
Result<json> open_body(std::string_view psk, const MessageHeader& h, std::string_view body);
// What the earlier protocol's stations are told and what is logged of them.
extern const char* const kOlderPeerAnswer;
// What a worker the user removed is answered.
extern const char* const kRemovedAnswer;

// The highest counter seen of each sender: a message at or below it is a replay.
class ReplayGuard {
public:
  bool accept(const std::string& from, std::uint64_t counter);

private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> last_;
};

struct LinkServerContext {
  std::string psk;
  std::uint32_t heartbeat_timeout_secs = 30;
  // A connection that has not sent its header line by then is closed.
  std::chrono::milliseconds header_deadline{std::chrono::seconds(2)};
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
  // This station's instance id, the sender of its replies.
  std::string instance_id;
  // Kept across listener restarts, so a message seen before one is still refused after it.
  std::shared_ptr<ReplayGuard> replays = std::make_shared<ReplayGuard>();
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

// What the listener does with a request's header line: read the body the verified header
// announces, or send `reply` at once (an earlier protocol's station), or close.
struct HeaderVerdict {
  std::optional<MessageHeader> header;
  std::optional<std::string> reply;
};
HeaderVerdict admit_header(const LinkServerContext& s, std::string_view line, const std::string& peer_ip);
// A whole request (header line and body) as the listener takes it: its reply or nothing.
std::optional<std::string> answer_request(const LinkServerContext& s, std::string_view message,
                                          const std::string& peer_ip);

// The reply (whole message) to one request message, or nothing when the connection is to be
// closed without one. `body` is the bytes after the verified header.
std::optional<std::string> answer_message(const LinkServerContext& s, const MessageHeader& h, std::string_view body,
                                          const std::string& peer_ip);

// The coordinator's answer to one verified heartbeat from `peer_ip`: the registry entry is
// refreshed, the ends the worker reports are recorded and acknowledged, a job handed to it that
// two heartbeats in a row do not list (the reply that carried it was lost) is queued again, the
// "queued" rows naming the worker are handed to it (and become "running" here), and the jobs
// cancelled here are named for it to stop.
json handle_heartbeat(const LinkServerContext& s, const json& body, const std::string& peer_ip);

struct WorkerLinkParams {
  std::string instance_id;
  std::string hostname;
  std::uint16_t port = 0;
  std::string psk;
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
};

// The farm jobs a worker runs: id to its end once known, kept until the coordinator has it.
struct WorkerLinkState {
  mutable std::mutex mu;
  std::map<std::string, std::optional<json>> jobs;
  // When the last heartbeat that the coordinator answered (and did not refuse) was sent.
  std::chrono::steady_clock::time_point last_accepted = std::chrono::steady_clock::now();
  std::vector<std::string> current_jobs() const;
  ReplayGuard replies;
};

// Which advertised coordinator a worker follows. It follows one only once that one has answered
// a heartbeat under the cluster key, and looks again after `kFollowFailures` failures in a row,
// trying the one it left last.
struct FollowState {
  static constexpr int kFollowFailures = 3;
  std::optional<DiscoveredInstance> current;
  int failures = 0;
};
using HeartbeatFn = std::function<Result<void>(const std::string& host, std::uint16_t port)>;
// One heartbeat round over the advertised `candidates`; answers the coordinator followed after it.
std::optional<DiscoveredInstance> follow_step(FollowState& state, const std::vector<DiscoveredInstance>& candidates,
                                              const HeartbeatFn& heartbeat);
// How the farm screen names a followed coordinator.
FollowedCoordinator followed_of(const DiscoveredInstance& c);

// Stops those of `ids` that are farm jobs of this station not yet ended, through `stop_job`.
void stop_farm_jobs(const WorkerLinkParams& p, const WorkerLinkState& state, const std::vector<std::string>& ids,
                    std::string_view why);

// Stops every farm job of this station not yet ended and forgets them: the coordinator has
// them queued again (or its farm here is off), so a copy here would run them twice.
void drop_farm_jobs(const WorkerLinkParams& p, WorkerLinkState& state, std::string_view why);
// A worker without an accepted reply for `timeout` by `now` has been given up by its
// coordinator: it drops its farm jobs. True when it did.
bool fence_silent_worker(const WorkerLinkParams& p, WorkerLinkState& state, std::chrono::steady_clock::time_point now,
                         std::chrono::seconds timeout);

// The farm jobs this station holds as a worker (kept across restarts of its link).
std::shared_ptr<WorkerLinkState> worker_link_state(RenderFarm& farm);

// One heartbeat to the coordinator at host:port and the handling of its answer.
Result<void> worker_heartbeat_once(WorkerLinkParams& p, WorkerLinkState& state, const std::string& host,
                                   std::uint16_t port);

}  // namespace holvex::render_farm
