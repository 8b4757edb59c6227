// Runs of whole workflows on the engine's threads: job waits, failure policies, the bound on
// jumps, pause, resume and cancel, runs left open by an earlier process, and the starts by a
// card, a clock and the schedule command.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "job_queue/db.hpp"
#include "support/log_capture.hpp"
#include "workflow/engine.hpp"
#include "workflow/workflow_fixture.hpp"

namespace holvex::workflow {
namespace {

using namespace std::chrono;
using testing::WorkflowApp;

// Keeps the order in which the sink recorded the events, so whole sequences can be compared and an
// extra event shows.
std::vector<std::string> event_names(const base::RecordingSink& events) {
  std::vector<std::string> out;
  for (const auto& e : events.events()) out.push_back(e.name);
  return out;
}

TEST(WorkflowEngineTest, RunsTheEnabledStepsInOrder) {
  WorkflowApp w;
  // A workflow without steps is a valid run: it completes at once, and the list below shows that
  // it sends its start and its end with nothing in between.
  const std::string empty = w.create("Empty");
  const json run = w.run(empty);
  EXPECT_EQ(run["status"], "completed");
  EXPECT_TRUE(run["completed_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(run["trigger_type"], "manual");
  EXPECT_EQ(event_names(w.events()),
            (std::vector<std::string>{"workflow-execution-started", "workflow-execution-complete"}));

  const std::string id = w.create("Checks");
  const std::string a = w.add_step(id, "ingest", "Ingest");
  const std::string off = w.add_step(id, "proxy", "Off");
  // The condition comes from the config alone: actual 25 is greater than value 24, so
  // condition_met below must be true.
  const std::string c = w.add_step(id, "conditional", "Check", R"({"operator":"gt","actual":"25","value":"24"})");
  w.set_step(off, {{"enabled", false}});
  // Drops the events of the empty run and of the set-up, so the counts below belong to this run.
  w.events().clear();
  const json done = w.run(id);
  EXPECT_EQ(done["status"], "completed");
  const json steps = w.steps_of_run(done["id"]);
  // Two rows for three steps: a disabled step is passed over without leaving a row, not recorded
  // as skipped.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["step_id"], a);
  EXPECT_EQ(steps[1]["step_id"], c);
  // result_json is a string that itself holds JSON, hence the second parse.
  EXPECT_EQ(json::parse(steps[1]["result_json"].get<std::string>())["condition_met"], true);
  const auto completed = w.events().named("workflow-step-completed");
  ASSERT_EQ(completed.size(), 2u);
  // Payloads are compared as text. The json object sorts its keys, so the expected dump has
  // execution_id, status, step_id in that order however the list here is written.
  EXPECT_EQ(completed[0].payload, json({{"execution_id", done["id"]}, {"status", "completed"}, {"step_id", a}}).dump());
  EXPECT_EQ(w.events().named("workflow-execution-complete").back().payload,
            json({{"execution_id", done["id"]}, {"status", "completed"}, {"workflow_id", id}}).dump());
}

TEST(WorkflowEngineTest, FailedJobsAndThePolicies) {
  // What a step's policy makes of a failed job: the status the run and the step end with, and
  // whether the step after it still ran.
  struct Case {
    std::string on_failure;
    std::string run_status;
    std::string step_status;
    bool next_ran;
  };
  // "skip" is matched to the letter, so "Skip" counts as no known policy. An unknown policy and a
  // jump to a step that does not exist both act like "stop" and leave the run failed, so a typing
  // error does not let a run carry on past a failure.
  const Case cases[] = {
      {"stop", "failed", "failed", false},  {"skip", "completed", "skipped", true},
      {"Skip", "failed", "failed", false},  {"goto:nope", "failed", "failed", false},
      {"goto:", "failed", "failed", false}, {"", "failed", "failed", false},
  };
  for (const auto& c : cases) {
    WorkflowApp w;
    const std::string id = w.create("W");
    const std::string proxy = w.add_step(id, "proxy", "Proxy");
    w.add_step(id, "ingest", "After");
    w.set_step(proxy, {{"onFailure", c.on_failure}});
    const std::string exec = w.call("start_workflow", {{"workflowId", id}})["id"];
    // The run's thread is now waiting on this job. The test ends it by hand, so the outcome is the
    // one the case needs.
    const std::string job = w.wait_for_job();
    w.end_job(job, "failed", "Processing error: ffmpeg exited with code 1");
    // The run goes on in a thread of the engine after its job ends, so its rows are final only
    // once it is no longer active.
    ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(exec); })) << c.on_failure;
    const json run = w.call("get_workflow_execution", {{"executionId", exec}});
    EXPECT_EQ(run["status"], c.run_status) << c.on_failure;
    // A run that fails through a step has no message of its own; the reason is stored with the
    // step.
    EXPECT_TRUE(run["error_message"].is_null()) << c.on_failure;
    const json steps = w.steps_of_run(exec);
    // One row when the run stopped at the proxy step, two when it went on to "After".
    ASSERT_EQ(steps.size(), c.next_ran ? 2u : 1u) << c.on_failure;
    EXPECT_EQ(steps[0]["status"], c.step_status);
    EXPECT_EQ(steps[0]["job_id"], job);
    // The text is built from the job's id, its final status and its own error, so the cause can be
    // read without opening the job.
    EXPECT_EQ(steps[0]["error_message"], "Job " + job + " ended: failed: Processing error: ffmpeg exited with code 1");
    // The event says "failed" under "skip" too, although the row then says "skipped": listeners
    // hear how the work ended, while the row shows what the policy made of it.
    EXPECT_EQ(w.events().named("workflow-step-completed")[0].payload,
              json({{"execution_id", exec}, {"status", "failed"}, {"step_id", proxy}}).dump());
  }
}

// A verification or QC job that completed with damage found or a failing verdict fails its
// step (and a "stop" ends the run there); the job keeps "completed" with its result.
TEST(WorkflowEngineTest, AJobThatCompletedWithBadNewsFailsItsStep) {
  // Both results come from jobs that ended normally; the bad news is only in their content, in
  // "passed" and the summary.
  const std::string damaged =
      R"({"mismatches":1,"missing":1,"passed":false,"summary":"Verification failed: 1 mismatched, 1 missing, 0 unreadable of 2 listed files"})";
  const std::string intact = R"({"mismatches":0,"missing":0,"passed":true,"summary":"All 2 listed files verified"})";
  // Builds a QC job's result with one check for each severity given. The verdict is passed in
  // separately, so a case can pair it with whatever checks it likes, or with none.
  const auto qc = [](const std::string& verdict, const std::vector<std::string>& severities) {
    json checks = json::array();
    for (const auto& s : severities) checks.push_back({{"check_id", "c"}, {"severity", s}});
    return json{{"clip_id", "clip-1"}, {"overall_status", verdict}, {"results", checks}}.dump();
  };
  const std::string qc_step = R"({"file_path":"/dest/A001/A001C002_240101_R1AB.mov","profile_id":"strict"})";
  // One completed job, and how its step must read the result under the given config.
  struct Case {
    std::string type, config, job_result;
    std::string step_status;  // and the run's, with "stop"
    std::string error;         // the step's, when it failed
    std::string result_status;  // the step's result, when it completed
  };
  // The empty config and fail_on_mismatch true fail alike on damage, so failing is the default and
  // a workflow must ask to go on. With false the same damage completes the step as "warn". For QC
  // the message counts "fail" checks only: of the seven severities two are "fail", and the "warn"
  // among them is left out, which gives "2 of 7". The clip is named by its file name without
  // folder and extension.
  const Case cases[] = {
      {"mhl_verify", R"({"algorithms":["xxhash128"],"fail_on_mismatch":true})", damaged, "failed",
       "Workflow error: Verification failed: 1 mismatched, 1 missing, 0 unreadable of 2 listed files", ""},
      {"mhl_verify", "{}", damaged, "failed",
       "Workflow error: Verification failed: 1 mismatched, 1 missing, 0 unreadable of 2 listed files", ""},
      {"mhl_verify", R"({"fail_on_mismatch":false})", damaged, "completed", "", "warn"},
      {"mhl_verify", R"({"fail_on_mismatch":true})", intact, "completed", "", "success"},
      {"mhl_verify", "{}", "", "failed", "Workflow error: Step 'S': its job completed without a result that can be read", ""},
      {"qc_check", qc_step, qc("fail", {"pass", "fail", "warn", "fail", "pass", "pass", "pass"}), "failed",
       "Workflow error: QC failed: 2 of 7 checks failed on A001C002_240101_R1AB", ""},
      {"qc_check", qc_step, qc("warn", {"pass", "warn"}), "completed", "", "warn"},
      {"qc_check", qc_step, qc("pass", {"pass", "pass"}), "completed", "", "success"},
      // A profile with every check off checks nothing: not a pass.
      {"qc_check", qc_step, qc("pass", {}), "failed",
       "Workflow error: QC ran no checks on A001C002_240101_R1AB: every check of its profile is turned off", ""},
      {"qc_check", qc_step, R"({"results":[]})", "failed", "Workflow error: Step 'S': its QC job completed without a verdict", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.type + " " + c.config + " " + c.job_result;
    WorkflowApp w;
    const std::string id = w.create("W");
    w.add_step(id, c.type, "S", c.config);
    w.add_step(id, "ingest", "After");
    const std::string exec = w.call("start_workflow", {{"workflowId", id}})["id"];
    const std::string job = w.wait_for_job();
    // The job itself ends well in all cases, so a failed step can only come from how its result
    // was read.
    w.end_job(job, "completed", "", c.job_result);
    ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(exec); })) << what;
    // The steps here keep the "stop" policy they are created with, so the run ends with the same
    // status as its first step, and "After" runs just when that step completed.
    const bool ok = c.step_status == "completed";
    EXPECT_EQ(w.call("get_workflow_execution", {{"executionId", exec}})["status"], c.step_status) << what;
    const json steps = w.steps_of_run(exec);
    ASSERT_EQ(steps.size(), ok ? 2u : 1u) << what << ": a failed step with \"stop\" ends the run";
    EXPECT_EQ(steps[0]["status"], c.step_status) << what;
    if (ok) {
      // "warn" is still a completed step: the damage stays visible in the result while the run
      // goes on.
      EXPECT_EQ(json::parse(steps[0]["result_json"].get<std::string>())["status"], c.result_status) << what;
    } else {
      EXPECT_EQ(steps[0]["error_message"], c.error) << what;
    }
    // The failure belongs to the step alone. The job did its work and must not be rewritten to
    // match.
    EXPECT_EQ(*w.db().query_one("SELECT status FROM jobs WHERE id = ?1", {job})->text(0), "completed") << what;
  }
}

