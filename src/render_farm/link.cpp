/*
 * Runs both ends of the heartbeat link between farm workers and their coordinator.
 * update_farm_link compares the configuration with what is running and starts or stops the
 * listener or the worker threads. A worker picks a coordinator with follow_step and sends its
 * running jobs, ends and refusals through worker_heartbeat_once; heartbeat_answer records them in
 * the `jobs` table and replies with acknowledgements, cancellations and new jobs. The worker
 * threads and update_farm_link share one WorkerLinkState under its mutex. Ends and refusals are
 * sent again until acknowledged, and a lease makes a worker without replies stop its own farm
 * jobs.
 */
#include "render_farm/link.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "base/events.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "model/events.hpp"
#include "platform/hostname.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/farm.hpp"
#include "render_farm/log_limit.hpp"

namespace holvex::render_farm {

namespace {

auto log() { return base::log::logger("holvex_lib::render_farm::coordinator"); }

// A field of a peer's message as a T: the fallback when absent, an error when of another type
// (a message from a key holder of another version must not stop the link).
template <class T>
Result<T> peer_field(const json& message, const char* key, T fallback) {
  // Without this check a list or a string would look like a map that lacks the field, and the
  // fallback would hide the mistake.
  if (!message.is_object())
    return fail(AppError::RenderFarm("Farm message {}: expected a map", base::describe_json_value(message)));
  const auto it = message.find(key);
  if (it == message.end()) return fallback;
  auto v = base::read_json_value<T>(*it, {AppError::Kind::RenderFarm});
  if (!v) return fail(AppError::RenderFarm("Farm message field `{}`: {}", key, v.error().detail()));
  return v;
}

// A job's end as a worker reports it.
struct EndedJob {
  std::string id;
  std::string status;  // "completed", "cancelled" or "failed"
  std::string result_json;
  std::optional<std::string> error;
};

// Every end of the heartbeat, read before any is recorded; entries without a job id are skipped.
Result<std::vector<EndedJob>> ended_jobs(const json& body) {
  std::vector<EndedJob> out;
  if (!body.contains("ended") || !body["ended"].is_array()) return out;
  for (const auto& e : body["ended"]) {
    if (!e.is_object() || !e.contains("job_id") || !e["job_id"].is_string()) continue;
    EndedJob end;
    end.id = e["job_id"].get<std::string>();
    // A field of the wrong type fails the whole heartbeat before anything is recorded; the worker
    // keeps its ends and sends them again.
    HOLVEX_TRY(auto status, peer_field<std::string>(e, "status", ""));
    // Any other word, the empty fallback included, counts as a failure: "done" becomes "failed".
    // The result is written to the job's status as it stands.
    end.status = status == "completed" || status == "cancelled" ? status : "failed";
    HOLVEX_TRY(end.result_json, peer_field<std::string>(e, "result_json", "{}"));
    HOLVEX_TRY(end.error, peer_field<std::optional<std::string>>(e, "error", std::nullopt));
    out.push_back(std::move(end));
  }
  return out;
}

// A hand-off the worker refused, with why.
struct RefusedJob {
  std::string id;
  std::string why;
};

// Read like the ends: a missing list is empty, an entry without a job id is skipped, and a wrong
// type fails the heartbeat.
Result<std::vector<RefusedJob>> refused_jobs(const json& body) {
  std::vector<RefusedJob> out;
  if (!body.contains("refused") || !body["refused"].is_array()) return out;
  for (const auto& e : body["refused"]) {
    if (!e.is_object() || !e.contains("job_id") || !e["job_id"].is_string()) continue;
    RefusedJob r{e["job_id"].get<std::string>(), ""};
    HOLVEX_TRY(r.why, peer_field<std::string>(e, "error", "refused by the worker"));
    out.push_back(std::move(r));
  }
  return out;
}

// Drops what is remembered of a job's stay with a worker: its assignment and its count of missed
// heartbeats. The two locks are taken one after the other, never together. The coordinator may be
// null.
void forget_assignment(const LinkServerContext& s, const std::shared_ptr<FarmCoordinator>& coordinator,
                       const std::string& id) {
  if (coordinator) {
    std::unique_lock lock(coordinator->job_assignments.mu);
    coordinator->job_assignments.value.erase(id);
  }
  std::unique_lock lock(s.unlisted->mu);
  s.unlisted->value.erase(id);
}

}  // namespace

// Both ends rely on this exact text: heartbeat_answer sends it and worker_heartbeat_once compares
// the error with it. A worker with another wording would not drop its jobs at this reply.
const char* const kRemovedAnswer = "removed by the coordinator";

// ---- Coordinator side ----

namespace {

// The order of the steps matters: the body is read, the worker registered, ends recorded, refusals
// moved, lost jobs found, and queued jobs handed out last. So a job that has just ended is not
// taken for a lost one, and a job queued again for this worker can go out in the same reply.
Result<json> heartbeat_answer(const LinkServerContext& s, const json& body, const std::string& peer_ip) {
  // Taken once, so the whole answer works with one coordinator object even if update_farm_link
  // swaps it meanwhile.
  const auto coordinator = s.current();
  HOLVEX_TRY(const json worker_json, peer_field<json>(body, "worker", json()));
  auto worker = worker_info_from_json(worker_json);
  if (!worker) return json{{"error", worker.error().message()}};
  HOLVEX_TRY(const auto ended, ended_jobs(body));
  HOLVEX_TRY(const auto refused, refused_jobs(body));
  HOLVEX_TRY(const auto session, peer_field<std::string>(body, "session", ""));
  // Checked before anything is stored, so a refused worker neither returns to the registry nor
  // gets its ends recorded.
  if (s.removed && !s.removed->admit(worker->instance_id, session)) {
    log()->warn("Refused a heartbeat of worker {}: removed by the coordinator", worker->instance_id);
    return json{{"error", kRemovedAnswer}};
  }
  const auto now = std::chrono::system_clock::now();
  const std::string stamp = base::format_utc_rfc3339(now);
  // The address the connection came from replaces whatever the worker wrote about itself.
  worker->ip_address = peer_ip;
  worker->last_heartbeat = stamp;
  {
    std::unique_lock lock(s.registry->mu);
    // Checked under the registry's lock, which the listener's stop takes to empty it.
    if (!s.open->load()) return json{{"error", "this station is no longer a coordinator"}};
    auto& list = s.registry->value;
    auto it = std::find_if(list.begin(), list.end(), [&](const WorkerInfo& w) { return w.instance_id == worker->instance_id; });
    if (it == list.end()) {
      worker->registered_at = stamp;
      list.push_back(*worker);
    } else {
      // The entry is replaced as a whole, so the time of first registration has to be carried
      // over.
      worker->registered_at = it->registered_at;
      *it = *worker;
    }
  }
  if (coordinator) {
    std::unique_lock lock(coordinator->heard.mu);
    // Key holders only reach here; bounded as the registry's entries are.
    if (!coordinator->heard.value.contains(worker->instance_id) && coordinator->heard.value.size() >= 4096)
      coordinator->heard.value.erase(coordinator->heard.value.begin());
    coordinator->heard.value[worker->instance_id] = std::chrono::steady_clock::now();
  }
  json acked = json::array();
  std::set<std::string> listed(worker->current_jobs.begin(), worker->current_jobs.end());
  for (const auto& e : ended) {
    const std::string& id = e.id;
    // An end proves that the hand-off arrived. It is added before the update, so an end that could
    // not be stored is not counted as a miss, which would queue finished work for a second run.
    listed.insert(id);
    Result<int> r = 0;
    // The conditions let just the present holder end a running job. If worker A was given up and
    // the job went to B, a late report from A matches no row.
    if (e.status == "completed")
      r = s.db->execute("UPDATE jobs SET status = 'completed', result_json = ?1, progress_pct = 100.0, "
                        "completed_at = ?2 WHERE id = ?3 AND assigned_to = ?4 AND status = 'running'",
                        {e.result_json, stamp, id, worker->instance_id});
    else
      r = s.db->execute("UPDATE jobs SET status = ?1, error_message = ?2, completed_at = ?3 WHERE id = ?4 AND "
                        "assigned_to = ?5 AND status = 'running'",
                        {e.status, e.error.value_or(e.status == "cancelled" ? "Job cancelled" : "failed on the worker"),
                         stamp, id, worker->instance_id});
    if (!r) {
      // Not acknowledged: the worker reports it again with its next heartbeat.
      log()->warn("The end of job {} from worker {} could not be recorded: {}", id, worker->instance_id,
                  r.error().message());
      continue;
    }
    // No row matched, yet the end is acknowledged below; otherwise the worker would report it with
    // every heartbeat.
    if (*r == 0) {
      log()->warn("Ignored the end of job {} from worker {}: the job was queued again and is no longer that "
                  "worker's",
                  id, worker->instance_id);
    } else if (s.events) {
      if (e.status == "completed") base::emit(*s.events, model::events::kJobCompleted, {id, e.result_json});
      else if (e.status == "cancelled")
        base::emit(*s.events, model::events::kJobCancelled, {id, e.error.value_or("Job cancelled")});
      else base::emit(*s.events, model::events::kJobFailed, {e.error.value_or(""), id, std::nullopt});
    }
    forget_assignment(s, coordinator, id);
    {
      std::unique_lock lock(s.cancels->mu);
      s.cancels->value.erase(id);
    }
    acked.push_back(id);
  }
  // A hand-off the worker refused goes where a new job of its kind would, that worker aside.
  if (!refused.empty()) {
    // A copy of the registry without the refusing worker, so the choice cannot fall on it again.
    // With workers A, B and C and a refusal by B, A and C remain.
    WorkerRegistry others;
    for (auto& w : s.registry->copy())
      if (w.instance_id != worker->instance_id) others.value.push_back(std::move(w));
    const auto here = s.here ? s.here() : std::vector<std::string>{};
    JobAssignments none;
    for (const auto& r : refused) {
      auto row = s.db->query_opt("SELECT job_type, payload_json FROM jobs WHERE id = ?1 AND assigned_to = ?2 AND "
                                 "status = 'running'",
                                 {r.id, worker->instance_id});
      if (!row) continue;  // not acknowledged: reported again
      // Acknowledged even if the job is no longer this worker's, because nothing is left to decide
      // and the worker may forget the refusal.
      acked.push_back(r.id);
      if (!*row) continue;
      auto type = (*row)->text(0), payload = (*row)->text(1);
      if (!type || !payload) continue;
      const bool cancelled = s.cancels->copy().contains(r.id);
      // Empty for a cancelled job, which goes to nobody. Otherwise it names the chosen worker, or
      // "local" when none is chosen.
      const std::string to =
          cancelled ? std::string()
                    : pick_worker_for_job(*type, *payload, others, coordinator ? coordinator->job_assignments : none, here)
                          .value_or("local");
      // Both updates require the row to be still running for this worker, so a job changed since
      // the query above is left alone.
      auto moved = cancelled
                       ? s.db->execute("UPDATE jobs SET status = 'cancelled', error_message = 'Job cancelled', "
                                       "completed_at = ?1 WHERE id = ?2 AND assigned_to = ?3 AND status = 'running'",
                                       {stamp, r.id, worker->instance_id})
                       : s.db->execute("UPDATE jobs SET status = 'queued', assigned_to = ?1, started_at = NULL, "
                                       "worker_id = NULL WHERE id = ?2 AND assigned_to = ?3 AND status = 'running'",
                                       {to, r.id, worker->instance_id});
      if (!moved || *moved == 0) continue;
      forget_assignment(s, coordinator, r.id);
      if (cancelled) {
        {
          std::unique_lock lock(s.cancels->mu);
          s.cancels->value.erase(r.id);
        }
        if (s.events) base::emit(*s.events, model::events::kJobCancelled, {r.id, "Job cancelled"});
      }
      log()->warn("Job {} refused by worker {}: {}; {}", r.id, worker->instance_id, r.why,
                  cancelled ? std::string("it was cancelled here, so it ends cancelled") : "it goes to " + to);
    }
  }
  // A job handed to this worker counts as taken once a heartbeat lists it; one that two in a
  // row leave out never reached it (the reply was lost) and is queued again.
  json cancel = json::array();
  // One copy serves the whole pass; a cancel that arrives later is seen at the next heartbeat.
  const std::set<std::string> cancelled = s.cancels->copy();
  // Ends and refusals stored above have already left the running state, so what remains are the
  // jobs this worker should be holding.
  if (auto rows = s.db->query("SELECT id FROM jobs WHERE status = 'running' AND assigned_to = ?1",
                              {worker->instance_id})) {
    for (const auto& row : *rows) {
      auto id = row.text(0);
      if (!id) continue;
      const bool wanted_stopped = cancelled.contains(*id);
      int misses = 0;
      {
        // With a limit of 2, a job handed out in one reply and absent from the next heartbeat has
        // one miss and waits; absent again, it has two and is taken back. Being listed in between
        // clears the count.
        std::unique_lock lock(s.unlisted->mu);
        if (listed.contains(*id)) s.unlisted->value.erase(*id);
        else misses = ++s.unlisted->value[*id];
      }
      if (misses == 0) {
        // Repeated in each reply while the job is listed as running. The wish stays in `cancels`
        // until the end is recorded, so a lost reply does not lose the cancel.
        if (wanted_stopped) cancel.push_back(*id);
        continue;
      }
      if (misses < kUnlistedHeartbeats) continue;
      {
        // The count starts at zero again. Queueing the job again keeps `assigned_to`, so the query
        // for queued jobs further down can hand it to this same worker in this reply.
        std::unique_lock lock(s.unlisted->mu);
        s.unlisted->value.erase(*id);
      }
      // Cancelled meanwhile: it never ran, so it ends here.
      auto back = wanted_stopped
                      ? s.db->execute("UPDATE jobs SET status = 'cancelled', error_message = 'Job cancelled', "
                                      "completed_at = ?1 WHERE id = ?2 AND assigned_to = ?3 AND status = 'running'",
                                      {stamp, *id, worker->instance_id})
                      : s.db->execute("UPDATE jobs SET status = 'queued', started_at = NULL WHERE id = ?1 AND "
                                      "assigned_to = ?2 AND status = 'running'",
                                      {*id, worker->instance_id});
      if (!back || *back == 0) continue;
      forget_assignment(s, coordinator, *id);
      if (wanted_stopped) {
        std::unique_lock lock(s.cancels->mu);
        s.cancels->value.erase(*id);
        if (s.events) base::emit(*s.events, model::events::kJobCancelled, {*id, "Job cancelled"});
      }
      log()->warn("Job {} was handed to worker {} but {} heartbeats in a row did not list it; {}", *id,
                  worker->instance_id, kUnlistedHeartbeats, wanted_stopped ? "cancelled" : "queued again");
    }
  }
  json jobs = json::array();
  // Higher priority goes first, and among equals the older job.
  auto rows = s.db->query("SELECT id, job_type, payload_json, priority FROM jobs WHERE status = 'queued' AND "
                          "assigned_to = ?1 ORDER BY priority DESC, created_at",
                          {worker->instance_id});
  if (rows) {
    for (const auto& row : *rows) {
      auto id = row.text(0), type = row.text(1), payload = row.text(2);
      auto priority = row.i64(3);
      if (!id || !type || !payload || !priority) continue;
      // The row is claimed before the job enters the reply, and just while it is still queued for
      // this worker. Sent first, a job moved or cancelled in between would run anyway. If the
      // reply is then lost, the count of missed heartbeats brings the job back.
      auto started = s.db->execute("UPDATE jobs SET status = 'running', started_at = ?1 WHERE id = ?2 AND status = "
                                   "'queued' AND assigned_to = ?3",
                                   {stamp, *id, worker->instance_id});
      if (!started || *started == 0) continue;
      {
        std::unique_lock lock(s.unlisted->mu);
        s.unlisted->value.erase(*id);
      }
      if (coordinator) {
        std::unique_lock lock(coordinator->job_assignments.mu);
        coordinator->job_assignments.value[*id] = worker->instance_id;
      }
      jobs.push_back(json{{"id", *id}, {"job_type", *type}, {"payload_json", *payload}, {"priority", *priority}});
      log()->info("Job {} handed to worker {}", *id, worker->instance_id);
    }
  }
  return json{{"acked", acked}, {"cancel", cancel}, {"jobs", jobs}, {"sent_at", stamp}};
}

// The request a body names: its sender's session and number; null when it names none.
json request_of(const json& body) {
  // A field of the wrong type counts as absent, because this also runs for bodies that were
  // already refused. The worker does not accept a reply whose `re` is null.
  auto request = peer_field<std::optional<std::uint64_t>>(body, "request", std::nullopt);
  auto session = peer_field<std::optional<std::string>>(body, "session", std::nullopt);
  if (!request || !session || !*request || !*session) return json();
  return json{{"request", **request}, {"session", **session}};
}

// Limits the warnings about unreadable messages, so a sender that repeats them does not fill the
// log.
RateLimited malformed_log;

}  // namespace

// Refusals too carry the echoed request, the session and the lease. worker_heartbeat_once checks
// these before it looks at `error`, so without them a worker would not learn that it was removed.
json handle_heartbeat(const LinkServerContext& s, const json& body, const std::string& peer_ip) {
  auto answer = heartbeat_answer(s, body, peer_ip);
  json out;
  if (!answer) {
    log()->warn("Refused a heartbeat from {}: {}", peer_ip, answer.error().detail());
    out = json{{"error", answer.error().detail()}};
  } else {
    out = std::move(*answer);
  }
  out["re"] = request_of(body);
  out["session"] = s.session;
  out["lease_secs"] = s.heartbeat_timeout_secs;
  return out;
}

// Text that cannot be parsed gets no reply; readable JSON with wrong content gets an `error` reply
// from handle_heartbeat.
std::optional<std::string> answer_request_body(const LinkServerContext& s, std::string_view body,
                                               const std::string& peer_ip) {
  // The project's reader bounds the nesting, so a deep body cannot exhaust the stack.
  auto parsed = base::parse_json_text(body, AppError::Kind::RenderFarm);
  if (!parsed) {
    if (malformed_log.due())
      log()->warn("Refused a farm message from {}: {}", peer_ip, parsed.error().detail());
    return std::nullopt;
  }
  return to_json_text(handle_heartbeat(s, parsed->value, peer_ip));
}

// The same for bytes still in their frame. They must hold a complete message, since the reader is
// fed once.
std::optional<std::string> answer_request(const LinkServerContext& s, std::string_view bytes,
                                          const std::string& peer_ip) {
  FrameReader reader;
  if (reader.feed(bytes) != FrameReader::State::Done) return std::nullopt;
  auto reply = answer_request_body(s, reader.take_body(), peer_ip);
  if (!reply) return std::nullopt;
  return frame_message(*reply);
}

// ---- Worker side ----

std::vector<std::string> WorkerLinkState::current_jobs() const {
  // A job whose end is known is left out here, though it stays in `jobs` until the coordinator
  // acknowledges that end.
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [id, held] : jobs)
    if (!held.end) out.push_back(id);
  return out;
}

