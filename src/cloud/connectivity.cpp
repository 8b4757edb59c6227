/*
 * Probes the providers' storage on a timer and replays queued uploads when it answers. The timer
 * waits on the io context, hands one cycle to the blocking pool and is armed again only when that
 * cycle is done, so the cycles of one loop do not overlap. A cycle compares the new set of
 * unreachable ids with the last one, publishes it to the monitor's state and to the engine, and
 * only then emits the event and drains the queue. The loop shares its flags and state with the
 * monitor through shared pointers, so it can finish after the monitor is gone.
 */
#include "cloud/connectivity.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "base/deadlines.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "cloud/db.hpp"
#include "cloud/engine.hpp"
#include "cloud/offline_queue.hpp"
#include "cloud/s3_client.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"

namespace holvex::cloud {

namespace {

auto log() { return base::log::logger("holvex_lib::cloud::connectivity"); }

// Holds shared ownership of what a cycle touches, except the runtime, which is a plain reference
// and must outlive the loop.
struct Loop {
  Loop(base::Runtime& rt, asio::io_context& io) : runtime(rt), timer(io) {}
  base::Runtime& runtime;
  asio::steady_timer timer;
  std::chrono::milliseconds interval{};
  std::shared_ptr<CloudEngine> engine;
  std::shared_ptr<std::atomic<bool>> online;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<ProviderStates> states;
  std::shared_ptr<base::EventSink> events;
};

// Judged by how the error text ends: only the dispatch and timeout texts mean that no answer came.
// A refusal such as access denied ends differently and counts as an answer, so changing those
// texts in one place only would break this test.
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

// Statistics that cannot be read count as nothing pending, so the cycle skips the replay and the
// next one asks again.
bool has_pending(CloudEngine& engine) {
  auto stats = engine.db->with([](db::Connection& c) { return load_offline_queue_stats(c); });
  return stats && stats->pending > 0;
}

std::set<std::string> unreachable_of(const std::vector<ProviderConnectivity>& list) {
  std::set<std::string> out;
  for (const auto& p : list)
    if (!p.reachable) out.insert(p.id);
  return out;
}

void cycle(Loop& loop) {
  std::set<std::string> before;
  {
    // The lock covers only the copy; the probes below run without it, so a status query does not
    // wait for the network.
    std::lock_guard lock(loop.states->mu);
    before = unreachable_of(loop.states->list);
  }
  const bool previous = loop.online->load();
  auto probed = probe_providers(*loop.engine, [running = loop.running] { return !running->load(); });
  if (!loop.running->load()) return;  // a probe cut short by the exit says nothing
  const auto now_unreachable = unreachable_of(probed);
  const bool now = now_unreachable.empty();
  {
    std::lock_guard lock(loop.states->mu);
    loop.states->list = probed;
  }
  loop.online->store(now);
  {
    // The engine gets the new set before any drain below, so the replay starts with this cycle's
    // result and not the last one's.
    std::lock_guard service(loop.engine->mu);
    loop.engine->unreachable = now_unreachable;
  }
  // The sets are compared as well as the flag: if A is down and B then fails too, online stays
  // false but the change is still sent.
  if (now != previous || now_unreachable != before) {
    if (loop.events) base::emit(*loop.events, events::kConnectionStatus, events::ConnectionStatus{now, probed});
  }
  // One id leaving the set is enough: {A, B} before and {B} now means A is back. A provider
  // deleted while unreachable leaves the set as well and also counts.
  const bool restored = std::any_of(before.begin(), before.end(), [&](const std::string& id) {
    return !now_unreachable.contains(id);
  });
  if (restored) {
    log()->info("Connectivity restored, draining offline queue");
    drain(*loop.engine);
  } else if (has_pending(*loop.engine)) {
    // Items left at start or retried while their storage answers would otherwise wait for
    // the next outage; those of providers still unreachable stay as they are.
    drain(*loop.engine);
  }
}

void schedule(const std::shared_ptr<Loop>& loop) {
  // The handler's copy of the pointer keeps the loop and its timer alive while the wait is
  // pending.
  loop->timer.async_wait([loop](const std::error_code& ec) {
    if (ec || !loop->running->load()) return;
    // The probes and the replay block: they run on the blocking pool, one cycle at a time.
    (void)loop->runtime.spawn_blocking([loop] {
      if (!loop->running->load()) return;
      cycle(*loop);
      // Advancing from the last due time (not from now) lets missed ticks fire at once.
      loop->timer.expires_at(loop->timer.expiry() + loop->interval);
      // Checked again because the flag may have dropped during the cycle; without a new wait the
      // last reference goes and the loop is freed.
      if (loop->running->load()) schedule(loop);
    });
  });
}

}  // namespace

ConnectivityMonitor::ConnectivityMonitor(std::shared_ptr<CloudEngine> e, std::chrono::milliseconds i)
    : engine(std::move(e)), interval(i) {}

// Does not wait for a cycle in progress. The same flag is the probes' abort test, so requests in
// flight are told to end too.
ConnectivityMonitor::~ConnectivityMonitor() { running->store(false); }

void start_connectivity_monitor(ConnectivityMonitor& monitor, base::Runtime& runtime,
                                std::shared_ptr<base::EventSink> events) {
  // The exchange tests and sets in one step, so of two simultaneous callers only one starts a
  // loop.
  if (monitor.running->exchange(true)) return;
  auto loop = std::make_shared<Loop>(runtime, runtime.io());
  loop->interval = monitor.interval;
  loop->engine = monitor.engine;
  loop->online = monitor.online;
  loop->running = monitor.running;
  loop->states = monitor.states;
  loop->events = std::move(events);
  // This due time is the base of all later ones. With an interval of 30 s and a first cycle of 70
  // s, the ticks due at 30 and 60 s are already past and fire without a wait.
  loop->timer.expires_at(std::chrono::steady_clock::now());
  schedule(loop);
}

events::ConnectionStatus connectivity_status(ConnectivityMonitor& monitor) {
  events::ConnectionStatus out;
  out.online = monitor.online->load();
  std::lock_guard lock(monitor.states->mu);
  out.providers = monitor.states->list;
  return out;
}

ProviderConnectivity probe_provider(const CloudProvider& provider, const std::function<bool()>& aborted) {
  // Starts out reachable; the early returns below keep that and only add the error, so bad
  // credentials do not mark the storage as down.
  ProviderConnectivity out{provider.id, true, std::nullopt};
  auto credentials = parse_cloud_credentials(provider.credentials_json);
  if (!credentials) {
    out.last_error = AppError::Cloud("Invalid credentials JSON: parse error").message();
    return out;
  }
  auto client = build_s3_client(*credentials);
  if (!client) {
    out.last_error = client.error().message();
    return out;
  }
  // One try within the deadline: the next tick probes again.
  client->transport.tries = 1;
  client->transport.total_timeout = base::deadlines::kCloudProbe;
  // The smaller value wins, so a client with a shorter connect timeout keeps it.
  client->transport.connect_timeout = std::min<std::chrono::seconds>(client->transport.connect_timeout,
                                                                     base::deadlines::kCloudProbe);
  client->transport.aborted = aborted;
  const auto started = std::chrono::steady_clock::now();
  auto listed = list_bucket_objects(*client, provider.bucket, provider.prefix, 1);
  if (listed) return out;
  out.reachable = answered(listed.error());
  std::string text = listed.error().message();
  // The deadline is named only when the time really ran out; a timeout that struck earlier keeps
  // its plain text.
  if (listed.error().detail().ends_with(s3_failure_text(S3Failure::Timeout)) &&
      base::deadlines::reached(std::chrono::steady_clock::now() - started, base::deadlines::kCloudProbe))
    text += " (" + base::deadlines::expired("connectivity probe deadline", base::deadlines::kCloudProbe) + ")";
  out.last_error = std::move(text);
  return out;
}

std::vector<ProviderConnectivity> probe_providers(CloudEngine& engine, const std::function<bool()>& aborted) {
  const ProviderKeys keys{engine.field_key, *engine.credentials};
  auto providers = list_cloud_providers(*engine.db, keys);
  if (!providers) return {};
  // Sized up front so each thread writes its own slot without a lock, and the results keep the
  // order of the provider list however the probes finish.
  std::vector<ProviderConnectivity> out(providers->size());
  {
    // The threads hold references to the locals and to aborted; jthread joins at the end of this
    // block, before out is returned.
    std::vector<std::jthread> probes;
    probes.reserve(providers->size());
    for (std::size_t i = 0; i < providers->size(); ++i)
      probes.emplace_back([&, i] { out[i] = probe_provider((*providers)[i], aborted); });
  }  // each ends within its deadline
  return out;
}

bool probe_connectivity(CloudEngine& engine) {
  const auto probed = probe_providers(engine);
  return std::all_of(probed.begin(), probed.end(), [](const ProviderConnectivity& p) { return p.reachable; });
}

}  // namespace holvex::cloud