// A step that fails on its config at once and jumps to itself would go round for ever, with no job
// to slow it down. The bound on jumps is what ends the run.
TEST(WorkflowEngineTest, AJumpToItselfEndsAfterTheBound) {
  WorkflowApp w;
  const std::string id = w.create("Loop");
  const std::string bad = w.add_step(id, "metadata_check", "Bad", "not json");
  w.set_step(bad, {{"onFailure", "goto:" + bad}});
  const json run = w.run(id);
  EXPECT_EQ(run["status"], "failed");
  // Unlike a run stopped by a step's failure, this one has a message of its own, as no single step
  // explains the end.
  EXPECT_EQ(run["error_message"], "Stopped after 100 jumps to step 'Bad'");
  // One row for the first try and one for each jump allowed: the 100 jumps of the message give 101
  // rows.
  EXPECT_EQ(w.steps_of_run(run["id"]).size(), static_cast<std::size_t>(kMaxJumpsPerRun + 1));
}

TEST(WorkflowEngineTest, AJumpBackRunsEarlierStepsAgain) {
  WorkflowApp w;
  const std::string id = w.create("Retry");
  const std::string first = w.add_step(id, "ingest", "First");
  const std::string proxy = w.add_step(id, "proxy", "Proxy");
  w.set_step(proxy, {{"onFailure", "goto:" + first}});
  const std::string exec = w.call("start_workflow", {{"workflowId", id}})["id"];
  // A cancelled job counts as a failure of its step, so the policy applies and the run jumps back
  // to "First".
  w.end_job(w.wait_for_job(1), "cancelled");
  // The second pass queues a new job instead of taking up the cancelled one. This time it
  // completes, and so does the run, whatever happened on the first pass.
  w.end_job(w.wait_for_job(2), "completed");
  ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(exec); }));
  EXPECT_EQ(w.call("get_workflow_execution", {{"executionId", exec}})["status"], "completed");
  // First, Proxy, First, Proxy: a repeated step gets a new row and the row of its failed try
  // stays.
  EXPECT_EQ(w.steps_of_run(exec).size(), 4u);
}