// The jobs stay in `state`, so a later heartbeat can read their final status and report it. A job
// that cannot be stopped is logged and the rest still get their turn.
void stop_farm_jobs(const WorkerLinkParams& p, const WorkerLinkState& state, const std::vector<std::string>& ids,
                    std::string_view why) {
  for (const auto& id : ids) {
    {
      // The lock covers just the lookup and is not held while the job is being stopped.
      std::lock_guard lock(state.mu);
      auto it = state.jobs.find(id);
      // Only a farm job of this station that has not ended.
      if (it == state.jobs.end() || it->second.end) continue;
    }
    Result<void> r;
    // Without a stop function, just a job still waiting in the queue can be cancelled; the update
    // does not match one that runs.
    if (p.stop_job) r = p.stop_job(id);
    else if (auto changed = p.db->execute("UPDATE jobs SET status = 'cancelled' WHERE id = ?1 AND status = 'queued'", {id});
             !changed)
      r = fail(changed.error());
    if (r) log()->info("Farm job {} stopped: {}", id, why);
    else log()->warn("Farm job {} not stopped ({}): {}", id, why, r.error().message());
  }
}

// Stops farm jobs and forgets them without reporting an end. An empty `which` selects every job
// that has not ended. Jobs with a known end are kept, so their result can still reach the
// coordinator.
void drop_farm_jobs(const WorkerLinkParams& p, WorkerLinkState& state, std::string_view why,
                    const std::function<bool(const WorkerLinkState::Held&)>& which) {
  std::vector<std::string> mine;
  {
    std::lock_guard lock(state.mu);
    for (const auto& [id, held] : state.jobs)
      if (!held.end && (!which || which(held))) mine.push_back(id);
  }
  if (mine.empty()) return;
  // Stopped before they are erased, because stop_farm_jobs skips an id it does not find in
  // state.jobs.
  stop_farm_jobs(p, state, mine, why);
  std::lock_guard lock(state.mu);
  for (const auto& id : mine) {
    state.jobs.erase(id);
    // Bounded: a station holds a few farm jobs at a time.
    if (state.taken_back.size() >= 4096) state.taken_back.erase(state.taken_back.begin());
    // Marks the cancelled row this leaves behind as a withdrawal: if the job is handed over again,
    // it runs again instead of being reported as cancelled.
    state.taken_back.insert(id);
  }
}

