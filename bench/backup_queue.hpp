#pragma once
// The job queue with the "backup" kind, as the benchmarks that time whole offload jobs use
// it: jobs submitted, their ends awaited from the events, and how many offloads reported
// progress at once.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "support.hpp"

#include "base/events.hpp"
#include "base/json.hpp"
#include "db/database.hpp"
#include "job_queue/offload_job.hpp"
#include "job_queue/queue.hpp"

namespace holvex::bench {

// Waits for the end of jobs, from their events.
struct JobEnd : base::EventSink {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> ended;  // job id -> event name (and error)
  std::set<std::string> copying;             // offloads that reported progress and have not ended
  std::size_t most_at_once = 0;
  void emit(std::string_view name, const std::string& payload) override {
    const bool end = name == "job-completed" || name == "job-failed" || name == "job-cancelled";
    if (!end && name != "offload-progress") return;
    const auto j = json::parse(payload, nullptr, false);
    if (!j.is_object() || !j.contains("job_id") || !j["job_id"].is_string()) return;
    const std::string id = j["job_id"].get<std::string>();
    std::lock_guard lock(mu);
    if (!end) {
      if (!ended.contains(id)) copying.insert(id);
      most_at_once = std::max(most_at_once, copying.size());
      return;
    }
    copying.erase(id);
    ended[id] = std::string(name) + (j.contains("error") ? " " + j["error"].dump() : "");
    cv.notify_all();
  }
  std::string wait(const std::string& id) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended.contains(id); });
    return ended[id];
  }
};

struct BackupQueue {
  JobEnd events;
  std::shared_ptr<job_queue::JobQueue> queue;
  BackupQueue(const std::shared_ptr<db::Database>& db, std::size_t workers) {
    auto started = job_queue::JobQueue::start(
        job_queue::QueueDeps{events, [] { return nullptr; }, [] { return nullptr; }}, db, workers,
        [](job_queue::JobKindRegistry& kinds) {
          kinds.add("backup", job_queue::JobKind{[](job_queue::JobContext& c) { return job_queue::run_offload_job(c, nullptr); },
                                                 true});
        });
    if (!started) die(started.error().message());
    queue = *started;
  }
  std::string submit(const json& payload) {
    auto job = queue->enqueue_job("backup", payload.dump(), 0);
    if (!job) die(job.error().message());
    return job->id;
  }
  // Ends the run unless the job completed.
  void wait(const std::string& id) {
    const std::string end = events.wait(id);
    if (end != "job-completed") die("the offload job ended with " + end);
  }
};

}  // namespace holvex::bench