TEST(WorkflowEngineTest, PauseResumeAndCancel) {
  WorkflowApp w;
  const std::string id = w.create("W");
  w.add_step(id, "proxy", "Proxy");
  w.add_step(id, "ingest", "After");
  const std::string exec = w.call("start_workflow", {{"workflowId", id}})["id"];
  const std::string job = w.wait_for_job();
  // The step's job is still open here, so the run cannot end between these commands, and the
  // status can be read straight after each answer without waiting.
  EXPECT_EQ(w.call("pause_workflow_execution", {{"executionId", exec}}), nullptr);
  EXPECT_EQ(w.call("get_workflow_execution", {{"executionId", exec}})["status"], "paused");
  EXPECT_EQ(w.call("resume_workflow_execution", {{"executionId", exec}}), nullptr);
  EXPECT_EQ(w.call("get_workflow_execution", {{"executionId", exec}})["status"], "running");
  EXPECT_EQ(w.call("cancel_workflow_execution", {{"executionId", exec}}), nullptr);
  // Cancel answers before the run has wound up, so the final rows are waited for.
  ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(exec); }));
  EXPECT_EQ(w.call("get_workflow_execution", {{"executionId", exec}})["status"], "cancelled");
  const json steps = w.steps_of_run(exec);
  // The proxy step alone has a row: "After" was not begun.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["error_message"], "Job " + job + " ended: cancelled");
  EXPECT_EQ(*w.db().query_one("SELECT status FROM jobs WHERE id = ?1", {job})->text(0), "cancelled")
      << "the run's cancel takes its job with it";
  // Once a run has ended, all three commands give the same refusal, so a caller cannot tell from
  // it whether the run finished or was cancelled.
  for (const char* cmd : {"pause_workflow_execution", "resume_workflow_execution", "cancel_workflow_execution"})
    EXPECT_EQ(w.error_of(cmd, {{"executionId", exec}}), "Workflow error: No active execution found: " + exec);
  EXPECT_EQ(w.error_of("start_workflow", {{"workflowId", "nope"}}), "Not found: Workflow not found: nope");
  const auto names = event_names(w.events());
  EXPECT_NE(std::find(names.begin(), names.end(), "workflow-execution-paused"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "workflow-execution-resumed"), names.end());
}