// Before the first accepted reply there is no lease and nothing to enforce. With a lease of 30 s
// and the last accepted heartbeat sent at second 100, a call at second 130 returns false and one
// just after it stops the jobs. With no running job left, later calls return false until a new one
// arrives.
bool fence_silent_worker(const WorkerLinkParams& p, WorkerLinkState& state, std::chrono::steady_clock::time_point now) {
  std::chrono::seconds lease{};
  {
    std::lock_guard lock(state.mu);
    if (!state.lease || now - state.last_accepted <= *state.lease) return false;
    lease = *state.lease;
  }
  if (state.current_jobs().empty()) return false;
  log()->warn("No reply from the coordinator within its lease of {} s: this worker stops its farm jobs before the "
              "coordinator takes them back",
              lease.count());
  drop_farm_jobs(p, state, "no reply from the coordinator within its lease");
  return true;
}

// Aims at three heartbeats within a lease, but not below one second. An interval of 10 s with a
// lease of 15 s gives 5 s; a lease of 2 s divides to 0 and gives 1 s. An interval of 0 counts as
// 1.
std::chrono::seconds heartbeat_period(std::uint32_t interval_secs, std::optional<std::chrono::seconds> lease) {
  auto period = std::chrono::seconds(std::max<std::uint32_t>(1, interval_secs));
  if (lease) period = std::min(period, std::max(std::chrono::seconds(1), *lease / 3));
  return period;
}

