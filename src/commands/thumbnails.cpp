/*
 * Renders a clip's thumbnail on request and records where it was written. The handler copies what
 * the render needs out of the shared card state under its lock, runs the render through the
 * runtime with the lock released, then locks again to store the path. Last it emits the
 * thumbnail-ready event and answers with the same path.
 */
#include <exception>

#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "card/app_state.hpp"
#include "commands/registry.hpp"
#include "player/events.hpp"
#include "player/thumbnail.hpp"

namespace holvex::commands {

namespace {

// Returns nullptr for an unknown card as well as an unknown clip. The pointer leads into `data`
// itself, so use it only while the state lock is held.
model::ClipInfo* find_clip(card::AppStateData& data, const std::string& card_id, const std::string& clip_id) {
  auto card = data.cards.find(card_id);
  if (card == data.cards.end()) return nullptr;
  for (auto& clip : card->second.clips)
    if (clip.id == clip_id) return &clip;
  return nullptr;
}

}  // namespace

void register_thumbnails_commands(bridge::Dispatcher& d) {
  d.set_handler("generate_thumbnail", [](bridge::CallContext& c) -> Result<ojson> {
    const auto card_id = c.get<std::string>("cardId");
    const auto clip_id = c.get<std::string>("clipId");
    auto& state = c.service<card::AppState>();
    std::string file_path, name, stem;
    {
      // This block bounds the lock. Strings are copied out because `clip` must not be used after
      // it ends.
      HOLVEX_TRY(auto g, state.lock());
      if (!g->cards.contains(card_id)) return fail(AppError::NotFound("Card {} not found", card_id));
      const auto* clip = find_clip(*g, card_id, clip_id);
      if (!clip) return fail(AppError::NotFound("Clip {} not found", clip_id));
      file_path = clip->file_path;
      name = clip->name;
      stem = player::card_thumbnail_stem(*clip, g->cards.at(card_id).clips);
    }
    const auto& thumbnails = c.app().paths().thumbnails_dir;
    if (thumbnails.empty()) return fail(AppError::Internal("Failed to get app data dir: no data folder"));
    // The task owns copies of its inputs and touches no shared state.
    auto work =
        [folder = thumbnails / card_id, file_path, name, stem] {
          return player::render_thumbnail(file_path, folder, stem, name);
        };
    Result<std::filesystem::path> rendered = fail(AppError::Internal("Task join error: the task did not finish"));
    try {
      rendered = c.app().runtime().run_blocking(std::move(work));
    } catch (const std::exception& e) {
      return fail(AppError::Internal("Task join error: {}", e.what()));
    }
    // Two layers of failure meet here: a task that threw was answered in the catch above, while an
    // error returned by the render itself is passed on now.
    HOLVEX_TRY(const auto out, std::move(rendered));
    const std::string path = base::path_to_utf8_lossy(out);
    {
      HOLVEX_TRY(auto g, state.lock());
      // The card or clip may have gone while ffmpeg ran.
      if (auto* clip = find_clip(*g, card_id, clip_id)) clip->thumbnail_path = path;
    }
    base::emit(c.app().events(), player::events::kThumbnailReady, {clip_id, path});
    return ojson(path);
  });
}

}  // namespace holvex::commands