// The job a test's step runs on a real queue: it ends as the test says, or stops when it is
// cancelled.
struct JobGate {
  // Guards end, which the test's thread writes and the job's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::string end;  // "completed" or "failed"; empty: keep running

  void open(std::string how) {
    {
      // The lock is let go before the notify, so the woken job does not run straight into a mutex
      // that is still held.
      std::lock_guard lock(mu);
      end = std::move(how);
    }
    cv.notify_all();
  }
  // The kind keeps a pointer to this gate, so the gate must outlive the jobs that use it. The
  // tests declare it before the app, which is then destroyed first.
  void add_kind(job_queue::JobKindRegistry& kinds) {
    kinds.add("proxy", job_queue::JobKind{[this](job_queue::JobContext& c) -> Result<std::string> {
                                            // Held while end is read; wait_for gives it up during
                                            // each wait, which is what lets open() set the value.
                                            std::unique_lock lock(mu);
                                            // The cancel flag is not a condition variable's:
                                            // looked at every few milliseconds.
                                            while (end.empty() && !c.cancel_requested())
                                              cv.wait_for(lock, std::chrono::milliseconds(5));
                                            // The end set by the test is looked at before the
                                            // cancel: a job told to complete does so even if a
                                            // cancel arrived in the same moment. The cancelled
                                            // result is left for when no end was set.
                                            if (end == "completed") return std::string(R"({"output_path":"/out/a.mov"})");
                                            if (end == "failed") return fail(AppError::Processing("ffmpeg exited with code 1"));
                                            return fail(AppError::Cancelled("Job cancelled"));
                                          },
                                          true});
  }
};

// A run cancelled just after its job ended leaves the job as it ended, and its step takes
// that end; only a job still running is stopped by the run's cancel.
TEST(WorkflowEngineTest, ARunsCancelChangesOnlyAJobThatHasNotEnded) {
  // How the job stands when the run is cancelled, and what the step and the run must say
  // afterwards.
  struct Case {
    std::string job_end;  // how the job ends before the run's cancel; "running": it has not
    bool last;            // the job's step is the run's last
    std::string step_status;
    std::string step_error;  // after "Job <id> ended: "; empty for none
    std::string run_status;
  };
  const Case cases[] = {
      {"completed", false, "completed", "", "cancelled"},
      // Every step ran to its end: nothing was left to cancel.
      {"completed", true, "completed", "", "completed"},
      {"failed", false, "failed", "failed: Processing error: ffmpeg exited with code 1", "cancelled"},
      {"cancelled", false, "failed", "cancelled", "cancelled"},
      {"running", false, "failed", "cancelled", "cancelled"},
      {"running", true, "failed", "cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_end + (c.last ? ", the last step" : ""));
    JobGate gate;
    // This app has a queue that really runs the job, so a cancel and the job's own end can meet as
    // they would in use.
    WorkflowApp w([&](job_queue::JobKindRegistry& kinds) { gate.add_kind(kinds); });
    const std::string id = w.create("Rewrap");
    w.add_step(id, "proxy", "Proxy");
    if (!c.last) w.add_step(id, "ingest", "After");
    const std::string exec = w.call("start_workflow", {{"workflowId", id}})["id"];
    const std::string job = w.wait_for_job();
    // The columns that a job's end fills in. Taken before and after the cancel, they show whether
    // the cancel touched a job that had already ended; null columns come back as empty optionals.
    const auto row = [&] {
      auto r = w.db().query_one("SELECT status, completed_at, result_json, error_message FROM jobs WHERE id = ?1", {job});
      return std::vector<std::optional<std::string>>{*r->opt_text(0), *r->opt_text(1), *r->opt_text(2),
                                                     *r->opt_text(3)};
    };
    // The job must have been picked up first. Otherwise the cancel would meet a job that is still
    // queued, which is a different case.
    ASSERT_TRUE(test::eventually([&] { return row()[0] == "running"; })) << c.job_end;
    if (c.job_end != "running") {
      // Held between two looks at the job, so the cancel meets a job that has just ended.
      ASSERT_TRUE(w.call("pause_workflow_execution", {{"executionId", exec}}).is_null());
      if (c.job_end == "cancelled") {
        // The queue's methods expect the caller to hold its mutex. Its scope ends before the wait
        // below, so the queue is free to go on.
        std::lock_guard lock(w.queue()->mutex());
        ASSERT_TRUE(w.queue()->cancel_job(job));
      } else {
        gate.open(c.job_end);
      }
      // The job's row must show its end before the run is cancelled, or the case would turn into
      // the "running" one.
      ASSERT_TRUE(test::eventually([&] { return row()[0] == c.job_end; })) << c.job_end;
    }
    // Taken after the job has ended and before the cancel, so a difference later on can only come
    // from what follows.
    const auto before = row();
    // A paused run whose last step has ended has nothing left to hold: it may end before the cancel.
    const json cancelled = w.call("cancel_workflow_execution", {{"executionId", exec}});
    // call gives a refusal as its message text and a success as null. The one refusal let through
    // is for a job that completed as the run's last step; in the other cases the cancel must find
    // the run active.
    if (!(c.last && c.job_end == "completed" && cancelled == "Workflow error: No active execution found: " + exec)) {
      ASSERT_TRUE(cancelled.is_null()) << c.job_end << ": " << cancelled;
    }
    ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(exec); })) << c.job_end;

    // For a completed job the run's status depends on what was left: with "After" still to come it
    // is "cancelled", without it the run had done all its work and is "completed".
    EXPECT_EQ(w.call("get_workflow_execution", {{"executionId", exec}})["status"], c.run_status) << c.job_end;
    const json steps = w.steps_of_run(exec);
    ASSERT_EQ(steps.size(), 1u) << c.job_end << ": the step after it does not run";
    EXPECT_EQ(steps[0]["status"], c.step_status) << c.job_end;
    // A step whose job completed has no message, even though its run was cancelled around it.
    if (c.step_error.empty()) EXPECT_TRUE(steps[0]["error_message"].is_null()) << c.job_end;
    else EXPECT_EQ(steps[0]["error_message"], "Job " + job + " ended: " + c.step_error) << c.job_end;
    if (c.job_end == "running") {
      EXPECT_EQ(row()[0], "cancelled") << "the run's cancel stops the job that runs";
    } else {
      EXPECT_EQ(row(), before) << c.job_end << ": the ended job keeps its row";
      std::lock_guard lock(w.queue()->mutex());
      // All three calls are made before the loop looks at the first answer. None of them may
      // change an ended job, and the refusal names the status it ended with, for example "has
      // already ended (completed)".
      for (auto r : {w.queue()->cancel_job(job), w.queue()->pause_job(job), w.queue()->resume_job(job)}) {
        ASSERT_FALSE(r) << c.job_end;
        EXPECT_EQ(r.error().message(), "Job queue error: Job " + job + " has already ended (" + c.job_end + ")");
      }
      // Compared again, since a call could answer with a refusal and still have written to the
      // row.
      EXPECT_EQ(row(), before) << c.job_end;
    }
  }
}