namespace {

// Why a handed job is not run here: a folder of it this station does not report.
std::optional<std::string> unreachable_folder(std::string_view type, std::string_view payload,
                                              const std::vector<std::string>& reachable) {
  // A job whose folders cannot be told from its payload cannot be checked, so it is refused. One
  // unreachable folder is enough to refuse the others too.
  const auto paths = job_paths(type, payload);
  if (paths.empty()) return std::string("no folder of this job is known to this station");
  for (const auto& path : paths)
    if (!reaches(reachable, path)) return fmt::format("{} is not reachable from this station", path);
  return std::nullopt;
}

}  // namespace

// One round trip with the coordinator. Apart from a removal, the reply takes effect only after its
// handed jobs have been read without error. When the exchange fails, ends and refusals stay in
// `state` and go out with the next heartbeat.
Result<void> worker_heartbeat_once(WorkerLinkParams& p, WorkerLinkState& state, const std::string& host,
                                   std::uint16_t port) {
  if (!p.tls) return fail(AppError::RenderFarm("Heartbeat to {}:{} not sent: no cluster key", host, port));
  // Taken before sending: a lease counted from here ends no later than one counted from the
  // heartbeat's arrival at the coordinator.
  const auto sent = std::chrono::steady_clock::now();
  // The ends of farm jobs not yet acknowledged, and the refusals.
  json ended = json::array();
  json refused = json::array();
  std::uint64_t request = 0;
  {
    std::lock_guard lock(state.mu);
    for (auto& [id, held] : state.jobs) {
      auto& end = held.end;
      if (!end) {
        // The station's own queue runs the job, so its end is found by reading the row. If the
        // query fails, the job is listed as running once more.
        auto row = p.db->query_opt("SELECT status, result_json, error_message FROM jobs WHERE id = ?1", {id});
        if (row && *row) {
          auto status = (*row)->text(0);
          if (status && (*status == "completed" || *status == "failed" || *status == "cancelled")) {
            json e{{"job_id", id}, {"status", *status}};
            if (auto r = (*row)->opt_text(1); r && *r) e["result_json"] = **r;
            if (auto m = (*row)->opt_text(2); m && *m) e["error"] = **m;
            // Kept in the state, so the same end goes out with each heartbeat until it is
            // acknowledged, without another look at the row.
            end = e;
          }
        }
      }
      if (end) ended.push_back(*end);
    }
    for (const auto& [id, why] : state.refused) refused.push_back(json{{"job_id", id}, {"error", why}});
    request = ++state.next_request;
  }
  // One list is both reported to the coordinator and used below to judge the handed jobs, so the
  // two agree even if a volume is mounted meanwhile.
  const auto reachable =
      reachable_folders(p.volume_mount_points ? p.volume_mount_points() : std::vector<std::string>{});
  WorkerInfo me;
  me.instance_id = p.instance_id;
  me.hostname = p.hostname;
  me.port = p.port;
  // The standard library may return 0 here when it cannot tell the number.
  me.capabilities.cpu_cores = std::max(1u, std::thread::hardware_concurrency());
  me.capabilities.os = "Linux";
  me.capabilities.max_concurrent_jobs = p.max_concurrent_jobs;
  me.capabilities.accessible_paths = reachable;
  // Read after the ends: a job whose end was found above is in `ended`, and the others are listed
  // here. A job missing from both would count as lost at the coordinator.
  me.current_jobs = state.current_jobs();
  me.status = me.current_jobs.empty() ? WorkerStatus::Online : WorkerStatus::Busy;
  me.last_heartbeat = base::now_utc_rfc3339();
  me.registered_at = me.last_heartbeat;
  const json body{{"ended", ended},
                  {"refused", refused},
                  {"request", request},
                  {"sent_at", base::now_utc_rfc3339()},
                  {"session", p.session},
                  {"worker", to_unordered(worker_info_to_json(me))}};
  // state.mu is not held during the exchange, so fence_silent_worker can still stop the jobs while
  // this call waits.
  auto reply = exchange(*p.tls, host, port, to_json_text(body), {p.exchange_deadline, p.on_verified});
  if (!reply) return fail(AppError::RenderFarm("Heartbeat to {}:{} failed: {}", host, port, reply.error().detail()));
  auto parsed = base::parse_json_text(*reply, AppError::Kind::RenderFarm);
  if (!parsed || !parsed->value.is_object())
    return fail(AppError::RenderFarm("Heartbeat to {}:{} failed: a malformed reply", host, port));
  const json answer = std::move(parsed->value);
  const json re = answer.value("re", json());
  // A reply to an earlier heartbeat or to a former session must not renew the lease or hand out
  // jobs.
  if (!re.is_object() || re.value("session", json()) != json(p.session) || re.value("request", json()) != json(request))
    return fail(AppError::RenderFarm("Heartbeat to {}:{} failed: the reply answers another request", host, port));
  HOLVEX_TRY(const auto coordinator_session, peer_field<std::string>(answer, "session", ""));
  HOLVEX_TRY(const auto lease, peer_field<std::optional<std::uint32_t>>(answer, "lease_secs", std::nullopt));
  if (coordinator_session.empty() || !lease)
    return fail(AppError::RenderFarm("Heartbeat to {}:{} failed: the reply gives no session or lease", host, port));
  if (answer.contains("error")) {
    HOLVEX_TRY(auto why, peer_field<json>(answer, "error", json()));
    // Any other error leaves the jobs running until the lease ends.
    if (why == kRemovedAnswer) drop_farm_jobs(p, state, "the coordinator removed this worker");
    return fail(AppError::RenderFarm("Heartbeat refused: {}", why.is_string() ? why.get<std::string>() : to_json_text(why)));
  }
  // Every handed job read before any is queued.
  struct Handed {
    std::string id, job_type, payload_json;
    std::int64_t priority = 0;
    std::string refused;  // why the payload is not queued
  };
  std::vector<Handed> handed;
  if (answer.contains("jobs") && answer["jobs"].is_array()) {
    for (const auto& j : answer["jobs"]) {
      if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) continue;
      Handed h{j["id"].get<std::string>(), "", "", 0, ""};
      HOLVEX_TRY(h.job_type, peer_field<std::string>(j, "job_type", ""));
      HOLVEX_TRY(h.priority, peer_field<std::int64_t>(j, "priority", 0));
      HOLVEX_TRY(h.payload_json, peer_field<std::string>(j, "payload_json", "{}"));
      // A payload nested too deep to read is never queued: it goes back to the coordinator as
      // a failed end, so no worker of the farm runs it.
      if (auto readable = base::refuse_deep_json_text(h.payload_json, AppError::Kind::RenderFarm); !readable)
        h.refused = fmt::format("Invalid job payload: {}", readable.error().detail());
      handed.push_back(std::move(h));
    }
  }
  // Jobs handed by an earlier session of a coordinator (it started again, or another took over)
  // are no longer that coordinator's running jobs: a copy here would run beside a new one.
  drop_farm_jobs(p, state, "handed by a coordinator session that has ended",
                 [&](const WorkerLinkState::Held& h) { return h.coordinator_session != coordinator_session; });
  {
    std::lock_guard lock(state.mu);
    // Reached just for an accepted reply, so refusals and failed exchanges let the lease run out.
    state.last_accepted = std::max(state.last_accepted, sent);
    state.lease = std::chrono::seconds(*lease);
  }
  std::vector<std::string> to_stop;
  if (answer.contains("cancel") && answer["cancel"].is_array())
    for (const auto& id : answer["cancel"])
      if (id.is_string()) to_stop.push_back(id.get<std::string>());
  // Called before the lock below, because it takes state.mu itself. The stopped jobs stay in the
  // state, and a later heartbeat reports how they ended.
  stop_farm_jobs(p, state, to_stop, "cancelled by the coordinator");
  // Held to the end, database calls included, so the fence thread does not run between the
  // queueing of a job and its entry in state.jobs.
  std::lock_guard lock(state.mu);
  if (answer.contains("acked") && answer["acked"].is_array())
    for (const auto& id : answer["acked"])
      if (id.is_string()) {
        // Acknowledgements come before the handed jobs, so an id that ended or was refused earlier
        // and is handed out again in this reply is not mistaken for a duplicate.
        state.jobs.erase(id.get<std::string>());
        state.refused.erase(id.get<std::string>());
      }
  for (const auto& j : handed) {
    const std::string& id = j.id;
    if (!j.refused.empty()) {
      log()->warn("Farm job {} from the coordinator refused: {}", id, j.refused);
      // Held as a job that has already failed, so the next heartbeat reports an end. A refusal
      // would make the coordinator try another worker.
      state.jobs.insert_or_assign(
          id, WorkerLinkState::Held{coordinator_session, json{{"job_id", id}, {"status", "failed"}, {"error", j.refused}}});
      continue;
    }
    if (state.jobs.contains(id) || state.refused.contains(id)) continue;  // handed twice: the one here stands
    // Only where every folder of it is among those this station reports: whoever holds the key
    // cannot make it read or write elsewhere.
    if (auto why = unreachable_folder(j.job_type, j.payload_json, reachable)) {
      log()->warn("Farm job {} from the coordinator refused: {}", id, *why);
      // Goes out as a refusal with the next heartbeat, and the coordinator then looks for another
      // place for the job.
      state.refused[id] = *why;
      continue;
    }
    // Run under the coordinator's id, in this station's own queue.
    auto row = p.db->query_opt("SELECT status, result_json, error_message FROM jobs WHERE id = ?1", {id});
    if (!row) {
      log()->warn("Farm job {} from the coordinator not queued: {}", id, row.error().message());
      continue;
    }
    if (!*row) {
      auto r = p.db->execute("INSERT INTO jobs (id, job_type, status, priority, payload_json, created_at, assigned_to) "
                             "VALUES (?1, ?2, 'queued', ?3, ?4, ?5, 'local')",
                             {id, j.job_type, j.priority, j.payload_json, base::now_utc_rfc3339()});
      // A job that could not be stored stays out of the state, so it is not listed and the
      // coordinator queues it again after enough misses.
      if (!r) {
        log()->warn("Farm job {} from the coordinator not queued: {}", id, r.error().message());
        continue;
      }
      state.jobs.emplace(id, WorkerLinkState::Held{coordinator_session, std::nullopt});
      log()->info("Farm job {} received from the coordinator", id);
      continue;
    }
    const auto status = (*row)->text(0).value_or("");
    const bool ended_here = status == "completed" || status == "failed" || status == "cancelled";
    // An existing row leaves three ways. Completed, failed, or cancelled for good: that end is
    // reported. Cancelled because the job was taken back: it is queued anew further down. Anything
    // else is still active here and ends in the warning at the bottom.
    if (ended_here && !(status == "cancelled" && state.taken_back.contains(id))) {
      // It ran here to its end already: the coordinator is told that end, never a second run.
      json e{{"job_id", id}, {"status", status}};
      if (auto r = (*row)->opt_text(1); r && *r) e["result_json"] = **r;
      if (auto m = (*row)->opt_text(2); m && *m) e["error"] = **m;
      state.jobs.insert_or_assign(id, WorkerLinkState::Held{coordinator_session, std::move(e)});
      log()->warn("Farm job {} from the coordinator already ended here ({}): its end is sent instead of a second run",
                  id, status);
      continue;
    }
    // The old result, error and times are cleared along with the status, so nothing from the first
    // run can be reported as the outcome of the second.
    if (ended_here) {
      // Stopped here when the coordinator took it back: handed again, it runs again.
      auto r = p.db->execute(
          "UPDATE jobs SET job_type = ?2, status = 'queued', priority = ?3, payload_json = ?4, progress_pct = 0.0, "
          "result_json = NULL, error_message = NULL, started_at = NULL, completed_at = NULL, worker_id = NULL, "
          "assigned_to = 'local' WHERE id = ?1 AND status = 'cancelled'",
          {id, j.job_type, j.priority, j.payload_json});
      if (r && *r > 0) {
        // The mark serves once: if the second run is cancelled, that is an end to report.
        state.taken_back.erase(id);
        state.jobs.emplace(id, WorkerLinkState::Held{coordinator_session, std::nullopt});
        log()->info("Farm job {} received from the coordinator again", id);
        continue;
      }
    }
    // One still stopping is not listed, so the coordinator hands the job out again later.
    log()->warn("Farm job {} from the coordinator not queued: an earlier copy is still running here", id);
  }
  return {};
}

