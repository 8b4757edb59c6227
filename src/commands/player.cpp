/*
 * Installs the handlers that drive the player: opening a clip, transport, playback queries and
 * audio channel flags. Handlers that take arguments read them first, then go through with_player,
 * which locks the shared slot, refuses the call when there is no player, and passes the live
 * handle to the body. Since they share that one slot, the bodies run one at a time. open_clip is
 * the exception in shape: it enters the slot twice and does its slow work in between.
 */
#include "player/player.hpp"
#include "base/util.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"

namespace holvex::commands {

namespace {

// Every player command holds the player service for its whole run.
template <class F>
Result<ojson> with_player(bridge::CallContext& c, F&& body) {
  // Bound by reference, because the lock and the handle test must act on the shared slot itself.
  auto& slot = c.service<player::PlayerSlot>();
  std::lock_guard lock(slot.mu);
  // Tested only once the lock is held, so the answer still stands when the handle is dereferenced
  // below.
  if (!slot.handle) return fail(AppError::Player("Player not initialized"));
  // The guard is released after the body returns, so JSON that a body builds from player state is
  // built under the lock.
  return body(*slot.handle);
}

// A transport command that only sends to the decoder.
bridge::CommandFn sender(player::DecoderCommand::Kind kind) {
  // The kind is captured by value because the dispatcher keeps this handler after sender() has
  // returned. The inner lambda may use references, as it runs before the outer one ends.
  return [kind](bridge::CallContext& c) -> Result<ojson> {
    return with_player(c, [&](player::PlayerHandle& p) -> Result<ojson> {
      p.send(player::DecoderCommand::of(kind));
      return ojson(nullptr);
    });
  };
}

}  // namespace

void register_player_commands(bridge::Dispatcher& d) {
  using Kind = player::DecoderCommand::Kind;

  d.set_handler("open_clip", [](bridge::CallContext& c) -> Result<ojson> {
    const auto path = c.get<std::string>("path");
    HOLVEX_TRY_VOID(base::refuse_path_traversal(path));
    // The empty body only asks whether a player exists, so a call without one fails before the
    // clip is opened. The slot is free again afterwards, so the second with_player below has to
    // test once more.
    HOLVEX_TRY_VOID(with_player(c, [](player::PlayerHandle&) -> Result<ojson> { return ojson(nullptr); }));
    // The path is resolved, checked and opened without the player's slot, within the clip
    // open deadline: frame requests and the transport go on meanwhile, and only the swap to
    // the new clip takes it.
    HOLVEX_TRY(auto started, player::start_user_clip(path));
    // If the player has gone in the meantime, this body never runs and the opened clip is dropped
    // with the handler's locals.
    return with_player(c, [&](player::PlayerHandle& p) -> Result<ojson> {
      HOLVEX_TRY(const auto info, player::show_clip(p, std::move(started)));
      return info.to_json();
    });
  });

  d.set_handler("player_play", [](bridge::CallContext& c) -> Result<ojson> {
    return with_player(c, [](player::PlayerHandle& p) -> Result<ojson> {
      player::player_play(p);
      return ojson(nullptr);
    });
  });

  d.set_handler("player_pause", [](bridge::CallContext& c) -> Result<ojson> {
    return with_player(c, [](player::PlayerHandle& p) -> Result<ojson> {
      player::player_pause(p);
      return ojson(nullptr);
    });
  });

  d.set_handler("player_stop", [](bridge::CallContext& c) -> Result<ojson> {
    return with_player(c, [](player::PlayerHandle& p) -> Result<ojson> {
      player::player_stop(p);
      return ojson(nullptr);
    });
  });

  d.set_handler("player_seek", [](bridge::CallContext& c) -> Result<ojson> {
    const auto frame = c.get<std::uint64_t>("frame");
    return with_player(c, [&](player::PlayerHandle& p) -> Result<ojson> {
      p.send(player::DecoderCommand::seek(frame));
      return ojson(nullptr);
    });
  });

  d.set_handler("player_step_forward", sender(Kind::StepForward));
  d.set_handler("player_step_backward", sender(Kind::StepBackward));

  d.set_handler("player_set_speed", [](bridge::CallContext& c) -> Result<ojson> {
    const auto speed = c.get<double>("speed");
    return with_player(c, [&](player::PlayerHandle& p) -> Result<ojson> {
      player::player_set_speed(p, speed);
      return ojson(nullptr);
    });
  });

  d.set_handler("get_playback_state", [](bridge::CallContext& c) -> Result<ojson> {
    return with_player(c, [](player::PlayerHandle& p) -> Result<ojson> {
      return player::serialize_playback_state(player::playback_state(p));
    });
  });

  d.set_handler("get_playback_position", [](bridge::CallContext& c) -> Result<ojson> {
    return with_player(c, [](player::PlayerHandle& p) -> Result<ojson> {
      return player::serialize_playback_position(player::playback_position(p));
    });
  });

  d.set_handler("set_audio_channel_state", [](bridge::CallContext& c) -> Result<ojson> {
    // Both flags go to the player together, so a caller that changes one must also send the value
    // it wants for the other.
    const auto index = c.get<std::uint32_t>("index");
    const auto muted = c.get<bool>("muted");
    const auto soloed = c.get<bool>("soloed");
    return with_player(c, [&](player::PlayerHandle& p) -> Result<ojson> {
      player::set_audio_channel_state(p, index, muted, soloed);
      return ojson(nullptr);
    });
  });
}

}  // namespace holvex::commands
