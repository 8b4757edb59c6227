#pragma once
// Ejecting a card: the guard (busy, copying, not offloaded or not fully verified), the
// platform eject, and the card list and events that follow.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/capabilities.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "card/app_state.hpp"
#include "db/database.hpp"

namespace holvex::card {

// Clip counts over every ingest session of a card id.
struct VerificationCounts {
  std::uint64_t total = 0;
  std::uint64_t verified = 0;
  std::uint64_t mismatched = 0;
  std::uint64_t unverified = 0;

  bool operator==(const VerificationCounts&) const = default;
};

// Takes the Database lock itself.
Result<VerificationCounts> card_verification_counts(db::Database& db, std::string_view card_id);

// Unmounts and ejects the volume at a mount point (the platform layer in production).
using VolumeEjector = std::function<Result<void>(std::string_view mount_point)>;

// The body of `eject_drive`. Without a database (`db` null) a card counts as never offloaded.
Result<void> eject_card(const std::string& card_id, bool force, const std::shared_ptr<db::Database>& db,
                        base::EventSink& events, AppState& state, const base::RuntimeCapabilities& caps,
                        const VolumeEjector& eject_volume);

}  // namespace holvex::card