std::string address_of(const DiscoveredInstance& c) { return c.ip_address.empty() ? c.hostname : c.ip_address; }

namespace {

// All four fields must agree, so a station that comes back with another address or port is a
// different candidate.
bool same_station(const DiscoveredInstance& a, const DiscoveredInstance& b) {
  return a.instance_id == b.instance_id && a.ip_address == b.ip_address && a.hostname == b.hostname && a.port == b.port;
}

}  // namespace

// The name loses its final dot first, since ".local." would not match the ".local" suffix.
// "studio.local." without an IP on port 7000 gives the name "studio" and the address
// "studio.local.:7000".
FollowedCoordinator followed_of(const DiscoveredInstance& c) {
  std::string host = c.hostname;
  if (host.ends_with('.')) host.pop_back();
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  return {host, fmt::format("{}:{}", address_of(c), c.port)};
}

// One round of following: a heartbeat to the current coordinator or, when there is none or it is
// given up, a probe of the candidates and a first heartbeat to the one that answered. Returns the
// coordinator now followed, which after a tolerated failure is still the current one.
std::optional<DiscoveredInstance> follow_step(FollowState& state, const std::vector<DiscoveredInstance>& candidates,
                                              const HeartbeatFn& heartbeat, const ProbeFn& probe,
                                              std::optional<DiscoveredInstance>* last) {
  std::optional<DiscoveredInstance> left;
  if (state.current) {
    // Followed while it answers under the key, advertised or not: an advertisement proves
    // nothing, and one a keyless host spoofs away must not part the worker from its coordinator.
    const bool advertised = std::ranges::any_of(candidates, [&](const auto& c) { return same_station(c, *state.current); });
    auto r = heartbeat(address_of(*state.current), state.current->port);
    if (r) {
      state.failures = 0;
      return state.current;
    }
    // Failures count just while the coordinator is advertised, and a success resets them. With a
    // limit of 3, two failures in a row return it unchanged and the third starts the search.
    log()->warn("{}", r.error().detail());
    // One that is no longer advertised and fails is left at once.
    if (advertised && ++state.failures < FollowState::kFollowFailures) return state.current;
    if (advertised)
      log()->warn("Coordinator {} failed {} heartbeats in a row; looking for another", state.current->hostname,
                  state.failures);
    else log()->info("Coordinator {} is no longer advertised nor answers; looking for a coordinator", state.current->hostname);
    // Remembered so that it is tried after all others, yet can still be taken if no other answers.
    left = state.current;
    state.current.reset();
    state.failures = 0;
  }
  if (candidates.empty()) return std::nullopt;
  // The one followed last comes first, unless it is the one just left, which comes last.
  std::vector<DiscoveredInstance> order;
  const auto is = [](const std::optional<DiscoveredInstance>& o, const DiscoveredInstance& c) {
    return o && same_station(c, *o);
  };
  // With candidates A, B and C, and C followed before this search, the order is C, A, B. If B has
  // just been given up, the order is A, C, B.
  const std::optional<DiscoveredInstance> before = last && !left ? *last : std::nullopt;
  for (const auto& c : candidates)
    if (is(before, c)) order.push_back(c);
  for (const auto& c : candidates)
    if (!is(before, c) && !is(left, c)) order.push_back(c);
  for (const auto& c : candidates)
    if (is(left, c)) order.push_back(c);
  // The flag tells the probe that the first entry is the one followed before. The answer is an
  // index into `order`, not into `candidates`.
  const auto answered = probe(order, before && !order.empty() && is(before, order.front()));
  if (!answered) return std::nullopt;
  const auto& c = order[*answered];
  // A completed handshake does not suffice: the station is followed once it accepts a heartbeat.
  // If it does not, the search starts again with the next round.
  if (auto r = heartbeat(address_of(c), c.port); !r) {
    log()->warn("{}", r.error().detail());
    return std::nullopt;
  }
  log()->info("Following coordinator {} ({}:{})", c.hostname, address_of(c), c.port);
  state.current = c;
  if (last) *last = c;
  return state.current;
}

