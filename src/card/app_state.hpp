#pragma once
// The mounted cards and what the drive watcher knows about them, behind one mutex that is
// marked broken when a holder leaves it by an exception.
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::card {

struct AppStateData {
  std::map<std::string, model::Card> cards;          // card id -> card
  std::map<std::string, std::string> ingest_blocks;  // card id -> who holds its ingest lock
  // Cards whose automatic workflows have started for their current mount.
  std::set<std::string> auto_triggered;
  // Mount points whose card the watcher could not read in time (mount point -> the deadline
  // in ms): listed as not answering until a later scan reads it.
  std::map<std::string, std::uint64_t> not_answering;
  bool drive_watcher_running = false;
  // Bumped by every start; a loop whose generation is no longer current ends.
  std::uint64_t watcher_generation = 0;
  // The metadata schema the operator works with; never stored, so absent after a start.
  std::optional<std::string> active_schema_id;
};

class AppState {
public:
  static constexpr const char* service_name = "AppState";

  class Guard {
  public:
    Guard(AppState& s) : state_(&s), lock_(s.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (state_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
    }
    Guard(Guard&& o) noexcept : state_(std::exchange(o.state_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    AppStateData* operator->() { return &state_->data_; }
    AppStateData& operator*() { return state_->data_; }

  private:
    AppState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The locked data, or the poisoned-lock error when a holder failed inside.
  Result<Guard> lock() {
    Guard g(*this);
    if (poisoned_) return fail(poisoned_error());
    return g;
  }

  static AppError poisoned_error() { return AppError::Internal("poisoned lock: another task failed inside"); }

  // Held for one drive-watcher scan, so an old loop and its successor never overlap.
  std::mutex& watcher_scan_mutex() { return scan_mu_; }

  // Tests: mark the state as if a holder had failed.
  void poison_for_test() {
    std::lock_guard l(mu_);
    poisoned_ = true;
  }

private:
  std::mutex mu_;
  std::mutex scan_mu_;
  bool poisoned_ = false;
  AppStateData data_;
};

}  // namespace holvex::card