// Clearing the finished jobs while a run still waits to read its step's job (paused, or
// between two looks) keeps that job: the step takes its real end, not "Job not found".
TEST(WorkflowEngineTest, AFinishedJobItsRunStillAwaitsIsNotCleared) {
  JobGate gate;
  WorkflowApp w([&](job_queue::JobKindRegistry& kinds) { gate.add_kind(kinds); });
  const std::string id = w.create("Proxies");
  w.add_step(id, "proxy", "Proxy");
  w.add_step(id, "ingest", "After");
  const std::string exec = w.call("start_workflow", {{"workflowId", id}})["id"];
  const std::string job = w.wait_for_job();
  // No value stands for a row that is gone, which is the answer expected after the second
  // clearing; a failed query reads the same way.
  const auto status = [&]() -> std::optional<std::string> {
    auto r = w.db().query_opt("SELECT status FROM jobs WHERE id = ?1", {job});
    if (!r || !*r) return std::nullopt;
    return *(*r)->text(0);
  };
  ASSERT_TRUE(test::eventually([&] { return status() == "running"; }));
  // Pausing keeps the run from reading the job's end, which opens the gap between the end of the
  // job and the run's next look for as long as the test needs.
  ASSERT_TRUE(w.call("pause_workflow_execution", {{"executionId", exec}}).is_null());
  gate.open("completed");
  ASSERT_TRUE(test::eventually([&] { return status() == "completed"; }));

  const auto clear = [&] { return w.db().with([](db::Connection& c) { return job_queue::clear_finished_jobs(c); }); };
  // That the call succeeds says nothing about what it removed, so the row itself is looked up
  // next.
  ASSERT_TRUE(clear());
  EXPECT_EQ(status(), "completed") << "the run has not read it yet";
  // Resumed, the run reads the job it was waiting for, which is why the row had to survive the
  // clearing.
  ASSERT_TRUE(w.call("resume_workflow_execution", {{"executionId", exec}}).is_null());
  ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(exec); }));
  EXPECT_EQ(w.call("get_workflow_execution", {{"executionId", exec}})["status"], "completed");
  const json steps = w.steps_of_run(exec);
  ASSERT_EQ(steps.size(), 2u);
  // The step has the job's real end. Had the row been cleared, this step would have failed and
  // "After" would not have run.
  EXPECT_EQ(steps[0]["status"], "completed") << steps.dump();

  // The same call now removes the job: what protected it was the waiting run, not the job's
  // status.
  ASSERT_TRUE(clear());
  EXPECT_EQ(status(), std::nullopt) << "read by its run, it goes with the others";
}

