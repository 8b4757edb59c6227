/*
 * Ejects a card once its newest offload session passes the check or the caller forces it.
 * eject_card first refuses a busy card, then looks at the session, then marks the card Ejecting
 * and calls the ejector without holding the state lock. Success removes the card from the state;
 * failure keeps it there in Error with the message. Blocked, ejected and failed attempts are
 * announced by events, the blocked one with a reason and the clip counts.
 */
#include "card/eject.hpp"

#include <optional>
#include <ranges>
#include <string_view>

#include "base/emit.hpp"
#include "card/events.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "offload/session.hpp"

namespace holvex::card {

namespace {

auto logger() { return base::log::logger("holvex_lib::commands::eject"); }

constexpr const char* kNeverOffloaded = "this card has not been offloaded yet";
constexpr const char* kNotVerified = "the last offload of this card did not verify every file";
constexpr const char* kNotReadBack = "the last offload of this card was not verified (its copies were not read back)";

// Why the newest session does not make the card safe to pull.
std::string not_clean_reason(const offload::LatestOffload& latest) {
  // The first matching test sets the reason, so a session with both errors and notes reports only
  // the failed verification.
  if (latest.status != offload::kSessionCompleted || latest.errors > 0) return kNotVerified;
  if (!latest.notes.empty()) {
    // Each line names a folder passed over; any other warning is a missing hash list.
    std::string reason;
    std::int64_t lines = 0;
    for (auto part : std::views::split(std::string_view(latest.notes), '\n')) {
      if (lines++ > 0) reason += "; ";
      reason.append(part.begin(), part.end());
    }
    // Each note line accounts for one warning: 3 warnings with 2 lines leave 1, which adds the
    // missing hash list on 1 destination.
    if (const auto rest = latest.warnings - lines; rest > 0)
      reason += fmt::format("; and it wrote no ASC MHL hash list on {} destination{}", rest, rest == 1 ? "" : "s");
    return "the last offload of this card did not use the card's folder: " + reason;
  }
  if (latest.warnings > 0)
    return fmt::format("the last offload of this card wrote no ASC MHL hash list on {} destination{}", latest.warnings,
                       latest.warnings == 1 ? "" : "s");
  if (latest.copied_clips) return kNotReadBack;
  return kNotVerified;
}

}  // namespace

// Counts clips over all sessions of the card, not just the newest. The join repeats a clip for
// each of its checksums, hence DISTINCT, and the LEFT JOIN keeps clips without a checksum in the
// total. A clip with one verified and one mismatched checksum counts as both.
Result<VerificationCounts> card_verification_counts(db::Database& db, std::string_view card_id) {
  HOLVEX_TRY(auto row,
             db.query_one("SELECT COUNT(DISTINCT ic.id), "
                          "COUNT(DISTINCT CASE WHEN cs.verified = 1 AND cs.mismatch = 0 THEN ic.id END), "
                          "COUNT(DISTINCT CASE WHEN cs.mismatch = 1 THEN ic.id END) "
                          "FROM ingest_sessions s JOIN ingest_clips ic ON ic.session_id = s.id "
                          "LEFT JOIN clip_checksums cs ON cs.ingest_clip_id = ic.id WHERE s.card_id = ?1",
                          {card_id}));
  HOLVEX_TRY(auto total, row.i64(0));
  HOLVEX_TRY(auto verified, row.i64(1));
  HOLVEX_TRY(auto mismatched, row.i64(2));
  VerificationCounts c;
  c.total = static_cast<std::uint64_t>(total);
  c.verified = static_cast<std::uint64_t>(verified);
  c.mismatched = static_cast<std::uint64_t>(mismatched);
  // Because a clip can be on both sides, each unsigned subtraction stops at 0: total 3, verified 3
  // and mismatched 1 give 0 unverified. Total 10, verified 6 and mismatched 1 give 3.
  const std::uint64_t rest = c.total > c.verified ? c.total - c.verified : 0;
  c.unverified = rest > c.mismatched ? rest - c.mismatched : 0;
  return c;
}

Result<void> eject_card(const std::string& card_id, bool force, const std::shared_ptr<db::Database>& db,
                        base::EventSink& events, AppState& state, const base::RuntimeCapabilities& caps,
                        const VolumeEjector& eject_volume) {
  if (!caps.removable_media_enabled) return fail(AppError::AdminRequired(caps.disabled_message()));

  std::string mount_point;
  bool copying = false;
  {
    HOLVEX_TRY(auto g, state.lock());
    auto it = g->cards.find(card_id);
    if (it == g->cards.end()) return fail(AppError::NotFound("Card {} not found", card_id));
    const auto kind = it->second.status.kind;
    if (kind == model::CardStatus::Kind::Loading || kind == model::CardStatus::Kind::Ejecting)
      return fail(AppError::Eject("Card has active operations"));
    mount_point = it->second.drive.mount_point;
    copying = it->second.has_active_ingest;
  }
  // The busy checks come before force is looked at, so forcing skips only the session check below.
  if (copying) return fail(AppError::Eject("An offload is copying from this card. Cancel the offload before ejecting."));

  if (!force) {
    std::optional<offload::LatestOffload> latest;
    // Without a database latest stays empty, and an unforced eject is blocked as never offloaded.
    if (db) latest = db->with([&](db::Connection& c) { return offload::latest_offload(c, card_id); });
    if (!latest || !latest->clean()) {
      const std::string reason = latest ? not_clean_reason(*latest) : kNeverOffloaded;
      card::events::EjectBlocked payload{std::string(card_id), {}, reason, {}, {}, {}};
      if (db) {
        // A failed count leaves the payload's numbers unset; the eject is blocked all the same.
        if (auto c = card_verification_counts(*db, card_id)) {
          payload.total = c->total;
          payload.verified = c->verified;
          payload.mismatched = c->mismatched;
          payload.unverified = c->unverified;
        }
      }
      base::emit(events, card::events::kCardEjectBlocked, payload);
      return fail(AppError::Eject("Eject blocked: {}. Confirm to eject anyway.", reason));
    }
  }

  {
    // The lock was dropped for the session check, so the card is looked up again. Ejecting makes a
    // second eject_card call fail as busy while the ejector runs.
    HOLVEX_TRY(auto g, state.lock());
    if (auto it = g->cards.find(card_id); it != g->cards.end())
      it->second.status = model::CardStatus::of(model::CardStatus::Kind::Ejecting);
  }

  auto ejected = eject_volume(mount_point);
  if (ejected) {
    logger()->info("Ejected card {} at {}", card_id, mount_point);
    {
      HOLVEX_TRY(auto g, state.lock());
      g->cards.erase(card_id);
    }
    base::emit(events, card::events::kCardEjected, std::string(card_id));
    return {};
  }

  const std::string text = ejected.error().message();
  logger()->warn("Failed to eject card {} at {}: {}", card_id, mount_point, text);
  {
    // Error is not one of the busy kinds, so the eject can be tried again afterwards.
    HOLVEX_TRY(auto g, state.lock());
    if (auto it = g->cards.find(card_id); it != g->cards.end()) it->second.status = model::CardStatus::error(text);
  }
  base::emit(events, card::events::kCardEjectFailed, {std::string(card_id), text});
  return fail(ejected.error());
}

}  // namespace holvex::card
