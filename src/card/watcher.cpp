#include "card/watcher.hpp"

#include <chrono>
#include <exception>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/emit.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "card/detect.hpp"
#include "card/drives.hpp"
#include "card/fingerprint.hpp"
#include "card/write_protect.hpp"
#include "db/database.hpp"
#include "render_farm/farm.hpp"
#include "render_farm/ingest_lock.hpp"

namespace holvex::card {

namespace {

constexpr auto kScanInterval = std::chrono::seconds(2);
constexpr const char* kLockUnavailableStatus = "Ingest lock unavailable; ingest blocked to avoid duplicate processing.";
constexpr const char* kLockedByPrefix = "Ingest locked by another instance: ";

std::shared_ptr<spdlog::logger> log() { return base::log::logger("holvex_lib::commands::drives"); }

std::string task_failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

class StoreLocks : public IngestLockPort {
public:
  explicit StoreLocks(render_farm::IngestLockStore store) : store_(std::move(store)) {}
  Result<bool> try_acquire(const std::string& fingerprint, const std::string& card_name) override {
    return store_.try_acquire(fingerprint, card_name);
  }
  Result<std::optional<IngestLockHolder>> holder(const std::string& fingerprint) override {
    HOLVEX_TRY(auto row, store_.get(fingerprint));
    if (!row) return std::optional<IngestLockHolder>{};
    return std::optional<IngestLockHolder>{IngestLockHolder{row->hostname, row->instance_id}};
  }
  Result<void> release(const std::string& fingerprint) override { return store_.remove(fingerprint); }

private:
  render_farm::IngestLockStore store_;
};

// Without the database every lock operation fails, so cards are kept but blocked from
// ingest rather than risking a duplicate.
class UnavailableLocks : public IngestLockPort {
public:
  Result<bool> try_acquire(const std::string&, const std::string&) override { return fail(unavailable()); }
  Result<std::optional<IngestLockHolder>> holder(const std::string&) override { return fail(unavailable()); }
  Result<void> release(const std::string&) override { return fail(unavailable()); }

private:
  static AppError unavailable() { return AppError::Database("Database not available"); }
};

void schedule_next(const std::shared_ptr<DriveWatcherLoop>& loop, base::Runtime& runtime) {
  auto timer = std::make_shared<asio::steady_timer>(runtime.io(), kScanInterval);
  timer->async_wait([loop, timer, &runtime](const std::error_code& ec) {
    if (ec) return;
    if (loop->iterate()) schedule_next(loop, runtime);
  });
}

}  // namespace

WatcherHooks default_watcher_hooks(platform::VolumeSystem& volumes,
                                   std::function<std::shared_ptr<render_farm::RenderFarm>()> farm,
                                   std::function<std::shared_ptr<db::Database>()> db) {
  WatcherHooks h;
  h.list_drives = [&volumes] { return list_removable_drives(volumes); };
  h.fingerprint = [&volumes](const model::DriveInfo& d) { return compute_card_fingerprint(d, volumes); };
  h.write_protect = [ops = write_protect_ops(volumes)](const std::string& mp) { return enable_write_protection(mp, ops); };
  h.instance_id = [farm = std::move(farm)]() -> std::string {
    if (auto f = farm ? farm() : nullptr) {
      std::lock_guard lock(f->mu);
      return f->instance_id;
    }
    // No render farm (it failed to start): one id for this run, so our own rows stay ours.
    static const std::string id = base::uuid_v4();
    return id;
  };
  h.lock_store = [db = std::move(db)](const std::string& instance_id) -> std::unique_ptr<IngestLockPort> {
    if (auto d = db ? db() : nullptr)
      return std::make_unique<StoreLocks>(render_farm::ingest_lock_store(std::move(d), instance_id));
    return std::make_unique<UnavailableLocks>();
  };
  return h;
}

DriveWatcherLoop::DriveWatcherLoop(base::Runtime& runtime, base::EventSink& events, std::shared_ptr<AppState> state,
                                   WatcherHooks hooks, std::uint64_t generation)
    : runtime_(runtime), events_(events), state_(std::move(state)), hooks_(std::move(hooks)), generation_(generation) {
  instance_id_ = hooks_.instance_id ? hooks_.instance_id() : std::string();
}

bool DriveWatcherLoop::iterate() {
  std::lock_guard scan_lock(state_->watcher_scan_mutex());
  {
    auto g = state_->lock();
    if (!g) {
      log()->error("Drive watcher: state mutex poisoned, stopping");
      return false;
    }
    if (!(*g)->drive_watcher_running || (*g)->watcher_generation != generation_) return false;
  }
  scan();
  return true;
}

void DriveWatcherLoop::scan() {
  const auto drives = hooks_.list_drives();
  std::set<std::string> current;
  for (const auto& d : drives) current.insert(d.mount_point);
  for (const auto& d : drives)
    if (!known_mounts_.contains(d.mount_point)) new_volume(d);
  for (const auto& mp : known_mounts_)
    if (!current.contains(mp)) gone_volume(mp);
  known_mounts_ = std::move(current);
}

void DriveWatcherLoop::release_lock(const std::string& mount_point, const char* when) {
  auto it = mount_fingerprints_.find(mount_point);
  if (it == mount_fingerprints_.end()) return;
  const std::string fp = it->second;
  mount_fingerprints_.erase(it);
  auto r = hooks_.lock_store(instance_id_)->release(fp);
  if (!r) log()->warn("Failed to release ingest lock for {} {}: {}", mount_point, when, r.error().message());
}

void DriveWatcherLoop::new_volume(const model::DriveInfo& drive) {
  const std::string& mp = drive.mount_point;
  log()->info("Drive mounted: {} at {}", drive.name, mp);
  base::emit(events_, "drive-mounted", drive.to_json());

  const model::CardFormat format = detect_card_format(std::filesystem::path(mp));
  if (format.kind == model::CardFormat::Kind::Unknown) {
    release_lock(mp, "after unknown format");
    return;
  }

  std::string fingerprint;
  try {
    fingerprint = runtime_.spawn_blocking([fp = hooks_.fingerprint, d = drive] { return fp(d); }).get();
  } catch (...) {
    fingerprint = sha256_parts("", drive.name, drive.total_bytes);
  }

  LockOutcome outcome;
  std::optional<std::string> holder_text;
  auto acquired = hooks_.lock_store(instance_id_)->try_acquire(fingerprint, drive.name);
  if (acquired && *acquired) {
    mount_fingerprints_[mp] = fingerprint;
    outcome = LockOutcome::Taken;
  } else if (acquired) {
    outcome = LockOutcome::HeldByOther;
    auto row = hooks_.lock_store(instance_id_)->holder(fingerprint);
    if (row && *row) holder_text = fmt::format("{} ({})", (*row)->hostname, (*row)->instance_id);
    else holder_text = "another instance";
  } else {
    log()->error("Failed to acquire ingest lock for {}: {}", mp, acquired.error().message());
    outcome = LockOutcome::Failed;
    holder_text = "lock service unavailable";
  }

  // A card found again at the same mount point with the same fingerprint (a restarted
  // watcher) keeps its record: clips, flags and offload state stay as they were.
  std::string id = card_id_from_fingerprint(fingerprint);
  std::optional<model::Card> kept;
  if (auto g = state_->lock()) {
    auto& cards = (*g)->cards;
    for (const auto& [cid, c] : cards)
      if (c.drive.mount_point == mp && c.fingerprint == fingerprint) kept = c;
    if (kept) {
      id = kept->id;
    } else if (auto it = cards.find(id); it != cards.end() && it->second.drive.mount_point != mp) {
      id += "-" + base::uuid_v4().substr(0, 8);
    }
  }

  model::Card card;
  if (kept) {
    card = *kept;
    card.drive.mount_point = drive.mount_point;
    card.drive.total_bytes = drive.total_bytes;
    card.drive.available_bytes = drive.available_bytes;
    card.drive.is_removable = drive.is_removable;
    card.format = format;
  } else {
    card.id = id;
    card.fingerprint = fingerprint;
    card.drive = drive;
    card.format = format;
    card.status = model::CardStatus::of(model::CardStatus::Kind::Identified);
  }
  const bool lock_error_status =
      card.status.kind == model::CardStatus::Kind::Error &&
      (card.status.message == kLockUnavailableStatus || card.status.message.starts_with(kLockedByPrefix));
  if (outcome == LockOutcome::HeldByOther) card.status = model::CardStatus::error(kLockedByPrefix + *holder_text);
  else if (outcome == LockOutcome::Failed) card.status = model::CardStatus::error(kLockUnavailableStatus);
  else if (lock_error_status) card.status = model::CardStatus::of(model::CardStatus::Kind::Identified);

  std::optional<std::string> wp_error;
  const bool wants_protection =
      outcome == LockOutcome::Taken && !card.write_protected &&
      (format.kind != model::CardFormat::Kind::Generic || has_camera_folders(std::filesystem::path(mp)));
  if (wants_protection) {
    try {
      auto r = runtime_.spawn_blocking([wp = hooks_.write_protect, mp] { return wp(mp); }).get();
      if (r) {
        log()->info("Write protection enabled for {}", mp);
        card.write_protected = true;
      } else {
        log()->warn("Failed to enable write protection for {}: {}", mp, r.error().message());
        wp_error = r.error().message();
      }
    } catch (...) {
      const std::string why = task_failure_text(std::current_exception());
      log()->warn("Write protection task panicked for {}: {}", mp, why);
      wp_error = "Write protection task failed: " + why;
    }
  }

  base::emit(events_, "card-identified", card.to_json());

  const bool may_trigger = outcome == LockOutcome::Taken && !wp_error && hooks_.auto_trigger;
  bool trigger = may_trigger;
  if (auto g = state_->lock()) {
    auto& data = **g;
    // Whatever else was recorded at this mount point is gone now.
    std::vector<std::string> stale;
    for (const auto& [cid, c] : data.cards)
      if (c.drive.mount_point == mp && cid != id) stale.push_back(cid);
    for (const auto& cid : stale) {
      data.cards.erase(cid);
      data.ingest_blocks.erase(cid);
      data.auto_triggered.erase(cid);
    }
    data.cards[id] = card;
    if (holder_text) data.ingest_blocks[id] = *holder_text;
    else data.ingest_blocks.erase(id);
    if (may_trigger) trigger = data.auto_triggered.insert(id).second;
  }

  if (wp_error) base::emit(events_, "card-write-protect-failed", json{{"card_id", id}, {"error", *wp_error}});
  if (outcome == LockOutcome::HeldByOther)
    base::emit(events_, "ingest-duplicate-warning", json{{"card_id", id}, {"locked_by", *holder_text}});
  else if (trigger) hooks_.auto_trigger(id);
}

void DriveWatcherLoop::gone_volume(const std::string& mount_point) {
  log()->info("Drive unmounted: {}", mount_point);
  base::emit(events_, "drive-unmounted", json(mount_point));
  if (auto g = state_->lock()) {
    auto& data = **g;
    std::vector<std::string> ids;
    for (const auto& [id, c] : data.cards)
      if (c.drive.mount_point == mount_point) ids.push_back(id);
    for (const auto& id : ids) {
      data.ingest_blocks.erase(id);
      data.auto_triggered.erase(id);
      data.cards.erase(id);
    }
  }
  release_lock(mount_point, "on unmount");
}

Result<void> start_drive_watcher(base::Runtime& runtime, base::EventSink& events,
                                 const std::shared_ptr<AppState>& state, const base::RuntimeCapabilities& caps,
                                 WatcherHooks hooks) {
  if (!caps.removable_media_enabled) return fail(AppError::AdminRequired(caps.disabled_message()));
  std::uint64_t generation = 0;
  {
    HOLVEX_TRY(auto g, state->lock());
    if (g->drive_watcher_running) return {};
    g->drive_watcher_running = true;
    generation = ++g->watcher_generation;
  }
  auto loop = std::make_shared<DriveWatcherLoop>(runtime, events, state, std::move(hooks), generation);
  runtime.spawn([loop, &runtime] {
    if (loop->iterate()) schedule_next(loop, runtime);
  });
  return {};
}

Result<void> stop_drive_watcher(AppState& state) {
  HOLVEX_TRY(auto g, state.lock());
  g->drive_watcher_running = false;
  return {};
}

}  // namespace holvex::card
