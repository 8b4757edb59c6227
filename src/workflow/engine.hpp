#pragma once
// The execution engine: every start of a workflow becomes one `workflow_executions` row and
// one thread of its own that walks the enabled steps in order, waits for the jobs of
// job-backed steps, obeys pause and cancel, applies each failed step's policy and stores the
// outcome. Callers of start, pause, resume and cancel hold mutex() for the whole call; run
// threads never take it. Lock order: engine, then the registry, then the Database.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/events.hpp"
#include "workflow/db.hpp"
#include "workflow/steps.hpp"

namespace holvex::workflow {

inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerAuto = "auto_trigger";
inline constexpr std::string_view kTriggerCron = "cron";
inline constexpr std::string_view kTriggerBucketWatch = "bucket_watch";

inline constexpr std::string_view kInterruptedMessage = "Interrupted because Holvex closed";
// A step left "running" in a run that ended: its own end was never written.
inline constexpr std::string_view kStepEndNotRecordedMessage = "Interrupted: the step's end could not be recorded";
// A run that jumps more often than this fails: a step that jumps to itself would spin.
inline constexpr int kMaxJumpsPerRun = 100;

struct OnFailure {
  enum class Kind { Stop, Skip, Goto } kind = Kind::Stop;
  std::string target;  // Goto only
};
// Exactly "skip"; "goto:" and the target; anything else stops.
OnFailure parse_on_failure(std::string_view text);

struct ExecutionFlags {
  std::atomic<bool> cancel{false};
  std::atomic<bool> pause{false};
};

// How long the run threads sleep; tests shorten them.
struct EngineTiming {
  std::chrono::milliseconds pause_poll{250};
  std::chrono::milliseconds job_poll{500};
  // How long a cancelled run waits for the job it cancelled to stop.
  std::chrono::milliseconds job_stop{30000};
};

class WorkflowEngine {
public:
  static constexpr const char* service_name = "WorkflowEngine";

  WorkflowEngine(std::shared_ptr<base::EventSink> events, StepServices services, EngineTiming timing = {});
  ~WorkflowEngine();  // stops as the exit does
  WorkflowEngine(const WorkflowEngine&) = delete;
  WorkflowEngine& operator=(const WorkflowEngine&) = delete;

  std::mutex& mutex() { return mu_; }
  const std::shared_ptr<db::Database>& database() const { return core_->services.db; }
  const std::shared_ptr<base::EventSink>& events() const { return core_->events; }

  // Inserts the run as "running", registers its flags and starts its thread. Does not check
  // the workflow. The caller holds mutex().
  Result<WorkflowExecution> start_workflow_execution(std::string_view workflow_id, std::string_view trigger_type,
                                                     const std::optional<std::string>& trigger_context);
  Result<void> pause_execution(std::string_view execution_id);
  Result<void> resume_execution(std::string_view execution_id);
  Result<void> cancel_execution(std::string_view execution_id);

  // Whether a run is registered (started and not yet finished).
  bool is_active(std::string_view execution_id) const;
  std::size_t active_count() const;

  // Runs `body` on a thread of the engine's, joined by stop_within. False when no thread
  // could be started.
  bool start_thread(std::function<void()> body);
  // Waits `d` or until the engine stops; true when it stops.
  bool wait_or_stop(std::chrono::milliseconds d);
  bool stopping() const { return core_->stopping.load(); }
  // The exit's stop: every wait ends, runs stop where they are and leave their rows
  // "running" for the next start, which fails them as interrupted. The threads are joined
  // when they all end within `bound`; otherwise they are left to the process's end, and
  // false is answered.
  bool stop_within(std::chrono::milliseconds bound);

  struct Core {
    std::shared_ptr<base::EventSink> events;
    StepServices services;
    EngineTiming timing;
    mutable std::mutex registry_mu;
    std::map<std::string, std::shared_ptr<ExecutionFlags>, std::less<>> registry;

    std::atomic<bool> stopping{false};
    std::mutex wait_mu;
    std::condition_variable wait_cv;
    std::size_t threads_alive = 0;  // guarded by wait_mu
    // Sleeps `d` unless the engine stops first; answers whether it stops.
    bool nap(std::chrono::milliseconds d);
  };

private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::shared_ptr<Core> core_;
  std::mutex threads_mu_;
  std::vector<Thread> threads_;
};

// Fails the runs (and their running steps) that an earlier process left "running" or
// "paused": nothing can resume them. Answers how many runs were failed.
Result<int> fail_interrupted_executions(db::Database& db);

// The engine of the running program: interrupted runs failed first, then an empty registry.
std::shared_ptr<WorkflowEngine> new_workflow_engine(std::shared_ptr<base::EventSink> events, StepServices services);

// Starts every active workflow with the automatic trigger for an identified card. The caller
// holds the engine's lock; failures are logged.
void run_auto_trigger_workflows(WorkflowEngine& engine, std::string_view card_id);

// One cycle of the schedule checker: every active scheduled workflow with an occurrence in
// (prev, now] starts once. Takes the engine's lock per start.
void check_schedule_cycle(WorkflowEngine& engine, std::chrono::system_clock::time_point prev,
                          std::chrono::system_clock::time_point now);

// Starts the engine's thread that runs a cycle every 60 seconds until the engine stops.
void start_schedule_checker(std::shared_ptr<WorkflowEngine> engine);

}  // namespace holvex::workflow
