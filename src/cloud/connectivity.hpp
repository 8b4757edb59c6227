#pragma once
// Whether the station reaches each provider's cloud storage: on every tick a listing of each
// provider's bucket, all at once and each within its deadline; the unreachable ones handed to
// the engine (their uploads wait in the offline queue, the others go), "cloud-connection-status"
// on a change, and the offline queue replayed for the providers that answer.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/events.hpp"
#include "cloud/events.hpp"
#include "cloud/records.hpp"

namespace holvex::base {
class Runtime;
}

namespace holvex::cloud {

class CloudEngine;

// Each provider's state after the monitor's last cycle, newest provider first.
struct ProviderStates {
  std::mutex mu;
  std::vector<ProviderConnectivity> list;
};

class ConnectivityMonitor {
public:
  static constexpr const char* service_name = "ConnectivityMonitor";

  explicit ConnectivityMonitor(std::shared_ptr<CloudEngine> engine,
                               std::chrono::milliseconds interval = std::chrono::seconds(30));
  ~ConnectivityMonitor();  // the loop ends at its next tick
  ConnectivityMonitor(const ConnectivityMonitor&) = delete;
  ConnectivityMonitor& operator=(const ConnectivityMonitor&) = delete;

  std::mutex mu;  // the service lock of the commands
  std::shared_ptr<CloudEngine> engine;
  std::chrono::milliseconds interval;
  // True while every provider answers (and before the first probe).
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ProviderStates> states = std::make_shared<ProviderStates>();
};

// Starts the loop on the runtime (first tick at once; ticks a slow cycle missed follow at
// once). A second call does nothing.
void start_connectivity_monitor(ConnectivityMonitor& monitor, base::Runtime& runtime,
                                std::shared_ptr<base::EventSink> events);

// The monitor's view: the boolean and each provider's state.
events::ConnectionStatus connectivity_status(ConnectivityMonitor& monitor);

// One provider's probe, a listing of one key of its bucket within the probe deadline.
// Reachable when the service answered anything (its refusal included) or when its
// credentials cannot be read (nothing to judge); unreachable only when no answer came.
// `aborted` ends the request in flight (the program is closing).
ProviderConnectivity probe_provider(const CloudProvider& provider, const std::function<bool()>& aborted = {});
// Every provider probed at once, each on its own thread, newest first.
std::vector<ProviderConnectivity> probe_providers(CloudEngine& engine, const std::function<bool()>& aborted = {});
// True when every provider is reachable (also with none, or an unreadable provider list).
bool probe_connectivity(CloudEngine& engine);

}  // namespace holvex::cloud
