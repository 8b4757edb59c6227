#pragma once
// The catalogue tests' application: built in this process on a data folder that outlives
// it, so a test can restart it on the same database. Cards are read from fixture Sony card
// folders by the real reader and put into the card state.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "base/json.hpp"
#include "card/app_state.hpp"
#include "card/clips.hpp"
#include "db/database.hpp"
#include "parser/sony_xdcam.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::catalogue_test {

// One clip of a fixture Sony card: C000<n>01.MXF with its M01.XML.
struct SonyClip {
  int number = 1;  // C0001, C0002, ...
  std::string timecode = "01:00:00:00";
  unsigned duration = 250;
  double fps = 25;  // the timecode's and the clip's rate
};

// Writes a Sony XDCAM card folder holding the clips.
inline void write_sony_card(const std::filesystem::path& root, const std::vector<SonyClip>& clips) {
  for (const auto& c : clips) {
    const std::string stem = fmt::format("C{:04}01", c.number);
    test::write_file(root / "XDROOT" / "Clip" / (stem + ".MXF"), "media");
    test::write_file(root / "XDROOT" / "Clip" / (stem + "M01.XML"),
                     fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                                 R"(<NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00">)"
                                 R"(<Duration value="{}"/><LtcChangeTable tcFps="{}">)"
                                 R"(<LtcChange frameCount="0" value="{}" status="increment"/></LtcChangeTable>)"
                                 R"(</NonRealTimeMeta>)",
                                 c.duration, c.fps, c.timecode));
  }
}

class CatalogueApp {
public:
  explicit CatalogueApp(const std::filesystem::path& data_dir) : data_dir_(data_dir) { start(); }
  ~CatalogueApp() { stop(); }

  void restart() {
    stop();
    start();
  }

  // {"ok": value} or {"err": text}.
  json call(const std::string& cmd, const json& args = json::object()) {
    const bridge::Reply r = reply(cmd, args);
    return json{{r.ok ? "ok" : "err", json::parse(r.json_text)}};
  }
  // A call as the page sends it: the message text, which readers of the text itself see.
  json call_message(const std::string& cmd, const std::string& args_text) {
    const std::string text = fmt::format(R"({{"id":1,"cmd":"{}","args":{}}})", cmd, args_text);
    const bridge::Reply r = reply(cmd, json::parse(text)["args"], text);
    return json{{r.ok ? "ok" : "err", json::parse(r.json_text)}};
  }
  // The reply's text as written (key order kept).
  std::string call_text(const std::string& cmd, const json& args = json::object()) {
    return reply(cmd, args).json_text;
  }
  json ok(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << " -> " << r.dump();
    return r.value("ok", json());
  }
  std::string err(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << " " << args.dump() << " -> " << r.dump();
    return r.contains("err") ? r["err"].get<std::string>() : std::string();
  }

  // Mounts the card folder as `card_id` and loads its clips as get_clips does, with the
  // Sony reader.
  std::vector<model::ClipInfo> mount_sony(const std::string& card_id, const std::filesystem::path& root,
                                          std::optional<std::string> camera_model = std::nullopt) {
    auto& app_state = *services().get<card::AppState>();
    {
      model::Card card;
      card.id = card_id;
      card.drive.name = card_id;
      card.drive.mount_point = root.string();
      card.format = model::CardFormat::of(model::CardFormat::Kind::SonyXdcamFam);
      auto state = app_state.lock();
      EXPECT_TRUE(state);
      (*state)->cards[card_id] = card;
    }
    auto clips = card::load_clips(*app_->runtime, app_->app->events(), app_state,
                                  *services().get<base::RuntimeCapabilities>(), card_id,
                                  [](const model::CardFormat&, const std::string& mount) {
                                    return parser::parse_sony_xdcam_card(mount);
                                  });
    EXPECT_TRUE(clips) << (clips ? "" : clips.error().message());
    if (!clips) return {};
    if (camera_model) {
      auto state = app_state.lock();
      (*state)->cards[card_id].camera_model = camera_model;
    }
    return *clips;
  }

  std::shared_ptr<db::Database> db() { return services().get<db::Database>(); }
  bridge::ServiceRegistry& services() { return app_->app->services(); }

private:
  void start() {
    app_ = app::build_application(app::detect_runtime_capabilities(), base::AppPaths::under(data_dir_));
    ASSERT_TRUE(app::run_startup_hook(*app_, [](const std::string& m) { ADD_FAILURE() << m; }));
  }
  void stop() {
    if (!app_) return;
    app_->bridge->stop();
    app_->runtime->shutdown();
    app_.reset();
  }
  bridge::Reply reply(const std::string& cmd, const json& args, std::string source = {}) {
    std::promise<bridge::Reply> done;
    auto fut = done.get_future();
    bridge::PendingCall call;
    call.name = cmd;
    call.body = args;
    call.source = std::move(source);
    call.reply = [&done](bridge::Reply r) { done.set_value(std::move(r)); };
    app_->bridge->invoke(std::move(call));
    return fut.get();
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<app::Application> app_;
};

}  // namespace holvex::catalogue_test
