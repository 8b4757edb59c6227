#include "card/watcher.hpp"

#include <chrono>
#include <exception>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/detached.hpp"
#include "base/emit.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "card/detect.hpp"
#include "card/drives.hpp"
#include "card/events.hpp"
#include "card/fingerprint.hpp"
#include "card/write_protect.hpp"
#include "db/database.hpp"
#include "model/events.hpp"
#include "render_farm/farm.hpp"
#include "render_farm/ingest_lock.hpp"

namespace holvex::card {

namespace {

constexpr auto kScanInterval = std::chrono::seconds(2);
constexpr const char* kLockUnavailableStatus = "Ingest lock unavailable; ingest blocked to avoid duplicate processing.";
constexpr const char* kLockedByPrefix = "Ingest locked by another instance: ";

std::shared_ptr<spdlog::logger> log() { return base::log::logger("holvex_lib::commands::drives"); }

class StoreLocks : public IngestLockPort {
public:
  explicit StoreLocks(render_farm::IngestLockService store) : store_(std::move(store)) {}
  Result<bool> try_acquire(const std::string& fingerprint, const std::string& card_name) override {
    return store_.try_acquire_ingest_lock(fingerprint, card_name);
  }
  Result<std::optional<IngestLockHolder>> holder(const std::string& fingerprint) override {
    HOLVEX_TRY(auto row, store_.get_ingest_lock(fingerprint));
    if (!row) return std::optional<IngestLockHolder>{};
    return std::optional<IngestLockHolder>{IngestLockHolder{row->hostname, row->instance_id}};
  }
  Result<void> release(const std::string& fingerprint) override { return store_.delete_ingest_lock(fingerprint); }

private:
  render_farm::IngestLockService store_;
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
                                   std::function<std::shared_ptr<db::Database>()> db,
                                   std::shared_ptr<plugin::PluginRegistry> plugins) {
  WatcherHooks h;
  if (plugins)
    h.plugin_format = [plugins = std::move(plugins)](const std::string& mp) {
      return plugin_format_of_new_volume(std::filesystem::path(mp), *plugins);
    };
  h.list_drives = [&volumes] { return list_removable_drives(volumes); };
  h.fingerprint = [&volumes](const model::DriveInfo& d) { return compute_card_fingerprint(d, volumes); };
  h.write_protect = [ops = write_protect_ops(volumes)](const std::string& mp) { return enable_write_protection(mp, ops); };
  h.instance_id = [farm]() -> std::string {
    if (auto f = farm ? farm() : nullptr) {
      std::lock_guard lock(f->mu);
      return f->instance_id;
    }
    // No render farm (it failed to start): one id for this run, so our own rows stay ours.
    static const std::string id = base::uuid_v4();
    return id;
  };
  h.lock_store = [db = std::move(db), farm = std::move(farm)](const std::string& instance_id)
      -> std::unique_ptr<IngestLockPort> {
    if (auto d = db ? db() : nullptr) {
      // The peers' advertised locks refuse a card another station on the network ingests.
      auto f = farm ? farm() : nullptr;
      return std::make_unique<StoreLocks>(
          render_farm::ingest_lock_service(std::move(d), instance_id, f ? f->peers : nullptr));
    }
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
  std::set<std::string> current, done;
  for (const auto& d : drives) current.insert(d.mount_point);
  for (const auto& d : drives) {
    // A card already known stays while its volume does not answer; a new one that does not
    // answer is not read now, and is looked at again at the next scan.
    if (known_mounts_.contains(d.mount_point)) done.insert(d.mount_point);
    else if (!d.not_answering_ms && new_volume(d)) done.insert(d.mount_point);
  }
  for (const auto& mp : known_mounts_)
    if (!current.contains(mp)) gone_volume(mp);
  std::set<std::string> went;
  auto gone = [&](const auto& unanswered) {
    for (const auto& [mp, answer] : unanswered)
      if (!current.contains(mp)) went.insert(mp);
  };
  gone(unanswered_reads_);
  gone(unanswered_protects_);
  for (const auto& mp : went) drop_unanswered(mp);
  known_mounts_ = std::move(done);
}

bool DriveWatcherLoop::awaited(const std::string& mount_point) const {
  return unanswered_reads_.contains(mount_point) || unanswered_protects_.contains(mount_point);
}

void DriveWatcherLoop::drop_unanswered(const std::string& mount_point) {
  unanswered_reads_.erase(mount_point);
  unanswered_protects_.erase(mount_point);
  if (auto g = state_->lock()) (*g)->not_answering.erase(mount_point);
  log()->info("Drive unmounted: {}", mount_point);
  base::emit(events_, model::events::kDriveUnmounted, std::string(mount_point));
  // Taken by a card whose write protection did not answer.
  release_lock(mount_point, "on unmount");
}

void DriveWatcherLoop::release_lock(const std::string& mount_point, const char* when) {
  auto it = mount_fingerprints_.find(mount_point);
  if (it == mount_fingerprints_.end()) return;
  const std::string fp = it->second;
  mount_fingerprints_.erase(it);
  auto r = hooks_.lock_store(instance_id_)->release(fp);
  if (!r) log()->warn("Failed to release ingest lock for {} {}: {}", mount_point, when, r.error().message());
}

// Identifies one newly mounted volume as a card: its format, fingerprint and ingest lock,
// its record (kept when the same card is found again), write protection, and the events.
class DriveWatcherLoop::NewVolume {
public:
  NewVolume(DriveWatcherLoop& loop, const model::DriveInfo& drive) : loop_(loop), drive_(drive), mp_(drive.mount_point) {}

  bool run() {
    // A card tried again after it did not answer was announced then.
    if (!loop_.awaited(mp_)) announce();
    auto read = read_card();
    if (!read) return false;
    format_ = read->format;
    camera_folders_ = read->camera_folders;
    if (read->plugin_error) log()->warn("Plug-in format detection failed for {}: {}", mp_, *read->plugin_error);
    if (format_.kind == model::CardFormat::Kind::Unknown) {
      // Not a card.
      loop_.release_lock(mp_, "after unknown format");
      answered();
      return true;
    }
    // A read that failed as a whole falls back to the name and capacity.
    fingerprint_ = read->fingerprint ? *read->fingerprint : sha256_parts("", drive_.name, drive_.total_bytes);
    take_ingest_lock();
    choose_card_id();
    build_card();
    if (!protect_card()) return false;
    answered();
    // Stored first: whoever hears of the card finds it in the list.
    store_card();
    base::emit(loop_.events_, model::events::kCardIdentified, card_);
    announce_outcome();
    return true;
  }

private:
  void announce() {
    log()->info("Drive mounted: {} at {}", drive_.name, mp_);
    base::emit(loop_.events_, model::events::kDriveMounted, drive_);
  }

  // Every step answered: no longer listed as not answering (also when an earlier loop marked it).
  void answered() {
    if (auto g = loop_.state_->lock()) (*g)->not_answering.erase(mp_);
  }

  // One step on the card: it runs on a thread of its own and is waited for up to `deadline`, so
  // one stuck in the kernel on a stalled card holds neither the scan nor a pool thread, and is
  // never started twice. Empty while no answer has come; the card is then listed as not
  // answering and the step's answer is looked for again at the next scans.
  template <class R, class F>
  std::optional<R> await_step(std::map<std::string, std::shared_future<R>>& unanswered, F task,
                              std::chrono::milliseconds deadline, const char* deadline_name) {
    const auto stuck = unanswered.find(mp_);
    const bool retried = stuck != unanswered.end();
    std::shared_future<R> answer;
    if (retried) {
      answer = stuck->second;
    } else {
      auto started = base::spawn_detached(task);
      if (!started) return task();
      answer = std::move(*started);
    }
    if (answer.wait_for(retried ? std::chrono::milliseconds(0) : deadline) != std::future_status::ready) {
      if (!retried) {
        log()->warn("Drive {} at {} did not answer: {}; it is read again at the next scans", drive_.name, mp_,
                    base::deadlines::expired(deadline_name, deadline));
        unanswered.emplace(mp_, answer);
        if (auto g = loop_.state_->lock()) (*g)->not_answering[mp_] = static_cast<std::uint64_t>(deadline.count());
      }
      return std::nullopt;
    }
    if (retried) {
      log()->info("Drive {} at {} answers again", drive_.name, mp_);
      unanswered.erase(mp_);
    }
    return answer.get();
  }

  // The card's built-in format signature, else the plug-ins' search, and, for a card, its
  // camera folders (a generic card's) and its fingerprint: the reads of a new card, under the
  // card read deadline.
  std::optional<CardRead> read_card() {
    auto task = [fp = loop_.hooks_.fingerprint, plugin = loop_.hooks_.plugin_format, d = drive_] {
      CardRead r;
      r.format = detect_card_format(std::filesystem::path(d.mount_point));
      if (r.format.kind == model::CardFormat::Kind::Unknown && plugin) {
        try {
          if (auto id = plugin(d.mount_point)) r.format = model::CardFormat::plugin(*id);
        } catch (...) {
          r.plugin_error = exception_text(std::current_exception());
        }
      }
      if (r.format.kind == model::CardFormat::Kind::Unknown) return r;
      if (r.format.kind == model::CardFormat::Kind::Generic)
        r.camera_folders = has_camera_folders(std::filesystem::path(d.mount_point));
      try {
        r.fingerprint = fp(d);
      } catch (...) {
      }
      return r;
    };
    return await_step(loop_.unanswered_reads_, std::move(task), loop_.hooks_.read_deadline, "the card read deadline");
  }

  void take_ingest_lock() {
    auto& hooks = loop_.hooks_;
    auto acquired = hooks.lock_store(loop_.instance_id_)->try_acquire(fingerprint_, drive_.name);
    if (acquired && *acquired) {
      loop_.mount_fingerprints_[mp_] = fingerprint_;
      outcome_ = LockOutcome::Taken;
    } else if (acquired) {
      outcome_ = LockOutcome::HeldByOther;
      auto row = hooks.lock_store(loop_.instance_id_)->holder(fingerprint_);
      if (row && *row) holder_text_ = fmt::format("{} ({})", (*row)->hostname, (*row)->instance_id);
      else holder_text_ = "another instance";
    } else {
      log()->error("Failed to acquire ingest lock for {}: {}", mp_, acquired.error().message());
      outcome_ = LockOutcome::Failed;
      holder_text_ = "lock service unavailable";
    }
  }

  // A card found again at the same mount point with the same fingerprint (a restarted
  // watcher) keeps its record: clips, flags and offload state stay as they were.
  void choose_card_id() {
    id_ = card_id_from_fingerprint(fingerprint_);
    if (auto g = loop_.state_->lock()) {
      auto& cards = (*g)->cards;
      for (const auto& [cid, c] : cards)
        if (c.drive.mount_point == mp_ && c.fingerprint == fingerprint_) kept_ = c;
      if (kept_) {
        id_ = kept_->id;
      } else if (auto it = cards.find(id_); it != cards.end() && it->second.drive.mount_point != mp_) {
        id_ += "-" + base::uuid_v4().substr(0, 8);
      }
    }
  }

  void build_card() {
    if (kept_) {
      card_ = *kept_;
      card_.drive.mount_point = drive_.mount_point;
      card_.drive.total_bytes = drive_.total_bytes;
      card_.drive.available_bytes = drive_.available_bytes;
      card_.drive.is_removable = drive_.is_removable;
      card_.format = format_;
    } else {
      card_.id = id_;
      card_.fingerprint = fingerprint_;
      card_.drive = drive_;
      card_.format = format_;
      card_.status = model::CardStatus::of(model::CardStatus::Kind::Identified);
    }
    const bool lock_error_status =
        card_.status.kind == model::CardStatus::Kind::Error &&
        (card_.status.message == kLockUnavailableStatus || card_.status.message.starts_with(kLockedByPrefix));
    if (outcome_ == LockOutcome::HeldByOther) card_.status = model::CardStatus::error(kLockedByPrefix + *holder_text_);
    else if (outcome_ == LockOutcome::Failed) card_.status = model::CardStatus::error(kLockUnavailableStatus);
    else if (lock_error_status) card_.status = model::CardStatus::of(model::CardStatus::Kind::Identified);
  }

  // False while a step of it gave no answer in time (the card is then tried again).
  bool protect_card() {
    if (outcome_ != LockOutcome::Taken || card_.write_protected) return true;
    if (format_.kind == model::CardFormat::Kind::Generic && !camera_folders_) return true;
    std::optional<Result<void>> r;
    try {
      r = await_step(
          loop_.unanswered_protects_, [wp = loop_.hooks_.write_protect, mp = mp_] { return wp(mp); },
          loop_.hooks_.protect_deadline, "the write protection deadline");
    } catch (...) {
      const std::string why = exception_text(std::current_exception());
      log()->warn("Write protection task panicked for {}: {}", mp_, why);
      wp_error_ = "Write protection task failed: " + why;
      return true;
    }
    if (!r) return false;
    if (*r) {
      log()->info("Write protection enabled for {}", mp_);
      card_.write_protected = true;
    } else {
      log()->warn("Failed to enable write protection for {}: {}", mp_, r->error().message());
      wp_error_ = r->error().message();
    }
    return true;
  }

  void store_card() {
    const bool may_trigger = outcome_ == LockOutcome::Taken && !wp_error_ && loop_.hooks_.auto_trigger;
    trigger_ = may_trigger;
    if (auto g = loop_.state_->lock()) {
      auto& data = **g;
      // Whatever else was recorded at this mount point is gone now.
      std::vector<std::string> stale;
      for (const auto& [cid, c] : data.cards)
        if (c.drive.mount_point == mp_ && cid != id_) stale.push_back(cid);
      for (const auto& cid : stale) {
        data.cards.erase(cid);
        data.ingest_blocks.erase(cid);
        data.auto_triggered.erase(cid);
      }
      data.cards[id_] = card_;
      if (holder_text_) data.ingest_blocks[id_] = *holder_text_;
      else data.ingest_blocks.erase(id_);
      if (may_trigger) trigger_ = data.auto_triggered.insert(id_).second;
    }
  }

  void announce_outcome() {
    auto& events = loop_.events_;
    if (wp_error_) base::emit(events, card::events::kCardWriteProtectFailed, {id_, *wp_error_});
    if (outcome_ == LockOutcome::HeldByOther)
      base::emit(events, card::events::kIngestDuplicateWarning, {id_, *holder_text_});
    else if (trigger_) loop_.hooks_.auto_trigger(id_);
  }

  DriveWatcherLoop& loop_;
  const model::DriveInfo& drive_;
  const std::string& mp_;
  model::CardFormat format_;
  bool camera_folders_ = false;
  std::string fingerprint_;
  LockOutcome outcome_ = LockOutcome::Failed;
  std::optional<std::string> holder_text_;
  std::string id_;
  std::optional<model::Card> kept_;
  model::Card card_;
  std::optional<std::string> wp_error_;
  bool trigger_ = false;
};

bool DriveWatcherLoop::new_volume(const model::DriveInfo& drive) { return NewVolume(*this, drive).run(); }

void DriveWatcherLoop::gone_volume(const std::string& mount_point) {
  log()->info("Drive unmounted: {}", mount_point);
  // The cards go before the event: a listener that re-reads the list must not see them.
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
  base::emit(events_, model::events::kDriveUnmounted, std::string(mount_point));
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
