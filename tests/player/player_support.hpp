#pragma once
// A player handle over a recording event sink, and what the tests read back from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "base/events.hpp"
#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "card/app_state.hpp"
#include "commands/registry.hpp"
#include "player/player.hpp"
#include "player/transport.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {

class PlayerFixture : public ::testing::Test {
protected:
  std::size_t positions() const { return sink.named("player-position").size(); }
  // The payload of the n-th "player-position" (from 1), once it has come.
  json position(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return positions() >= n; })) << "no player-position #" << n;
    const auto all = sink.named("player-position");
    return all.size() >= n ? json::parse(all[n - 1].payload) : json();
  }
  // Sends a command and waits for the frame it puts on screen.
  json after(player::DecoderCommand command) {
    const std::size_t before = positions();
    p->send(std::move(command));
    return position(before + 1);
  }
  player::FrameResponse frame() const { return player::serve_player_frame(*p->current_frame); }

  base::RecordingSink sink;
  std::unique_ptr<player::PlayerHandle> p = player::new_player_handle(sink);
};

// The commands through the bridge, over a private App with the player slot and AppState.
class CommandFixture : public ::testing::Test {
protected:
  CommandFixture() : app(base::AppPaths::under(tmp.path()), runtime), d(app) {
    commands::register_all_commands(d);
    app.services().manage(slot);
    app.services().manage(state);
    app.events().attach(sink);
  }
  // The handle's threads may emit until it is gone; the App goes after it.
  ~CommandFixture() override {
    std::lock_guard lock(slot->mu);
    slot->handle.reset();
  }
  std::pair<bool, std::string> call(const std::string& name, json args = json::object()) {
    std::promise<bridge::Reply> done;
    auto f = done.get_future();
    bridge::PendingCall c{name, std::move(args), [&](bridge::Reply r) { done.set_value(std::move(r)); }};
    EXPECT_TRUE(d.dispatch(c));
    auto r = f.get();
    return {r.ok, r.json_text};
  }
  TempDir tmp;
  std::shared_ptr<base::Runtime> runtime = std::make_shared<base::Runtime>(2, 2);
  std::shared_ptr<player::PlayerSlot> slot = std::make_shared<player::PlayerSlot>();
  std::shared_ptr<card::AppState> state = std::make_shared<card::AppState>();
  std::shared_ptr<base::RecordingSink> sink = std::make_shared<base::RecordingSink>();
  bridge::App app;
  bridge::Dispatcher d;
};

inline std::string header(const player::FrameResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

using player::DecoderCommand;
using Kind = player::DecoderCommand::Kind;

}  // namespace holvex::test