// ---- The link's lifetime ----

struct FarmLink {
  // Makes calls of update_farm_link take turns, so two changes of the configuration cannot both
  // start a listener or a worker.
  std::mutex mu;
  // Coordinator.
  std::shared_ptr<Listener> listener;
  std::shared_ptr<LinkServerContext> server_ctx;
  // The settings the running listener was started with. Empty while none runs, so a failed start
  // is tried again at the next update.
  std::string server_key;
  // Worker.
  std::shared_ptr<std::atomic<bool>> worker_stop;
  std::string worker_key;
  // Outlives each restart of the worker threads, so held jobs, unsent ends and the lease carry
  // over.
  std::shared_ptr<WorkerLinkState> worker_state = std::make_shared<WorkerLinkState>();
  // The channel's contexts, and the cluster name and key they were derived from.
  std::string tls_for;
  std::shared_ptr<const LinkTls> tls;
};

// Creates the link when needed, so callers that come before the first update_farm_link get the
// same state the threads will use.
std::shared_ptr<WorkerLinkState> worker_link_state(RenderFarm& farm) {
  std::lock_guard lock(farm.mu);
  if (!farm.link) farm.link = std::make_shared<FarmLink>();
  return farm.link->worker_state;
}

// Null while this station does not listen. farm.mu is released before link->mu is taken.
std::shared_ptr<Listener> farm_listener(RenderFarm& farm) {
  std::shared_ptr<FarmLink> link;
  {
    std::lock_guard lock(farm.mu);
    link = farm.link;
  }
  if (!link) return nullptr;
  std::lock_guard lock(link->mu);
  return link->listener;
}

