#pragma once
// Whether the station reaches its cloud storage: a listing of the newest provider's bucket on
// every tick, the online state handed to the engine, "cloud-connection-status" on a change,
// and the offline queue replayed while the storage answers and items wait.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/events.hpp"

namespace holvex::base {
class Runtime;
}

namespace holvex::cloud {

class CloudEngine;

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
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

// Starts the loop on the runtime (first tick at once; ticks a slow cycle missed follow at
// once). A second call does nothing.
void start_connectivity_monitor(ConnectivityMonitor& monitor, base::Runtime& runtime,
                                std::shared_ptr<base::EventSink> events);

// True when the storage counts as reachable: no provider, an unreadable provider list or
// credentials, or any answer of the service; false only when no answer came (the request
// could not be sent or timed out).
bool probe_connectivity(CloudEngine& engine);

}  // namespace holvex::cloud
