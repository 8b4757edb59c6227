/*
 * Connects the render farm commands of the bridge to the shared RenderFarm service and the
 * database. Handlers touch the farm's state inside short blocks that hold farm.mu, and copy out
 * what they need so that building the reply or updating the farm link happens after the lock is
 * gone. Commands that change the mode or the configuration end with update_farm_link, which brings
 * the link into line with the new state. Job routing works on the jobs table directly, and the
 * ingest lock commands build a lock service for each call from the farm's current identity and
 * peers.
 */
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "db/database.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/farm.hpp"
#include "render_farm/ingest_lock.hpp"
#include "render_farm/link.hpp"

namespace holvex::commands {

namespace {

using render_farm::RenderFarm;

// A reply that is the text alone, without a kind's prefix (the database library's message).
AppError bare(std::string text) { return AppError(AppError::Kind::Cancelled, std::move(text)); }

// Copies the instance id and the peers pointer under farm.mu, then builds the service with the
// lock released. The shared pointer keeps the peers alive for the service even if the farm
// replaces its own meanwhile. Since this takes farm.mu itself, call it before entering a block
// that holds that lock.
render_farm::IngestLockService locks_of(bridge::CallContext& c) {
  auto& farm = c.service<RenderFarm>();
  std::string id;
  std::shared_ptr<render_farm::LanPeers> peers;
  {
    std::lock_guard lock(farm.mu);
    id = farm.instance_id;
    peers = farm.peers;
  }
  return render_farm::ingest_lock_service(c.service_ptr<db::Database>(), std::move(id), std::move(peers));
}

}  // namespace

void register_render_farm_commands(bridge::Dispatcher& d) {
  d.set_handler("enable_render_farm", [](bridge::CallContext& c) -> Result<ojson> {
    auto& farm = c.service<RenderFarm>();
    // A mode name that is not recognised falls back to Standalone instead of failing the command.
    const auto mode = render_farm::mode_from_name(c.get<std::string>("mode")).value_or(render_farm::FarmMode::Standalone);
    render_farm::RenderFarmConfig snapshot;
    {
      // The mode change, the coordinator start and the snapshot share one hold of the lock, so the
      // snapshot describes the mode that was just set.
      std::lock_guard lock(farm.mu);
      farm.enable_farm(mode);
      if (mode == render_farm::FarmMode::Coordinator) farm.start_coordinator_services();
      snapshot = farm.get_farm_config_snapshot();
    }
    // Discovery is decided from the snapshot, since the farm's own configuration may not be read
    // once the block above has released the lock; the lock is then taken again for the start
    // itself.
    if (snapshot.auto_discovery) {
      std::lock_guard lock(farm.mu);
      farm.start_lan_discovery(c.service_ptr<db::Database>(), &c.app().events());
    }
    // Runs after the locked blocks have closed, as it does in the disable and configuration
    // handlers; keep it outside them.
    render_farm::update_farm_link(farm);
    return ojson(nullptr);
  });
  d.set_handler("disable_render_farm", [](bridge::CallContext& c) -> Result<ojson> {
    auto& farm = c.service<RenderFarm>();
    {
      std::lock_guard lock(farm.mu);
      farm.disable_farm();
    }
    render_farm::update_farm_link(farm);
    return ojson(nullptr);
  });
  d.set_handler("get_farm_config", [](bridge::CallContext& c) -> Result<ojson> {
    auto& farm = c.service<RenderFarm>();
    std::lock_guard lock(farm.mu);
    return render_farm::render_farm_config_to_json(farm.get_farm_config_snapshot());
  });
  d.set_handler("set_farm_config", [](bridge::CallContext& c) -> Result<ojson> {
    // `psk` null clears the key; an empty one keeps it (the form never has it to send back).
    json given = c.arg("config");
    // The config may arrive as an object, where the key is found by name, or as an array, where it
    // is the fifth element. An array of four elements or fewer, like an object without `psk`,
    // leaves this pointer null and so counts as no key given.
    json* psk = given.is_object() && given.contains("psk") ? &given["psk"]
                : given.is_array() && given.size() > 4 ? &given[4]
                                                        : nullptr;
    const bool clear_key = psk && psk->is_null();
    // The null becomes empty text so that the typed read below accepts it. From here on only
    // clear_key tells "remove the key" from "keep the key", because both now carry an empty psk.
    if (clear_key) *psk = "";
    // The bridge passes `psk` as any value (so null reaches here): a non-text one is refused as
    // the bridge refuses a field of another type.
    auto read = base::read_json_value<render_farm::RenderFarmConfig>(given, {AppError::Kind::RenderFarm});
    if (!read) return fail(bare("invalid args `config` for command `set_farm_config`: " + read.error().detail()));
    auto config = std::move(*read);
    // The length is counted in bytes, not characters. An empty key passes, since it stands for no
    // change, and a refusal here happens before the farm is touched.
    if (!clear_key && !config.psk.empty() && config.psk.size() < render_farm::kMinKeyBytes)
      return fail(AppError::RenderFarm("The cluster key must be at least {} bytes long", render_farm::kMinKeyBytes));
    auto& farm = c.service<RenderFarm>();
    {
      std::lock_guard lock(farm.mu);
      // clear_key goes along with the config because an empty psk alone would be ambiguous.
      farm.replace_farm_config(std::move(config), clear_key);
    }
    render_farm::update_farm_link(farm);
    return ojson(nullptr);
  });
  d.set_handler("get_lan_instances", [](bridge::CallContext& c) -> Result<ojson> {
    auto list = render_farm::list_lan_instances(c.service<db::Database>());
    if (!list) return fail(bare(list.error()));
    return base::write_field_value(*list);
  });
  d.set_handler("get_farm_workers", [](bridge::CallContext& c) -> Result<ojson> {
    auto& farm = c.service<RenderFarm>();
    std::vector<render_farm::WorkerInfo> workers;
    {
      std::lock_guard lock(farm.mu);
      // The registry is copied under the lock so that writing the reply needs no lock.
      workers = farm.worker_registry->copy();
    }
    return base::write_field_value(workers);
  });
  d.set_handler("remove_worker", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY_VOID(c.service<RenderFarm>().remove_worker(c.get<std::string>("instanceId")));
    return ojson(nullptr);
  });
  d.set_handler("route_job_to_instance", [](bridge::CallContext& c) -> Result<ojson> {
    auto& db = c.service<db::Database>();
    const std::string job = c.get<std::string>("jobId");
    // A running job stays where it runs: its station would go on with it while another got it.
    auto r = db.execute("UPDATE jobs SET assigned_to = ?1 WHERE id = ?2 AND status <> 'running'",
                        {c.get<std::string>("instanceId"), job});
    if (!r) return fail(bare(r.error().detail()));
    if (*r > 0) return ojson(nullptr);
    // No row was changed, which means the job is either running or not in the table; this query
    // tells the two apart so that a running job gets a message saying where it runs.
    auto running = db.query_opt("SELECT assigned_to FROM jobs WHERE id = ?1 AND status = 'running'", {job});
    if (!running) return fail(bare(running.error().detail()));
    if (*running) {
      // A null or unreadable station counts as "local", which the message words as "this station".
      std::string on = (*running)->opt_text(0).value_or(std::nullopt).value_or("local");
      if (on == "local") on = "this station";
      return fail(bare(fmt::format("Job {} is running on {}; cancel it before routing it to another station", job, on)));
    }
    return ojson(nullptr);
  });
  d.set_handler("get_farm_status", [](bridge::CallContext& c) -> Result<ojson> {
    auto& farm = c.service<RenderFarm>();
    std::lock_guard lock(farm.mu);
    return render_farm::farm_status_to_json(render_farm::summarize_farm_status(farm));
  });
  d.set_handler("get_cluster_overview", [](bridge::CallContext& c) -> Result<ojson> {
    auto& farm = c.service<RenderFarm>();
    auto instances = render_farm::list_lan_instances(c.service<db::Database>());
    if (!instances) return fail(bare(instances.error()));
    // locks_of takes farm.mu, so the locks are listed before the block below and not within it.
    auto locks = locks_of(c).list_ingest_locks();
    if (!locks) return fail(bare(locks.error().message()));
    // The job count starts at 0 and is filled in under the lock, after both lists have been read.
    render_farm::ClusterOverview out{std::move(*instances), std::move(*locks), 0};
    {
      std::lock_guard lock(farm.mu);
      out.total_active_jobs = render_farm::summarize_farm_status(farm).active_remote_jobs;
    }
    return base::write_fields(out);
  });
  d.set_handler("acquire_ingest_lock", [](bridge::CallContext& c) -> Result<ojson> {
    // A lock that could not be had is the ordinary reply false; only a failure of the attempt
    // itself becomes an error.
    HOLVEX_TRY(const bool held,
               locks_of(c).try_acquire_ingest_lock(c.get<std::string>("fingerprint"), c.get<std::string>("cardName")));
    return ojson(held);
  });
  d.set_handler("renew_ingest_lock", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(const bool renewed, locks_of(c).extend_ingest_lock(c.get<std::string>("fingerprint")));
    return ojson(renewed);
  });
  d.set_handler("release_ingest_lock", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY_VOID(locks_of(c).delete_ingest_lock(c.get<std::string>("fingerprint")));
    return ojson(nullptr);
  });
  d.set_handler("check_ingest_lock", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto lock, locks_of(c).get_ingest_lock(c.get<std::string>("fingerprint")));
    // No lock for the fingerprint is answered with null, which the caller can tell from an error.
    if (!lock) return ojson(nullptr);
    return lock->to_json();
  });
}

}  // namespace holvex::commands
