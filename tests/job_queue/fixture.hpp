#pragma once
// Shared pieces of the job-queue tests: an event sink that can be waited on, a database in a
// temporary folder with an App around it, and direct row writes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/events.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "bridge/app.hpp"
#include "card/app_state.hpp"
#include "db/database.hpp"
#include "job_queue/db.hpp"
#include "job_queue/records.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace holvex::job_queue::testing {

class WaitingSink : public base::EventSink {
public:
  struct Event {
    std::string name;
    json payload;
  };
  void emit(std::string_view name, const std::string& payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), json::parse(payload_json)});
    cv_.notify_all();
  }
  // The first event of that name whose payload passes `pred`, waiting up to `timeout`.
  std::optional<json> wait(const std::string& name, std::function<bool(const json&)> pred = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e.name == name && (!pred || pred(e.payload))) {
          found = e.payload;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<json> wait_for_job(const std::string& name, const std::string& job_id) {
    return wait(name, [&](const json& p) { return p.is_object() && p.value("job_id", "") == job_id; });
  }
  // Waits until `n` events of that name carry the job's id.
  bool wait_count(const std::string& name, const std::string& job_id, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::size_t seen = 0;
      for (const auto& e : events_)
        if (e.name == name && e.payload.is_object() && e.payload.value("job_id", "") == job_id) ++seen;
      return seen >= n;
    });
  }
  std::vector<Event> named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A migrated database and an App whose events land in `sink`.
struct QueueEnv {
  QueueEnv()
      : app(base::AppPaths::under(dir.path()), std::make_shared<base::Runtime>(1, 1)),
        sink(std::make_shared<WaitingSink>()) {
    auto opened = db::Database::open(dir.path() / "holvex.db");
    if (!opened) ADD_FAILURE() << opened.error().message();
    else db = *opened;
    app.events().attach(sink);
  }
  ~QueueEnv() { app.runtime().shutdown(); }
  // The cards as registered now (null before a test registers them).
  card::AppState* app_state() { return app.services().get<card::AppState>().get(); }

  test::TempDir dir;
  bridge::App app;
  std::shared_ptr<WaitingSink> sink;
  std::shared_ptr<db::Database> db;
};

// Polls `done` until it holds (events go out before the portal rows that follow them).
using test::eventually;

// A queued job row with the given fields; the rest as a fresh submission has them.
inline Job make_job(std::string id, std::string type = "proxy", std::string payload = "{}") {
  Job j;
  j.id = std::move(id);
  j.job_type = std::move(type);
  j.status = "queued";
  j.payload_json = std::move(payload);
  j.created_at = base::now_rfc3339();
  return j;
}

inline void insert(db::Database& db, const Job& j) {
  auto r = db.with([&](db::Connection& c) { return insert_job(c, j); });
  ASSERT_TRUE(r) << r.error().message();
}

inline Job load(db::Database& db, const std::string& id) {
  auto r = db.with([&](db::Connection& c) { return load_job(c, id); });
  EXPECT_TRUE(r && *r) << (r ? "no such job" : r.error().message());
  return r && *r ? **r : Job{};
}

}  // namespace holvex::job_queue::testing