// A pause or resume sent as the run ends never replaces the status the run stored: it either
// meets the run still active, or answers that none is and announces nothing.
TEST(WorkflowEngineTest, APauseThatMeetsTheEndOfARunLeavesItsFinalStatus) {
  WorkflowApp w;
  const std::string id = w.create("Quick");
  w.add_step(id, "ingest", "Only");
  // All the runs, and those whose pause came too late.
  std::vector<std::string> runs, late;
  // Where the pause lands is up to the threads. A one-step run is over quickly, so many rounds are
  // needed to meet its end from both sides.
  for (int i = 0; i < 400; ++i) {
    const std::string exec = w.call("start_workflow", {{"workflowId", id}})["id"];
    runs.push_back(exec);
    const json paused = w.call("pause_workflow_execution", {{"executionId", exec}});
    if (paused.is_null()) {
      // Paused in time: resumed again so that it ends.
      const json resumed = w.call("resume_workflow_execution", {{"executionId", exec}});
      // Even after a pause in time the resume can be refused, because a paused run with no steps
      // left may end by itself.
      if (!resumed.is_null()) {
        EXPECT_EQ(resumed, "Workflow error: No active execution found: " + exec);
      }
    } else {
      EXPECT_EQ(paused, "Workflow error: No active execution found: " + exec);
      late.push_back(exec);
    }
  }
  for (const auto& exec : runs) {
    ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(exec); })) << exec;
    // "completed" for all of them: a pause written after the run's end would leave "paused" here
    // for good.
    EXPECT_EQ(w.call("get_workflow_execution", {{"executionId", exec}})["status"], "completed") << exec;
  }
  // Looked at after all runs have ended, so a late announcement would be in the list by now.
  for (const auto& e : w.events().events()) {
    if (e.name != "workflow-execution-paused") continue;
    const auto id_of = json::parse(e.payload)["execution_id"].get<std::string>();
    // A refused pause must be silent as well. An event for it would show listeners a paused run
    // that has in fact ended.
    EXPECT_EQ(std::find(late.begin(), late.end(), id_of), late.end()) << "a late pause announced " << id_of;
  }
}

TEST(WorkflowEngineTest, RunsLeftOpenByAnEarlierProcessAreFailedAtStart) {
  WorkflowApp w;
  const std::string id = w.create("W");
  w.add_step(id, "proxy", "Proxy");
  const std::string exec = w.call("start_workflow", {{"workflowId", id}})["id"];
  // Waiting for the job makes sure the step's row exists before the run is cancelled, as it is one
  // of the rows rewritten below.
  w.wait_for_job();
  ASSERT_TRUE(w.call("cancel_workflow_execution", {{"executionId", exec}}).is_null());
  // The first engine must be done with the run; otherwise its thread could write over the rows
  // that are now changed by hand.
  ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(exec); }));
  // As a process that died mid-run leaves them.
  ASSERT_TRUE(w.db().execute("UPDATE workflow_executions SET status = 'paused', completed_at = NULL"));
  ASSERT_TRUE(w.db().execute("UPDATE step_executions SET status = 'running', completed_at = NULL"));

  // Creating an engine on the same services settles what was left open. The rows are read directly
  // afterwards, so this must be finished when the call returns.
  auto engine = new_workflow_engine(nullptr, w.services());
  const json run = w.call("get_workflow_execution", {{"executionId", exec}});
  EXPECT_EQ(run["status"], "failed");
  // The run and its open step get the same message, and the paused run is failed, not taken up
  // again.
  EXPECT_EQ(run["error_message"], "Interrupted because Holvex closed");
  EXPECT_FALSE(run["completed_at"].is_null());
  const json steps = w.steps_of_run(exec);
  EXPECT_EQ(steps[0]["status"], "failed");
  EXPECT_EQ(steps[0]["error_message"], "Interrupted because Holvex closed");
}

