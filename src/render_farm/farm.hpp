#pragma once
// The render farm's state as start-up and exit need it: the station's identity for this run
// and the farm settings. Discovery, heartbeats and workers come with the render-farm subsystem.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace holvex::render_farm {

enum class FarmMode { Standalone, Coordinator, Worker };

struct RenderFarmConfig {
  bool enabled = false;
  FarmMode mode = FarmMode::Standalone;
  std::string cluster_name = "holvex-farm";
  std::uint16_t port = 9847;
  std::string psk;
  std::uint32_t max_concurrent_jobs = 2;
  bool auto_discovery = true;
  std::uint64_t heartbeat_interval_secs = 10;
  std::uint64_t heartbeat_timeout_secs = 30;
};

struct RenderFarm {
  static constexpr const char* service_name = "RenderFarm";
  std::mutex mu;
  std::string instance_id;  // a random version-4 UUID, fixed for the run
  RenderFarmConfig config;
};

// A new station identity with the given settings; no workers, no discovery.
std::shared_ptr<RenderFarm> create_render_farm(RenderFarmConfig config);

}  // namespace holvex::render_farm
