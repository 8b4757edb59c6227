/*
 * Turns a mounted card into a clip list. load_clips answers from the clips stored on a Ready card;
 * otherwise it marks the card Loading, runs the parser under a deadline and stores the outcome.
 * The state lock is taken in short separate blocks and not held during the parse, so the card may
 * vanish in between and each block looks it up again. default_card_parser supplies a parser that
 * picks the plug-in or built-in reader by the format's kind.
 */
#include "card/clips.hpp"

#include <exception>
#include <mutex>

#include "base/detached.hpp"
#include "base/emit.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "card/events.hpp"
#include "model/events.hpp"
#include "parser/dispatch.hpp"
#include "plugin/registry.hpp"

namespace holvex::card {

namespace {

// The reads of cards that gave no answer in time, by mount point: never destroyed, as one may
// end after the exit has begun.
base::LeftBehindLooks<Result<model::CardParseResult>>& reads_left_behind() {
  static auto* reads = new base::LeftBehindLooks<Result<model::CardParseResult>>();
  return *reads;
}

}  // namespace

CardParser default_card_parser(std::shared_ptr<plugin::PluginRegistry> plugins) {
  return [plugins = std::move(plugins)](const model::CardFormat& format,
                                        const std::string& mount_point) -> Result<model::CardParseResult> {
    if (format.kind == model::CardFormat::Kind::Plugin) {
      const auto& registry = plugins;
      if (!registry) return fail(AppError::Plugin("No plugin for format: {}", format.plugin_format));
      // Held for the whole parse, so plug-in parses through one registry run one at a time.
      std::lock_guard lock(registry->mutex());
      return plugin::parse_with_plugin(*registry, format.plugin_format, std::filesystem::path(mount_point));
    }
    return parser::parse_card(format, mount_point);
  };
}

Result<std::vector<model::ClipInfo>> load_clips(base::Runtime&, base::EventSink& events, AppState& state,
                                                const base::RuntimeCapabilities& caps, const std::string& card_id,
                                                const CardParser& parser, std::chrono::milliseconds deadline) {
  if (!caps.removable_media_enabled) return fail(AppError::AdminRequired(caps.disabled_message()));
  {
    HOLVEX_TRY(auto g, state.lock());
    auto it = g->cards.find(card_id);
    // A Ready card with no clips falls through and is read again; an empty result does not count
    // as loaded.
    if (it != g->cards.end() && it->second.status.kind == model::CardStatus::Kind::Ready && !it->second.clips.empty())
      return it->second.clips;
  }
  std::string mount_point;
  model::CardFormat format;
  {
    HOLVEX_TRY(auto g, state.lock());
    if (auto b = g->ingest_blocks.find(card_id); b != g->ingest_blocks.end())
      return fail(AppError::RenderFarm("Ingest blocked: {}", b->second));
    auto it = g->cards.find(card_id);
    if (it == g->cards.end()) return fail(AppError::NotFound("Card {} not found", card_id));
    mount_point = it->second.drive.mount_point;
    format = it->second.format;
    // While the card is Loading, eject_card refuses it; a later block must move it on to Ready or
    // Error.
    it->second.status = model::CardStatus::of(model::CardStatus::Kind::Loading);
  }

  // An Unknown format skips the reader, and this empty result goes on as a success: the card
  // becomes Ready with no clips.
  Result<model::CardParseResult> parsed = model::CardParseResult{};
  if (format.kind != model::CardFormat::Kind::Unknown) {
    try {
      // The lambda holds copies of the parser, format and mount point because the read may outlive
      // this call once the deadline has passed.
      auto answer =
          reads_left_behind().answer(mount_point, [parser, format, mount_point] { return parser(format, mount_point); },
                                     deadline);
      if (answer) parsed = std::move(*answer);
      else
        parsed = fail(AppError::Io("The card at {} did not answer: {}", mount_point,
                                   base::deadlines::expired("the card's clip read deadline", deadline)));
    } catch (...) {
      parsed = fail(AppError::Internal("Spawn blocking failed: {}", exception_text(std::current_exception())));
    }
  }

  if (!parsed) {
    // Every failed load, plug-in or built-in, leaves the card in Error rather than Loading.
    HOLVEX_TRY(auto g, state.lock());
    if (auto it = g->cards.find(card_id); it != g->cards.end())
      it->second.status = model::CardStatus::error(parsed.error().message());
    return fail(parsed.error());
  }

  auto& result = *parsed;
  // A reader names a clip by its place on the card; two cameras' cards hold the same paths.
  for (auto& clip : result.clips) clip.id = base::card_clip_id(card_id, clip.id);
  auto log = base::log::logger("holvex_lib::commands::cards");
  for (const auto& w : result.warnings) log->warn("Card {} parse warning: {}", card_id, w);
  if (!result.warnings.empty())
    base::emit(events, card::events::kCardParseWarnings, {std::string(card_id), result.warnings});

  // The card is copied under the lock and announced after its release, so the emit does not run
  // with the state locked. If the card was removed during the parse, nothing is stored or
  // announced, but the caller still gets the clips.
  std::optional<model::Card> updated;
  {
    HOLVEX_TRY(auto g, state.lock());
    if (auto it = g->cards.find(card_id); it != g->cards.end()) {
      model::Card& c = it->second;
      c.clips = result.clips;
      c.camera_model = result.camera_model;
      c.camera_serial = result.camera_serial;
      c.status = model::CardStatus::of(model::CardStatus::Kind::Ready);
      updated = c;
    }
  }
  if (updated) base::emit(events, model::events::kCardUpdated, *updated);
  // A member of a local is copied on return unless moved; the card already has its own copy.
  return std::move(result.clips);
}

}  // namespace holvex::card
