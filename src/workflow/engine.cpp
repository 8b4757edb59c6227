#include "workflow/engine.hpp"

#include <thread>

#include "base/deadlines.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "workflow/cron.hpp"
#include "workflow/events.hpp"

namespace holvex::workflow {

namespace {

using Core = WorkflowEngine::Core;

auto engine_log() { return base::log::logger("holvex_lib::workflow::engine"); }
auto trigger_log() { return base::log::logger("holvex_lib::workflow::triggers"); }

template <class P>
void emit_event(Core& core, const base::Event<P>& event, const P& payload) {
  if (core.events) base::emit(*core.events, event, payload);
}

// The status words after which a job or a run changes no more.
bool is_final_status(std::string_view s) { return s == "completed" || s == "failed" || s == "cancelled"; }

// A write of a step's state, tried once more when it fails (a busy or briefly full disk):
// left unwritten, the row would read "running" until the next start settles it.
void save_step(Core& core, const StepExecution& se) {
  auto write = [&] { return core.services.db->with([&](db::Connection& c) { return save_step_execution(c, se); }); };
  auto saved = write();
  if (!saved) saved = write();
  if (!saved)
    engine_log()->error("Workflow execution {}: the step {} could not be recorded as {}: {}", se.execution_id, se.step_id,
                        se.status, saved.error().message());
}

// Settles the step from how its job ended.
void settle_from_job(const WorkflowStep& step, StepExecution& se, const JobState& job) {
  const std::string& job_id = *se.job_id;
  if (job.status == "completed") {
    auto judged = settle_completed_job(step, job.result_json);
    if (!judged) {
      se.status = "failed";
      se.error_message = judged.error().message();
      return;
    }
    se.status = "completed";
    se.result_json = *judged;
    return;
  }
  se.status = "failed";
  se.error_message = fmt::format("Job {} ended: {}", job_id, job.status);
  // The job's own reason is what the user needs to act on.
  if (job.status == "failed" && job.error_message && !job.error_message->empty()) *se.error_message += ": " + *job.error_message;
}

// Waits for the job of a job-backed step and settles the step execution from how the job
// really ended. A cancelled run reads the job first: a job that has ended keeps its end (and
// the step takes it); one still waiting or running is cancelled through the queue, and the
// step waits, within a bound, for the end that cancel brings.
void await_job(Core& core, ExecutionFlags& flags, const WorkflowStep& step, StepExecution& se) {
  const auto& db = core.services.db;
  const std::string job_id = *se.job_id;
  bool asked = false;
  std::optional<std::string> refused;
  std::chrono::steady_clock::time_point stop_by{};
  for (;;) {
    // Stopping with the program: the step stays as it is for the next start.
    if (core.stopping) return;
    while (flags.pause && !flags.cancel)
      if (core.nap(core.timing.pause_poll)) return;
    auto job = db->with([&](db::Connection& c) { return core.services.jobs.load(c, job_id); });
    if (!job) {
      se.status = "failed";
      se.error_message = job.error().message();
      return;
    }
    if (!*job) {
      se.status = "failed";
      se.error_message = AppError::Workflow("Job not found: {}", job_id).message();
      return;
    }
    if (is_final_status((*job)->status)) {
      settle_from_job(step, se, **job);
      return;
    }
    if (flags.cancel) {
      if (refused) {
        // The queue would not stop it: the run ends, the job goes on by itself.
        se.status = "failed";
        se.error_message = fmt::format("The run was cancelled; job {} goes on ({}): {}", job_id, (*job)->status, *refused);
        return;
      }
      if (!asked) {
        asked = true;
        stop_by = std::chrono::steady_clock::now() + core.timing.job_stop;
        auto cancelled = core.services.jobs.cancel ? core.services.jobs.cancel(job_id)
                                                   : Result<void>(fail(AppError::Internal("The job queue is not running")));
        // Refused because it ended meanwhile: the next read finds its end.
        if (!cancelled) refused = cancelled.error().message();
        continue;
      }
      if (std::chrono::steady_clock::now() >= stop_by) {
        se.status = "failed";
        se.error_message = fmt::format("The run was cancelled; job {} did not stop within {} and is {}", job_id,
                                       base::deadlines::deadline_text(core.timing.job_stop), (*job)->status);
        return;
      }
    }
    if (core.nap(core.timing.job_poll)) return;
  }
}

void settle_step(Core& core, ExecutionFlags& flags, const WorkflowStep& step, StepExecution& se) {
  auto outcome = execute_workflow_step(core.services, step, se.execution_id);
  if (!outcome) {
    se.status = "failed";
    se.error_message = outcome.error().message();
    return;
  }
  if (!outcome->job_id) {
    se.status = "completed";
    se.result_json = outcome->result_json;
    return;
  }
  se.job_id = outcome->job_id;
  if (!core.services.jobs.load) {
    se.status = "failed";
    se.error_message = AppError::Internal("The job queue is not running").message();
    return;
  }
  save_step(core, se);
  await_job(core, flags, step, se);
}

Result<void> complete_execution(Core& core, const std::string& id, const std::string& workflow_id,
                                std::string_view status, const std::optional<std::string>& error_message) {
  auto write = [&] {
    return core.services.db->with([&](db::Connection& c) -> Result<void> {
      HOLVEX_TRY(auto found, load_execution(c, id));
      if (!found) return {};
      found->status = std::string(status);
      found->completed_at = base::now_utc_rfc3339();
      if (error_message) found->error_message = error_message;
      return save_execution_status(c, *found);
    });
  };
  // Tried once more: left unwritten, the run reads "running" until the next start.
  auto saved = write();
  if (!saved) saved = write();
  if (!saved)
    engine_log()->error("Workflow execution {} could not be recorded as {}: {}", id, status, saved.error().message());
  // The end event goes out while the run is still registered, so whoever sees it inactive has had its event.
  if (saved) emit_event(core, events::kExecutionComplete, {id, std::string(status), workflow_id});
  {
    std::lock_guard lock(core.registry_mu);
    core.registry.erase(id);
  }
  return saved;
}

Result<void> run_workflow_execution(Core& core, const std::string& id, const std::string& workflow_id) {
  std::shared_ptr<ExecutionFlags> flags;
  {
    std::lock_guard lock(core.registry_mu);
    auto it = core.registry.find(id);
    if (it == core.registry.end()) return fail(AppError::Workflow("Flags not registered for execution: {}", id));
    flags = it->second;
  }
  emit_event(core, events::kExecutionStarted, {id, workflow_id});
  const auto& db = core.services.db;
  HOLVEX_TRY(auto steps, db->with([&](db::Connection& c) { return list_steps(c, workflow_id); }));

  std::size_t k = 0;
  bool failed = false;
  bool cut = false;  // a step the cancel ended before its work was done
  int jumps = 0;
  std::optional<std::string> run_error;
  while (k < steps.size()) {
    if (core.stopping) return {};
    if (flags->cancel) break;
    while (flags->pause && !flags->cancel)
      if (core.nap(core.timing.pause_poll)) return {};
    if (flags->cancel) break;
    const auto& step = steps[k];
    if (!step.enabled) {
      ++k;
      continue;
    }
    StepExecution se;
    se.id = base::uuid_v4();
    se.execution_id = id;
    se.step_id = step.id;
    se.status = "running";
    se.started_at = base::now_utc_rfc3339();
    HOLVEX_TRY_VOID(db->with([&](db::Connection& c) { return insert_step_execution(c, se); }));
    emit_event(core, events::kStepStarted, {id, step.id});

    settle_step(core, *flags, step, se);
    // The run stops with the program: its rows stay "running", and the next start fails them
    // as interrupted.
    if (core.stopping) return {};
    if (flags->cancel && se.status != "completed") cut = true;
    se.completed_at = base::now_utc_rfc3339();
    save_step(core, se);
    const bool completed = se.status == "completed";
    emit_event(core, events::kStepCompleted, {id, completed ? "completed" : "failed", step.id});
    if (completed) {
      ++k;
      continue;
    }
    const auto policy = parse_on_failure(step.on_failure);
    if (policy.kind == OnFailure::Kind::Skip) {
      se.status = "skipped";
      save_step(core, se);
      ++k;
      continue;
    }
    if (policy.kind == OnFailure::Kind::Goto) {
      std::optional<std::size_t> target;
      for (std::size_t i = 0; i < steps.size() && !target; ++i)
        if (steps[i].id == policy.target) target = i;
      if (target && jumps < kMaxJumpsPerRun) {
        ++jumps;
        k = *target;
        continue;
      }
      if (target) {
        run_error = fmt::format("Stopped after {} jumps to step '{}'", kMaxJumpsPerRun, steps[*target].name);
        engine_log()->error("Workflow execution {}: {}", id, *run_error);
      }
    }
    failed = true;
    break;
  }
  // A run whose every step ran to its end is completed, also when a cancel came while its
  // last step's work was ending: nothing was left to cancel.
  const bool done = !failed && !cut && k >= steps.size();
  const std::string_view final_status = done ? "completed" : flags->cancel ? "cancelled" : "failed";
  return complete_execution(core, id, workflow_id, final_status, flags->cancel && !done ? std::nullopt : run_error);
}

std::shared_ptr<ExecutionFlags> registered(Core& core, std::string_view id) {
  std::lock_guard lock(core.registry_mu);
  auto it = core.registry.find(id);
  return it == core.registry.end() ? nullptr : it->second;
}

// The run's end and a pause or resume may meet: the check and the change are made under the
// database lock, so a final status stored by the run is never replaced, and the pause or
// resume that came too late says so and announces nothing.
Result<void> set_paused(Core& core, std::string_view id, bool paused) {
  const auto not_active = [&] { return fail(AppError::Workflow("No active execution found: {}", id)); };
  if (!registered(core, id)) return not_active();
  HOLVEX_TRY_VOID(core.services.db->with([&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY(auto found, load_execution(c, id));
    if (!found || is_final_status(found->status)) return not_active();
    auto flags = registered(core, id);
    if (!flags) return not_active();
    flags->pause = paused;
    found->status = paused ? "paused" : "running";
    return save_execution_status(c, *found);
  }));
  emit_event(core, paused ? events::kExecutionPaused : events::kExecutionResumed, events::ExecutionRef{std::string(id)});
  return {};
}

}  // namespace

OnFailure parse_on_failure(std::string_view text) {
  if (text == "skip") return {OnFailure::Kind::Skip, {}};
  if (text.starts_with("goto:")) return {OnFailure::Kind::Goto, std::string(text.substr(5))};
  return {};
}

WorkflowEngine::WorkflowEngine(std::shared_ptr<base::EventSink> events, StepServices services, EngineTiming timing)
    : core_(std::make_shared<Core>()) {
  core_->events = std::move(events);
  core_->services = std::move(services);
  core_->timing = timing;
}

Result<WorkflowExecution> WorkflowEngine::start_workflow_execution(std::string_view workflow_id,
                                                                   std::string_view trigger_type,
                                                                   const std::optional<std::string>& trigger_context) {
  WorkflowExecution e;
  e.id = base::uuid_v4();
  e.workflow_id = std::string(workflow_id);
  e.status = "running";
  e.trigger_type = std::string(trigger_type);
  e.trigger_context = trigger_context;
  e.started_at = base::now_utc_rfc3339();
  HOLVEX_TRY_VOID(core_->services.db->with([&](db::Connection& c) { return insert_execution(c, e); }));
  {
    std::lock_guard lock(core_->registry_mu);
    core_->registry[e.id] = std::make_shared<ExecutionFlags>();
  }
  const bool started = start_thread([core = core_, id = e.id, wf = e.workflow_id] {
    if (auto r = run_workflow_execution(*core, id, wf); !r) {
      engine_log()->error("Workflow execution {} failed: {}", id, r.error().message());
      // A run that stopped on an error must not stay "running" and registered; a failure to
      // write that is logged by complete_execution, and the next start settles the row.
      if (registered(*core, id) && !core->stopping) (void)complete_execution(*core, id, wf, "failed", r.error().message());
    }
  });
  if (!started) {
    // No thread: the run cannot go on, so it must not stay "running" (a failed write is
    // logged there; the caller gets the error below).
    (void)complete_execution(*core_, e.id, e.workflow_id, "failed", "Could not start: no thread for the run");
    return fail(AppError::Workflow("Could not start a thread for execution {}", e.id));
  }
  return e;
}

bool WorkflowEngine::Core::nap(std::chrono::milliseconds d) {
  std::unique_lock lock(wait_mu);
  return wait_cv.wait_for(lock, d, [this] { return stopping.load(); });
}

bool WorkflowEngine::wait_or_stop(std::chrono::milliseconds d) { return core_->nap(d); }

bool WorkflowEngine::start_thread(std::function<void()> body) {
  std::lock_guard lock(threads_mu_);
  if (core_->stopping) return false;
  // Threads that have ended are joined here, so the list holds only live ones.
  std::erase_if(threads_, [](Thread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard wait(core_->wait_mu);
    ++core_->threads_alive;
  }
  auto end = [core = core_, done] {
    {
      std::lock_guard wait(core->wait_mu);
      --core->threads_alive;
    }
    done->store(true);
    core->wait_cv.notify_all();
  };
  try {
    threads_.push_back(Thread{std::thread([body = std::move(body), end] {
                                body();
                                end();
                              }),
                              done});
  } catch (const std::system_error& err) {
    engine_log()->error("Could not start a workflow thread: {}", err.what());
    end();
    return false;
  }
  return true;
}

bool WorkflowEngine::stop_within(std::chrono::milliseconds bound) {
  {
    // Under both locks: after this no thread starts, and every wait sees the stop.
    std::lock_guard threads(threads_mu_);
    std::lock_guard lock(core_->wait_mu);
    core_->stopping.store(true);
  }
  core_->wait_cv.notify_all();
  bool ended = false;
  {
    std::unique_lock lock(core_->wait_mu);
    ended = core_->wait_cv.wait_for(lock, bound, [this] { return core_->threads_alive == 0; });
  }
  // Taken out under the lock and joined without it: a thread that is starting a run (the
  // schedule checker) needs the lock to be refused.
  std::vector<Thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (ended) t.thread.join();
    else t.thread.detach();  // each holds the core; they end with the process
  }
  return ended;
}

WorkflowEngine::~WorkflowEngine() { (void)stop_within(std::chrono::seconds(5)); }

Result<void> WorkflowEngine::pause_execution(std::string_view id) { return set_paused(*core_, id, true); }
Result<void> WorkflowEngine::resume_execution(std::string_view id) { return set_paused(*core_, id, false); }

Result<void> WorkflowEngine::cancel_execution(std::string_view id) {
  auto flags = registered(*core_, id);
  if (!flags) return fail(AppError::Workflow("No active execution found: {}", id));
  flags->cancel = true;
  flags->pause = false;
  return {};
}

bool WorkflowEngine::is_active(std::string_view id) const { return registered(*core_, id) != nullptr; }

std::size_t WorkflowEngine::active_count() const {
  std::lock_guard lock(core_->registry_mu);
  return core_->registry.size();
}

Result<int> fail_interrupted_executions(db::Database& db) {
  const auto now = base::now_utc_rfc3339();
  return db.with([&](db::Connection& c) -> Result<int> {
    HOLVEX_TRY_VOID(c.execute(
        "UPDATE step_executions SET status = 'failed', completed_at = ?1, error_message = ?2 "
        "WHERE status = 'running' AND execution_id IN "
        "(SELECT id FROM workflow_executions WHERE status IN ('running', 'paused'))",
        {now, kInterruptedMessage}));
    // A step whose end could not be written while its run went on to its own end: no run of
    // this process can still hold it.
    HOLVEX_TRY_VOID(c.execute("UPDATE step_executions SET status = 'failed', completed_at = ?1, error_message = ?2 "
                              "WHERE status = 'running'",
                              {now, kStepEndNotRecordedMessage}));
    return c.execute(
        "UPDATE workflow_executions SET status = 'failed', completed_at = ?1, error_message = ?2 "
        "WHERE status IN ('running', 'paused')",
        {now, kInterruptedMessage});
  });
}

std::shared_ptr<WorkflowEngine> new_workflow_engine(std::shared_ptr<base::EventSink> events, StepServices services) {
  if (services.db) {
    auto failed = fail_interrupted_executions(*services.db);
    if (!failed) engine_log()->error("Failed to settle interrupted workflow runs: {}", failed.error().message());
    else if (*failed > 0) engine_log()->warn("{} workflow runs were interrupted when Holvex closed", *failed);
  }
  return std::make_shared<WorkflowEngine>(std::move(events), std::move(services));
}

void run_auto_trigger_workflows(WorkflowEngine& engine, std::string_view card_id) {
  auto found = engine.database()->with([](db::Connection& c) { return list_auto_trigger_workflows(c); });
  if (!found) {
    trigger_log()->error("Failed to query auto-trigger workflows: {}", found.error().message());
    return;
  }
  if (found->empty()) return;
  trigger_log()->info("Auto-trigger: found {} active workflows for card {}", found->size(), card_id);
  const auto context = to_json_text(json{{"card_id", card_id}});
  for (const auto& w : *found) {
    auto started = engine.start_workflow_execution(w.id, kTriggerAuto, context);
    if (started) trigger_log()->info("Auto-triggered workflow '{}' -> execution {}", w.name, started->id);
    else trigger_log()->error("Failed to auto-trigger workflow '{}': {}", w.name, started.error().message());
  }
}

void check_schedule_cycle(WorkflowEngine& engine, std::chrono::system_clock::time_point prev,
                          std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto found = engine.database()->with([](db::Connection& c) { return list_scheduled_workflows(c); });
  if (!found) {
    trigger_log()->error("Schedule checker: failed to query scheduled workflows: {}", found.error().message());
    return;
  }
  const auto prev_s = floor<seconds>(prev);
  for (const auto& w : *found) {
    const auto& expr = *w.cron_schedule;
    auto schedule = CronSchedule::parse(expr);
    if (!schedule) {
      trigger_log()->error("Schedule checker: invalid cron expression '{}' for workflow '{}': {}", expr, w.name,
                           schedule.error().detail());
      continue;
    }
    const auto next = schedule->next_after(prev_s);
    if (!next || *next > now) continue;
    trigger_log()->info("Cron schedule fired for workflow '{}' (cron: {})", w.name, expr);
    const auto context = to_json_text(json{{"cron_expression", expr}});
    std::lock_guard lock(engine.mutex());
    auto started = engine.start_workflow_execution(w.id, kTriggerCron, context);
    if (started) {
      trigger_log()->info("Cron-triggered workflow '{}' -> execution {}", w.name, started->id);
      if (const auto& sink = engine.events()) base::emit(*sink, events::kCronTriggered, {started->id, w.id, w.name});
    } else {
      trigger_log()->error("Failed to cron-trigger workflow '{}': {}", w.name, started.error().message());
    }
  }
}

void start_schedule_checker(std::shared_ptr<WorkflowEngine> engine) {
  // The thread holds the engine by plain reference: the engine joins it when it stops.
  WorkflowEngine* e = engine.get();
  const bool started = engine->start_thread([e] {
    auto prev = std::chrono::system_clock::now();
    trigger_log()->info("Workflow schedule checker started");
    while (!e->wait_or_stop(std::chrono::seconds(60))) {
      const auto now = std::chrono::system_clock::now();
      check_schedule_cycle(*e, prev, now);
      prev = now;
    }
    trigger_log()->info("Workflow schedule checker stopped");
  });
  if (!started) trigger_log()->error("Workflow schedule checker could not start");
}

}  // namespace holvex::workflow