TEST(WorkflowEngineTest, ARunStoppedByAStoreErrorEndsFailedWithItsEvent) {
  WorkflowApp w;
  const std::string id = w.create("W");
  w.add_step(id, "conditional", "Check", R"({"operator":"eq","actual":"a","value":"a"})");
  // Refuses to store a step's start, so the run breaks on the database and not on a step. Its own
  // row is in another table and can still be written.
  ASSERT_TRUE(w.db().execute("CREATE TRIGGER no_steps BEFORE INSERT ON step_executions "
                             "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  w.events().clear();
  const json run = w.run(id);
  EXPECT_EQ(run["status"], "failed");
  // Searched for, not compared, as the database's text may be wrapped in more words.
  EXPECT_NE(run["error_message"].get<std::string>().find("disk full"), std::string::npos) << run.dump();
  EXPECT_FALSE(run["completed_at"].is_null());
  ASSERT_FALSE(w.events().named("workflow-execution-complete").empty());
  // The end must be announced on this path too, or a listener would show the run as going on for
  // ever.
  EXPECT_EQ(w.events().named("workflow-execution-complete").back().payload,
            json({{"execution_id", run["id"]}, {"status", "failed"}, {"workflow_id", id}}).dump());
}

// A step's end that the database refuses once is written at the second try; one it refuses
// for good is logged, and the next start settles the row left "running".
TEST(WorkflowEngineTest, AStepEndThatCannotBeWrittenIsTriedAgainThenSettledAtStart) {
  // Set up before the app, so that lines logged by the engine's threads are caught from the start.
  test::LogCapture log("holvex_lib::workflow::engine");
  WorkflowApp w;
  const std::string id = w.create("W");
  w.add_step(id, "conditional", "Check", R"({"operator":"eq","actual":"a","value":"a"})");
  // The refusals count down in a table the trigger keeps (RAISE(FAIL) keeps the count).
  ASSERT_TRUE(w.db().execute("CREATE TABLE refusals (n INTEGER)"));
  // One refusal: the first update finds n at 1, lowers it to 0 and fails; the second finds 0, so
  // the trigger does not fire and the write goes through.
  ASSERT_TRUE(w.db().execute("INSERT INTO refusals VALUES (1)"));
  ASSERT_TRUE(w.db().execute("CREATE TRIGGER refuse BEFORE UPDATE ON step_executions WHEN (SELECT n FROM refusals) > 0 "
                             "BEGIN UPDATE refusals SET n = n - 1; SELECT RAISE(FAIL, 'disk I/O error'); END"));
  const json once = w.run(id);
  EXPECT_EQ(once["status"], "completed");
  EXPECT_EQ(w.steps_of_run(once["id"])[0]["status"], "completed") << "written at the second try";
  // At 0 the refusal has really happened, so the completed step above is the work of the second
  // try.
  EXPECT_EQ(*w.db().query_one("SELECT n FROM refusals")->i64(0), 0);

  // Far more refusals than there are tries, so the step's end is given up.
  ASSERT_TRUE(w.db().execute("UPDATE refusals SET n = 1000000"));
  const json refused = w.run(id);
  EXPECT_EQ(refused["status"], "completed") << "the run itself ends";
  const json left = w.steps_of_run(refused["id"]);
  // The run is "completed" while its step still says "running". This mismatch is what the next
  // start has to find.
  EXPECT_EQ(left[0]["status"], "running");
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& l : log.lines())
      if (l.starts_with("Workflow execution " + refused["id"].get<std::string>() + ": the step ") &&
          l.find(" could not be recorded as completed: ") != std::string::npos)
        return true;
    return false;
  }));

  // Settling the row is itself an update of step_executions, which the trigger would refuse as
  // well.
  ASSERT_TRUE(w.db().execute("DROP TRIGGER refuse"));
  auto next_start = new_workflow_engine(nullptr, w.services());
  const json settled = w.steps_of_run(refused["id"]);
  EXPECT_EQ(settled[0]["status"], "failed");
  // The wording differs from that of an interrupted run: here the run did end, and only the record
  // of the step's end is missing.
  EXPECT_EQ(settled[0]["error_message"], "Interrupted: the step's end could not be recorded");
  EXPECT_FALSE(settled[0]["completed_at"].is_null());
  EXPECT_EQ(w.steps_of_run(once["id"])[0]["status"], "completed") << "a recorded step is left alone";
}

TEST(WorkflowTriggersTest, TheClockStartsActiveScheduledWorkflowsOncePerCycle) {
  WorkflowApp w;
  // Sets the schedule first and the status last, so a workflow becomes active with its schedule
  // already in place.
  auto make = [&](const std::string& name, const char* cron, const char* status) {
    const std::string id = w.create(name);
    (void)w.call("set_workflow_schedule", {{"workflowId", id}, {"cronExpression", cron}});
    (void)w.call("update_workflow", {{"id", id}, {"status", status}});
    return id;
  };
  // The expressions have six fields with the seconds first: this one is due at second 0 of each
  // minute, the next one every ten seconds.
  const std::string minute = make("Minute", "0 * * * * *", "active");
  const std::string tens = make("Tens", "*/10 * * * * *", "active");
  make("Draft", "0 * * * * *", "draft");
  make("Archived", "* * * * * *", "archived");
  // Written by another path: logged and passed over.
  const std::string broken = make("Broken", "0 * * * * *", "active");
  // Written straight to the table, since the command would refuse such an expression. One
  // unreadable schedule must not keep the others from starting.
  ASSERT_TRUE(w.db().execute("UPDATE workflows SET cron_schedule = 'bad' WHERE id = ?1", {broken}));

  // The window runs from 10:00:30.250 to 10:01:30.250. "Minute" is due once in it, at 10:01:00,
  // and "Tens" six times, from 10:00:40 to 10:01:30, yet each gets a single run: a cycle asks
  // whether a schedule came due, not how often.
  const auto prev = sys_days{2024y / 5 / 1} + 10h + 0min + 30s + 250ms;
  check_schedule_cycle(w.engine(), prev, prev + 60s);
  const auto started = w.events().named("workflow-cron-triggered");
  // Five workflows have a schedule and two start: the draft, the archived and the broken one are
  // passed over.
  ASSERT_EQ(started.size(), 2u);
  for (const auto& [id, cron] : {std::pair{minute, "0 * * * * *"}, std::pair{tens, "*/10 * * * * *"}}) {
    const json runs = w.call("get_workflow_executions", {{"workflowId", id}});
    ASSERT_EQ(runs.size(), 1u) << cron;
    EXPECT_EQ(runs[0]["trigger_type"], "cron");
    // The context holds the expression that started the run, so the cause stays readable if the
    // schedule is changed later.
    EXPECT_EQ(runs[0]["trigger_context"], json({{"cron_expression", cron}}).dump());
  }
  const json minute_run = w.call("get_workflow_executions", {{"workflowId", minute}})[0];
  // Searched for among the events, so the test does not depend on which workflow is started first.
  EXPECT_NE(std::find_if(started.begin(), started.end(),
                         [&](const auto& e) {
                           return e.payload == json({{"execution_id", minute_run["id"]},
                                                     {"workflow_id", minute},
                                                     {"workflow_name", "Minute"}})
                                                   .dump();
                         }),
            started.end());
  // A window without second 0 starts the per-minute one not at all.
  check_schedule_cycle(w.engine(), prev + 60s, prev + 75s);
  // The second window goes from 10:01:30.250 to 10:01:45.250. It holds 10:01:40 for "Tens", which
  // gets its second run, but no second 0 for "Minute".
  EXPECT_EQ(w.call("get_workflow_executions", {{"workflowId", minute}}).size(), 1u);
  EXPECT_EQ(w.call("get_workflow_executions", {{"workflowId", tens}}).size(), 2u);
}

