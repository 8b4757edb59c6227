#include "cloud/connectivity.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "cloud/db.hpp"
#include "cloud/engine.hpp"
#include "cloud/events.hpp"
#include "cloud/offline_queue.hpp"
#include "cloud/s3_client.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"

namespace holvex::cloud {

namespace {

auto log() { return base::log::logger("holvex_lib::cloud::connectivity"); }

struct Loop {
  Loop(base::Runtime& rt, asio::io_context& io) : runtime(rt), timer(io) {}
  base::Runtime& runtime;
  asio::steady_timer timer;
  std::chrono::milliseconds interval{};
  std::shared_ptr<CloudEngine> engine;
  std::shared_ptr<std::atomic<bool>> online;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<base::EventSink> events;
};

bool answered(const AppError& e) {
  const auto& text = e.detail();
  const auto ends_with = [&](std::string_view tail) { return text.ends_with(tail); };
  return !ends_with(s3_failure_text(S3Failure::Dispatch)) && !ends_with(s3_failure_text(S3Failure::Timeout));
}

void drain(CloudEngine& engine) {
  auto n = replay_offline_queue(engine, nullptr);
  if (!n) log()->error("Failed to drain offline queue: {}", n.error().message());
  else if (*n > 0) log()->info("Drained {} items from offline queue", *n);
}

bool has_pending(CloudEngine& engine) {
  auto stats = engine.db->with([](db::Connection& c) { return load_offline_queue_stats(c); });
  return stats && stats->pending > 0;
}

void cycle(Loop& loop) {
  const bool previous = loop.online->load();
  const bool now = probe_connectivity(*loop.engine);
  loop.online->store(now);
  {
    std::lock_guard service(loop.engine->mu);
    loop.engine->is_online->store(now);
  }
  if (now != previous) {
    if (loop.events) base::emit(*loop.events, events::kConnectionStatus, {now});
    if (now) {
      log()->info("Connectivity restored, draining offline queue");
      drain(*loop.engine);
    }
  } else if (now && has_pending(*loop.engine)) {
    // Items left at start or retried while online would otherwise wait for the next outage.
    drain(*loop.engine);
  }
}

void schedule(const std::shared_ptr<Loop>& loop) {
  loop->timer.async_wait([loop](const std::error_code& ec) {
    if (ec || !loop->running->load()) return;
    // The probe and the replay block: they run on the blocking pool, one cycle at a time.
    (void)loop->runtime.spawn_blocking([loop] {
      if (!loop->running->load()) return;
      cycle(*loop);
      // Advancing from the last due time (not from now) lets missed ticks fire at once.
      loop->timer.expires_at(loop->timer.expiry() + loop->interval);
      if (loop->running->load()) schedule(loop);
    });
  });
}

}  // namespace

ConnectivityMonitor::ConnectivityMonitor(std::shared_ptr<CloudEngine> e, std::chrono::milliseconds i)
    : engine(std::move(e)), interval(i) {}

ConnectivityMonitor::~ConnectivityMonitor() { running->store(false); }

void start_connectivity_monitor(ConnectivityMonitor& monitor, base::Runtime& runtime,
                                std::shared_ptr<base::EventSink> events) {
  if (monitor.running->exchange(true)) return;
  auto loop = std::make_shared<Loop>(runtime, runtime.io());
  loop->interval = monitor.interval;
  loop->engine = monitor.engine;
  loop->online = monitor.online;
  loop->running = monitor.running;
  loop->events = std::move(events);
  loop->timer.expires_at(std::chrono::steady_clock::now());
  schedule(loop);
}

bool probe_connectivity(CloudEngine& engine) {
  const ProviderKeys keys{engine.field_key, *engine.credentials};
  auto providers = engine.db->with([&](db::Connection& c) { return list_cloud_providers(c, keys); });
  if (!providers || providers->empty()) return true;
  const CloudProvider& newest = providers->front();
  auto credentials = parse_cloud_credentials(newest.credentials_json);
  if (!credentials) return true;
  auto client = build_s3_client(*credentials);
  if (!client) return true;
  auto listed = list_bucket_objects(*client, newest.bucket, newest.prefix, 1);
  if (listed) return true;
  return answered(listed.error());
}

}  // namespace holvex::cloud