namespace {

// How long the advertised coordinators have, side by side, to complete a handshake.
constexpr auto kProbeDeadline = std::chrono::seconds(2);

}  // namespace

// Brings the link in line with the configuration. Each role has a text key made of its settings,
// and a differing key stops the old side and starts a new one. With unchanged settings just the
// listener's coordinator pointer is refreshed.
void update_farm_link(RenderFarm& farm) {
  RenderFarmConfig c;
  bool running = false;
  std::string id;
  std::shared_ptr<FarmLink> link;
  std::shared_ptr<FarmCoordinator> coordinator;
  {
    // Everything needed is copied here, so farm.mu is not held while keys are derived and
    // listeners started.
    std::lock_guard lock(farm.mu);
    c = farm.get_farm_config_snapshot();
    running = farm.running->load();
    id = farm.instance_id;
    if (!farm.link) farm.link = std::make_shared<FarmLink>();
    link = farm.link;
    coordinator = farm.current_coordinator;
  }
  if (!farm.context.runtime || !farm.context.db) return;
  bool serve = running && c.mode == FarmMode::Coordinator && !c.psk.empty();
  bool send = running && c.mode == FarmMode::Worker && !c.psk.empty();
  std::unique_lock lock(link->mu);
  std::shared_ptr<const LinkTls> tls;
  if (serve || send) {
    // Derived once per change of the key or the cluster: a tenth of a second of one core.
    const std::string want = c.cluster_name + '\0' + c.psk;
    // The null byte between name and key keeps pairs apart: "ab" with "c" and "a" with "bc" would
    // otherwise join to the same text. The old contexts go first, so a failed derivation leaves
    // none behind.
    if (!link->tls || link->tls_for != want) {
      link->tls.reset();
      link->tls_for.clear();
      auto key = derive_link_key(c.psk, c.cluster_name);
      auto made = key ? make_link_tls(*key) : Result<std::shared_ptr<const LinkTls>>(fail(key.error()));
      if (!made) {
        log()->error("The farm link cannot start: {}", made.error().detail());
      } else {
        link->tls = *made;
        link->tls_for = want;
      }
    }
    tls = link->tls;
    // Without contexts neither role can run. The keys below then come out empty, which stops a
    // link still running under earlier settings.
    if (!tls) serve = send = false;
  }
  const std::string server_key =
      serve ? fmt::format("{}|{}|{}|{}", c.port, c.cluster_name, c.psk, c.heartbeat_timeout_secs) : "";
  const std::string worker_key = send ? fmt::format("{}|{}|{}|{}|{}", c.cluster_name, c.psk, c.heartbeat_interval_secs,
                                                    c.heartbeat_timeout_secs, c.max_concurrent_jobs)
                                      : "";
  // A worker that stops being one (farm disabled, another role, no key) keeps none of the
  // farm's jobs running: the coordinator queues them again.
  const bool drop_jobs = !send && link->worker_stop != nullptr;
  // The listener stays up and just learns which coordinator object is the current one.
  if (link->listener && link->server_key == server_key) {
    std::lock_guard l(link->server_ctx->mu);
    link->server_ctx->coordinator = coordinator;
  }
  if (link->server_key != server_key) {
    if (link->listener) {
      link->listener->stop();
      // Heartbeats still being answered add nobody after this; a station that is no longer a
      // coordinator keeps none of its workers.
      std::unique_lock registry(link->server_ctx->registry->mu);
      link->server_ctx->open->store(false);
      // After a mere change of settings the workers stay listed and go on with the new listener.
      if (!serve) link->server_ctx->registry->value.clear();
      link->listener.reset();
      link->server_ctx.reset();
    }
    link->server_key.clear();
    if (serve) {
      auto ctx = std::make_shared<LinkServerContext>();
      ctx->heartbeat_timeout_secs = c.heartbeat_timeout_secs;
      ctx->registry = farm.worker_registry;
      ctx->coordinator = coordinator;
      ctx->db = farm.context.db;
      ctx->events = farm.context.events;
      ctx->instance_id = id;
      // Each start of the listener is a new session, and workers drop the unfinished jobs of the
      // old one when they see it. So even a change of port or heartbeat timeout stops farm jobs
      // that are running.
      ctx->session = base::uuid_v4();
      ctx->here = farm.context.volume_mount_points;
      ctx->cancels = farm.remote_cancels;
      ctx->removed = farm.removed_workers;
      // The handler owns a reference to the context, so a request still being answered keeps it
      // alive after the link has let go of it.
      auto listener = Listener::start(
          farm.context.runtime->io(), c.port, tls, farm.context.listener,
          [ctx](std::string body, const std::string& ip) { return answer_request_body(*ctx, body, ip); },
          [peers = farm.peers](const std::string& ip) {
            if (peers) peers->handshake_completed(ip);
          });
      if (!listener) {
        log()->error("Failed to listen for farm workers on port {}: {}", c.port, listener.error().detail());
      } else {
        link->listener = *listener;
        link->server_ctx = ctx;
        link->server_key = server_key;
        log()->info("Farm link listening on port {}", c.port);
      }
    }
  }
  if (link->worker_key != worker_key) {
    // The old threads are detached and not waited for. They see the flag between two steps and end
    // by themselves; what they use is copied or shared, so it lives as long as they do.
    if (link->worker_stop) link->worker_stop->store(true);
    link->worker_stop.reset();
    {
      std::unique_lock l(farm.followed->mu);
      farm.followed->value.reset();
    }
    link->worker_key = worker_key;
    if (send) {
      // Each start gets a flag of its own. Clearing a shared one would revive threads that had not
      // yet noticed the stop.
      auto stop = std::make_shared<std::atomic<bool>>(false);
      link->worker_stop = stop;
      // The lease of the last accepted reply still holds: the jobs kept across this restart (a
      // key changed here alone reaches no coordinator) stop when it ends, as the coordinator
      // takes them back.
      WorkerLinkParams p;
      p.instance_id = id;
      p.hostname = mdns_host_name(platform::host_name());
      p.port = c.port;
      p.tls = tls;
      p.max_concurrent_jobs = c.max_concurrent_jobs;
      p.db = farm.context.db;
      p.volume_mount_points = farm.context.volume_mount_points;
      // A new session for each start, which the coordinator has to echo in its replies.
      p.session = base::uuid_v4();
      p.stop_job = farm.context.stop_local_job;
      p.on_verified = [peers = farm.peers](const std::string& address) {
        if (peers) peers->handshake_completed(address);
      };
      // The heartbeat loop has its own thread because a round may wait on the network.
      std::thread([p, stop, state = link->worker_state, peers = farm.peers, followed = farm.followed,
                   cluster = c.cluster_name, interval = c.heartbeat_interval_secs]() mutable {
        FollowState follow;
        std::set<std::string> warned;
        auto next_quiet_line = std::chrono::steady_clock::now();
        const HeartbeatFn beat = [&](const std::string& host, std::uint16_t port) {
          return worker_heartbeat_once(p, *state, host, port);
        };
        const ProbeFn probe = [&](const std::vector<DiscoveredInstance>& candidates, bool first_followed_last) {
          std::vector<ProbeTarget> targets;
          // Kept in the order of the candidates, since the returned index is used for both lists.
          for (const auto& c : candidates) targets.push_back({address_of(c), c.port});
          auto answered = probe_side_by_side(*p.tls, targets, kProbeDeadline, first_followed_last, p.on_verified);
          // Said once a minute: a keyless advert is tried at every round.
          if (!answered && std::chrono::steady_clock::now() >= next_quiet_line) {
            next_quiet_line = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            log()->warn("None of the {} advertised coordinators of cluster '{}' completed a handshake under the "
                        "cluster key",
                        candidates.size(), cluster);
          }
          return answered;
        };
        while (!stop->load()) {
          // Copied out and back, because follow_step leads to worker_heartbeat_once, which locks
          // state->mu itself.
          std::optional<DiscoveredInstance> last;
          {
            std::lock_guard lock(state->mu);
            last = state->last_followed;
          }
          auto now = follow_step(
              follow, same_protocol(peers ? peers->coordinators_of(cluster) : std::vector<DiscoveredInstance>{}, warned),
              beat, probe, &last);
          std::optional<std::chrono::seconds> lease;
          {
            std::lock_guard lock(state->mu);
            state->last_followed = last;
            lease = state->lease;
          }
          // A thread told to stop during its round leaves this value to its successor.
          if (!stop->load()) {
            std::unique_lock lock(followed->mu);
            followed->value = now ? std::optional(followed_of(*now)) : std::nullopt;
          }
          // Slept in slices of 100 ms, so a stop is noticed soon and not a whole period later.
          const auto until = std::chrono::steady_clock::now() + heartbeat_period(interval, lease);
          while (!stop->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }).detach();
      // Apart from the heartbeats, which may wait seconds on an exchange.
      std::thread([p, stop, state = link->worker_state] {
        while (!stop->load()) {
          fence_silent_worker(p, *state, std::chrono::steady_clock::now());
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }).detach();
    }
  }
  const auto state = link->worker_state;
  // Released before the jobs are stopped, so other updates and farm_listener do not wait for that.
  lock.unlock();
  if (drop_jobs) {
    // drop_farm_jobs needs just the database and the stop function, so the other parameters stay
    // unset.
    WorkerLinkParams p;
    p.db = farm.context.db;
    p.stop_job = farm.context.stop_local_job;
    drop_farm_jobs(p, *state, "the farm link of this worker stopped");
  }
}

}  // namespace holvex::render_farm
