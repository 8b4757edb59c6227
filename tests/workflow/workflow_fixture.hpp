#pragma once
// A private App with the real database, field key, workflow engine (short polls) and the
// product's command bodies, for the workflow tests. Jobs that steps queue stay in the real
// `jobs` table; no worker runs them, so a test ends them by writing their status.
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/workflow_startup.hpp"
#include "base/events.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "job_queue/queue.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "workflow/engine.hpp"

namespace holvex::workflow::testing {

class WorkflowApp {
public:
  // With `kinds`, a real job queue of one worker runs the jobs steps queue, with those kinds,
  // and the run's cancel goes through it.
  explicit WorkflowApp(std::function<void(job_queue::JobKindRegistry&)> kinds = {})
      : runtime_(std::make_shared<base::Runtime>(2, 2)),
        app_(base::AppPaths::under(dir_.path().string()), runtime_),
        d_(app_) {
    auto opened = db::Database::open(dir_.path() / "holvex.db");
    EXPECT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    key_.fill(7);
    app_.services().manage(db_);
    app_.services().manage(std::make_shared<crypto::SecretStore>(crypto::SecretStore{key_}));
    if (kinds) {
      auto queue = job_queue::JobQueue::start(job_queue::QueueDeps{*events_, {}, {}}, db_, 1, kinds);
      EXPECT_TRUE(queue) << queue.error().message();
      if (queue) queue_ = *queue;
    }
    engine_ = std::make_shared<WorkflowEngine>(events_, services(), EngineTiming{std::chrono::milliseconds(5),
                                                                                 std::chrono::milliseconds(10),
                                                                                 std::chrono::seconds(30)});
    app_.services().manage(engine_);
    commands::register_all_commands(d_);
  }

  // Runs still going (a test that ends while a job is awaited) are cancelled and waited for.
  ~WorkflowApp() {
    {
      std::lock_guard lock(engine_->mutex());
      auto rows = db_->query("SELECT id FROM workflow_executions WHERE status IN ('running', 'paused')");
      if (rows)
        for (const auto& r : *rows) (void)engine_->cancel_execution(*r.text(0));
    }
    EXPECT_TRUE(test::eventually([&] { return engine_->active_count() == 0; }));
    if (queue_) EXPECT_TRUE(queue_->stop_within(std::chrono::seconds(30)));
  }

  StepServices services() const {
    StepServices s;
    s.db = db_;
    s.key = key_;
    s.jobs = app::workflow_job_port();
    if (queue_) {
      s.jobs.cancel = [queue = queue_](std::string_view id) -> Result<void> {
        std::lock_guard lock(queue->mutex());
        return queue->cancel_job(id);
      };
      return s;
    }
    // Without a queue, a job no worker runs: the row of one that has not ended ends cancelled.
    s.jobs.cancel = [db = db_](std::string_view id) -> Result<void> {
      HOLVEX_TRY(const int n, db->execute("UPDATE jobs SET status = 'cancelled' WHERE id = ?1 AND status IN "
                                          "('queued', 'paused', 'running')",
                                          {std::string(id)}));
      if (n == 0) return fail(AppError::JobQueue("Job {} has already ended", id));
      return {};
    };
    return s;
  }

  // The answer of a command, or its error text as a JSON string.
  json call(const std::string& name, const json& args = json::object()) {
    std::promise<bridge::Reply> p;
    auto f = p.get_future();
    bridge::PendingCall c{name, args, [&p](bridge::Reply r) { p.set_value(std::move(r)); }};
    EXPECT_TRUE(d_.dispatch(c)) << name;
    auto reply = f.get();
    auto value = json::parse(reply.json_text);
    if (!reply.ok) last_error_ = value.get<std::string>();
    return value;
  }

  // The reply's own text (records keep their key order there).
  std::string call_text(const std::string& name, const json& args = json::object()) {
    std::promise<bridge::Reply> p;
    auto f = p.get_future();
    bridge::PendingCall c{name, args, [&p](bridge::Reply r) { p.set_value(std::move(r)); }};
    EXPECT_TRUE(d_.dispatch(c)) << name;
    return f.get().json_text;
  }
  // The error text of a command that must fail.
  std::string error_of(const std::string& name, const json& args = json::object()) {
    last_error_.clear();
    (void)call(name, args);
    EXPECT_FALSE(last_error_.empty()) << name << " did not fail";
    return last_error_;
  }

  std::string create(const std::string& name) { return call("create_workflow", {{"name", name}})["id"]; }
  std::string add_step(const std::string& workflow, const std::string& type, const std::string& name,
                       const std::string& config = "{}") {
    return call("add_workflow_step",
                {{"workflowId", workflow}, {"stepType", type}, {"name", name}, {"configJson", config}})["id"];
  }
  void set_step(const std::string& step, const json& changes) {
    json args = changes;
    args["stepId"] = step;
    (void)call("update_workflow_step", args);
  }

  // Starts a run by hand and waits for its end; answers the stored run.
  json run(const std::string& workflow) {
    const std::string id = call("start_workflow", {{"workflowId", workflow}})["id"];
    EXPECT_TRUE(test::eventually([&] { return !engine_->is_active(id); })) << "run " << id << " did not end";
    return call("get_workflow_execution", {{"executionId", id}});
  }
  json steps_of_run(const std::string& execution) {
    return call("get_step_executions", {{"executionId", execution}});
  }

  // The id of the newest job a step queued, once there is one.
  std::string wait_for_job(std::size_t count = 1) {
    std::string id;
    EXPECT_TRUE(test::eventually([&] {
      auto rows = db_->query("SELECT id FROM jobs ORDER BY created_at DESC, rowid DESC");
      if (!rows || rows->size() < count) return false;
      id = *rows->front().text(0);
      return true;
    }));
    return id;
  }
  void end_job(const std::string& id, const std::string& status, const std::string& error = "",
               const std::string& result = "") {
    ASSERT_TRUE(db_->execute("UPDATE jobs SET status = ?1, error_message = NULLIF(?2, ''), "
                             "result_json = NULLIF(?3, '') WHERE id = ?4",
                             {status, error, result, id}));
  }

  db::Database& db() { return *db_; }
  const std::shared_ptr<db::Database>& db_ptr() const { return db_; }
  WorkflowEngine& engine() { return *engine_; }
  job_queue::JobQueue* queue() { return queue_.get(); }
  bridge::App& app() { return app_; }
  base::RecordingSink& events() { return *events_; }
  const crypto::FieldKey& key() const { return key_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

private:
  test::TempDir dir_;
  std::shared_ptr<base::Runtime> runtime_;
  bridge::App app_;
  bridge::Dispatcher d_;
  std::shared_ptr<db::Database> db_;
  crypto::FieldKey key_{};
  std::shared_ptr<base::RecordingSink> events_ = std::make_shared<base::RecordingSink>();
  std::shared_ptr<job_queue::JobQueue> queue_;
  std::shared_ptr<WorkflowEngine> engine_;
  std::string last_error_;
};

}  // namespace holvex::workflow::testing