TEST(WorkflowTriggersTest, ScheduleAndAutoTriggerCommands) {
  WorkflowApp w;
  const std::string id = w.create("W");
  // The five-field form known from crontab is refused, as the seconds field is required here.
  for (const char* bad : {"0 6 * * *", ""})
    EXPECT_EQ(w.error_of("set_workflow_schedule", {{"workflowId", id}, {"cronExpression", bad}}),
              "Workflow error: Invalid cron expression: Invalid expression: Invalid cron expression.")
        << bad;
  EXPECT_EQ(w.call("set_workflow_schedule", {{"workflowId", id}, {"cronExpression", " @daily "}}), nullptr);
  // The blanks around "@daily" are accepted and stored as sent: the expression is checked but not
  // rewritten.
  EXPECT_EQ(w.call("get_workflow", {{"id", id}})["cron_schedule"], " @daily ");
  // Well formed but never due: refused, and the stored schedule stays.
  for (const char* never : {"0 0 0 31 2 *", "0 0 0 1 1 * 2020"})
    EXPECT_EQ(w.error_of("set_workflow_schedule", {{"workflowId", id}, {"cronExpression", never}}),
              "Workflow error: Invalid cron expression: The schedule never fires: no date and time from now to the "
              "end of 2099 matches it.")
        << never;
  EXPECT_EQ(w.call("get_workflow", {{"id", id}})["cron_schedule"], " @daily ");
  // Leaving out the expression is how a schedule is removed; the column goes back to null.
  EXPECT_EQ(w.call("set_workflow_schedule", {{"workflowId", id}}), nullptr);
  EXPECT_TRUE(w.call("get_workflow", {{"id", id}})["cron_schedule"].is_null());
  // The expression is a good one here, so the refusal can only be about the workflow.
  EXPECT_EQ(w.error_of("set_workflow_schedule", {{"workflowId", "nope"}, {"cronExpression", "@daily"}}),
            "Not found: Workflow not found: nope");
  EXPECT_EQ(w.error_of("set_workflow_auto_trigger", {{"workflowId", "nope"}, {"enabled", true}}),
            "Not found: Workflow not found: nope");
  EXPECT_EQ(w.call("set_workflow_auto_trigger", {{"workflowId", id}, {"enabled", true}}), nullptr);
  EXPECT_EQ(w.call("get_workflow", {{"id", id}})["auto_trigger"], true);
}

// Both workflows have the auto trigger on and differ in status alone, so the draft shows that the
// trigger by itself is not enough.
TEST(WorkflowTriggersTest, AnIdentifiedCardStartsTheActiveAutoTriggeredWorkflows) {
  WorkflowApp w;
  const std::string on = w.create("On card");
  const std::string draft = w.create("Draft");
  for (const auto& id : {on, draft}) (void)w.call("set_workflow_auto_trigger", {{"workflowId", id}, {"enabled", true}});
  (void)w.call("update_workflow", {{"id", on}, {"status", "active"}});
  {
    // The caller holds the engine's mutex for this call. The scope ends before the commands below,
    // which go to the same engine.
    std::lock_guard lock(w.engine().mutex());
    run_auto_trigger_workflows(w.engine(), "card-7");
  }
  const json runs = w.call("get_workflow_executions", {{"workflowId", on}});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["trigger_type"], "auto_trigger");
  // The card's id goes into the run's context, which tells the run which card it was started for.
  EXPECT_EQ(runs[0]["trigger_context"], R"({"card_id":"card-7"})");
  EXPECT_EQ(w.call("get_workflow_executions", {{"workflowId", draft}}), json::array());
  // The run was started on the engine's threads; waiting for it keeps the test from ending while
  // it is still going.
  ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(runs[0]["id"].get<std::string>()); }));
}

}  // namespace
}  // namespace holvex::workflow
