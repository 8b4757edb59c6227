/*
 * Runs the exchange with the portal: under the engine's run mutex, one settings snapshot goes
 * through the runtime refresh, the deployment pull, the analytics upload and the outbox push. A
 * failure of the first three ends in a log line, and the push's outcome is what the run returns.
 * The database is used in short separate calls around the network requests, so outbox rows carry
 * their progress in their status: due, syncing, then sent or failed. The loop is a chain in which
 * a cycle makes its run on the blocking pool and then arms a timer for the next.
 */
#include "portal_sync/sync.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "portal_sync/analytics.hpp"
#include "portal_sync/client.hpp"
#include "portal_sync/config_store.hpp"
#include "portal_sync/deployments.hpp"
#include "portal_sync/outbox.hpp"
#include "portal_sync/runtime_flags.hpp"
#include "portal_sync/signing.hpp"

namespace holvex::portal_sync {

namespace {

auto log() { return base::log::logger("holvex_lib::portal_sync"); }

// What a row's last_error says of a run's failure: the portal's texts as they are, other
// failures with their kind.
std::string row_error_text(const AppError& e) {
  return e.kind() == AppError::Kind::Cloud ? e.detail() : format_app_error(e);
}

// Books the same failure on the whole batch, then returns it as an error. When the booking itself
// fails, that database error is returned instead, and rows still syncing are left for
// push_outbox_batch to settle.
Result<std::uint32_t> failed_push(db::Database& db, const std::vector<OutboxRow>& batch, const PortalSyncConfig& config,
                                  const std::string& message) {
  HOLVEX_TRY_VOID(record_sync_failure(db, batch, config, message));
  return fail(AppError::Cloud(message));
}

// Steps 3 to 9 of a push, once the rows are "syncing".
Result<std::uint32_t> deliver(db::Database& db, const PortalSyncConfig& config, const std::vector<OutboxRow>& batch) {
  std::string body;
  // An exception is turned into an error here so that control returns to push_outbox_batch, which
  // must still settle the rows already marked syncing.
  try {
    body = write_sync_envelope(config.station_id, batch);
  } catch (const std::exception& e) {
    return fail(AppError::Cloud("Failed to serialize sync envelope: {}", e.what()));
  }
  const std::string signature = sign_portal_request(config.station_id, body, config.station_secret);
  const PortalClient client(config);
  auto reply = client.send(
      "POST", "/api/v1/sync/events",
      {{"x-station-id", config.station_id}, {"x-station-signature", signature}, {"content-type", "application/json"}},
      body);
  if (!reply) return failed_push(db, batch, config, "sync request failed: " + reply.error());
  if (!reply->ok())
    return failed_push(db, batch, config, "sync endpoint returned " + portal_status_text(reply->status));
  // An unreadable acknowledgement returns without touching the rows: it is unknown which events
  // were taken, and push_outbox_batch gives the whole batch its retry.
  if (!reply->body_error.empty()) return fail(AppError::Cloud("Invalid sync ACK payload: {}", reply->body_error));
  auto ack = parse_sync_ack(reply->body);
  if (!ack) return fail(AppError::Cloud("Invalid sync ACK payload: {}", ack.error().detail()));

  // The portal names events by idempotency key, the table is updated by row id, so keys are
  // matched against this batch. A key that belongs to no row here is ignored, and one listed twice
  // still counts its row once.
  const std::unordered_set<std::string> accepted(ack->accepted.begin(), ack->accepted.end());
  std::vector<std::string> sent;
  for (const auto& row : batch)
    if (accepted.contains(row.idempotency_key)) sent.push_back(row.id);
  return db.with([&](db::Connection& c) -> Result<std::uint32_t> {
    HOLVEX_TRY_VOID(mark_outbox_sent(c, sent));
    // A rejection is not final: the row gets a next attempt like any other failure, with the
    // portal's reason as its error. With retry_count 3 and an initial delay of 30 seconds, the
    // wait is 30 × 8 = 240 seconds unless the cap is lower.
    for (const auto& rejected : ack->rejected) {
      const auto row = std::find_if(batch.begin(), batch.end(),
                                    [&](const OutboxRow& r) { return r.idempotency_key == rejected.idempotency_key; });
      if (row == batch.end()) continue;
      HOLVEX_TRY_VOID(mark_outbox_failed(c, row->id, compute_next_attempt(row->retry_count, config), rejected.reason));
    }
    // A readable acknowledgement counts as a successful exchange even if it rejected every event;
    // the reasons stay on the rows.
    HOLVEX_TRY_VOID(set_portal_sync_value(c, kLastSuccessAtKey, base::now_utc_rfc3339()));
    HOLVEX_TRY_VOID(set_portal_sync_value(c, kLastErrorKey, ""));
    return static_cast<std::uint32_t>(sent.size());
  });
}

void schedule_cycle(const std::shared_ptr<PortalSyncEngine>& engine, base::Runtime& runtime, std::chrono::seconds wait);

// The next cycle is armed only after this run has ended, so the cycles of one chain do not overlap
// and the wait counts from the end of a run. Disabled settings skip the run but still arm the
// timer, which is how a later enabling gets noticed.
void run_cycle(const std::shared_ptr<PortalSyncEngine>& engine, base::Runtime& runtime) {
  const PortalSyncConfig config = engine->snapshot_config();
  if (config.enabled) {
    if (auto r = run_portal_sync(*engine); !r) log()->warn("Portal sync run failed: {}", format_app_error(r.error()));
  }
  // Uses the snapshot from the start of the cycle: an interval changed during the run takes effect
  // one cycle later.
  schedule_cycle(engine, runtime, sync_loop_wait(config));
}

void schedule_cycle(const std::shared_ptr<PortalSyncEngine>& engine, base::Runtime& runtime,
                    std::chrono::seconds wait) {
  // The handler has to own the timer, because destroying it when this function returns would
  // cancel the wait. It keeps the engine alive too, but holds the runtime by plain reference, so
  // the runtime must outlive the chain.
  auto timer = std::make_shared<asio::steady_timer>(runtime.io(), wait);
  timer->async_wait([engine, timer, &runtime](const std::error_code& ec) {
    // A run waits on the portal: it goes to the blocking pool, never holding a scheduler thread.
    if (!ec) (void)runtime.spawn_blocking([engine, &runtime] { run_cycle(engine, runtime); });
  });
}

// The organisation's endpoints: its id is one path segment whatever the settings hold (a
// "/", "..", "?" or "#" in it would name another endpoint, or another organisation's).
std::string org_path(const PortalSyncConfig& config, std::string_view tail) {
  return "/api/v1/orgs/" + base::percent_encode(config.org_id, false) + std::string(tail);
}

}  // namespace

// Fetches the due rows, marks them syncing, delivers them and settles what is left. Fetch and mark
// are separate database calls; it is the run mutex held by run_portal_sync that keeps another run
// from picking the same rows in between, so a direct caller needs the same exclusion.
Result<std::uint32_t> push_outbox_batch(PortalSyncEngine& engine, const PortalSyncConfig& config) {
  auto& db = *engine.database();
  const std::string now = base::now_utc_rfc3339();
  HOLVEX_TRY(auto batch, db.with([&](db::Connection& c) { return fetch_outbox_batch(c, now, config.max_batch_size); }));
  if (batch.empty()) return 0u;
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const auto& row : batch) ids.push_back(row.id);
  HOLVEX_TRY_VOID(db.with([&](db::Connection& c) { return mark_outbox_syncing(c, ids); }));

  auto outcome = deliver(db, config, batch);
  // Rows the push left "syncing" would never be selected again: they wait for a retry instead.
  const std::string why = outcome ? std::string("not acknowledged by the portal") : row_error_text(outcome.error());
  // Runs after success and failure alike and changes only rows still syncing. Of 10 rows with 7
  // accepted and 2 rejected, the tenth becomes failed here and the push still answers 7. An error
  // at this point is only logged, so that it does not hide the outcome; such rows wait for
  // fail_interrupted_pushes at the next start.
  if (auto settled = db.with([&](db::Connection& c) { return fail_unanswered_rows(c, batch, config, why); }); !settled)
    log()->warn("Failed to schedule the unanswered outbox events again: {}", format_app_error(settled.error()));
  return outcome;
}

Result<void> refresh_runtime_config(PortalSyncEngine& engine, const PortalSyncConfig& config) {
  std::string path = org_path(config, "/runtime/desktop?station_id=") +
                     base::percent_encode(config.station_id, false);
  if (config.site_id) path += "&site_id=" + base::percent_encode(*config.site_id, false);
  auto reply = PortalClient(config).send("GET", path, {}, {});
  if (!reply) return fail(AppError::Cloud("runtime request failed: {}", reply.error()));
  if (!reply->ok()) return fail(AppError::Cloud("runtime endpoint returned {}", portal_status_text(reply->status)));
  if (!reply->body_error.empty()) return fail(AppError::Cloud("runtime payload invalid: {}", reply->body_error));
  auto parsed = parse_desktop_runtime_config(reply->body);
  if (!parsed) return fail(AppError::Cloud("runtime payload invalid: {}", parsed.error().detail()));
  // Stored before adopted: if the save fails, the engine keeps its old switches and memory does
  // not run ahead of what a restart would load.
  HOLVEX_TRY_VOID(engine.database()->with(
      [&](db::Connection& c) { return save_runtime_flags(c, parsed->feature_flags); }));
  engine.replace_runtime_flags(parsed->feature_flags);
  return {};
}

Result<void> send_deployment_ack(const PortalSyncConfig& config, const DeploymentAck& ack) {
  auto reply = PortalClient(config).send("POST", org_path(config, "/deployments/sync-status"),
                                         {{"content-type", "application/json"}}, serialize_deployment_ack(ack));
  if (!reply) return fail(AppError::Cloud("deployment ack request failed: {}", reply.error()));
  if (!reply->ok())
    return fail(AppError::Cloud("deployment ack endpoint returned {}", portal_status_text(reply->status)));
  return {};
}

// The poll time is written after a 304 or once the items have been handled. A failed request or an
// unreadable bundle leaves it alone, so the next run polls again without waiting for the interval.
Result<void> sync_deployments(PortalSyncEngine& engine, const PortalSyncConfig& config) {
  if (!engine.runtime_flags().desktop_pull_deployments) return {};
  auto& db = *engine.database();
  // Taken before the request, so the interval counts from the start of a poll and slow deployments
  // do not delay the next one.
  const auto started = base::Clock::now();
  const std::string started_text = base::format_utc_rfc3339(started);
  const auto last_poll = db.with([](db::Connection& c) { return get_deployment_meta(c, kLastDeploymentPollKey); });
  // No stored time, or one that does not parse, makes the poll due now. With an interval of 300
  // seconds, a run 299 seconds after the last poll returns and one at 300 goes on.
  if (last_poll) {
    if (const auto at = base::parse_rfc3339(*last_poll)) {
      // Intervals beyond what the clock can count are that bound.
      constexpr std::uint64_t kMaxSecs = 9'223'372'036'854'775ull;
      const auto interval = std::chrono::seconds(
          static_cast<std::int64_t>(std::min(config.deployment_poll_interval_secs, kMaxSecs)));
      if (started - *at < interval) return {};
    }
  }

  std::string path = org_path(config, "/deployments/bundle/latest");
  if (config.site_id) path += "?site_id=" + base::percent_encode(*config.site_id, false);
  auto etag = db.with([](db::Connection& c) { return get_deployment_meta(c, kBundleEtagKey); });
  if (etag && !is_sendable_bundle_tag(*etag)) {
    // Stored before tags were checked: the poll goes out without it, and the whole bundle
    // comes again.
    log()->warn("Stored deployment bundle tag cannot be sent back; polling without it");
    etag.reset();
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // An entity tag is quoted in this header, and the quotes are added here, so the tag is stored
  // without them.
  if (etag) headers.emplace_back("If-None-Match", "\"" + *etag + "\"");
  auto reply = PortalClient(config).send("GET", path, headers, {});
  if (!reply) return fail(AppError::Cloud("deployment sync request failed: {}", reply.error()));
  // Tested before ok() because an unchanged bundle is no failure and has nothing to parse or
  // apply. It counts as a poll, and the stored tag stays valid.
  if (reply->status == 304)
    return db.with([&](db::Connection& c) { return set_deployment_meta(c, kLastDeploymentPollKey, started_text); });
  if (!reply->ok())
    return fail(AppError::Cloud("deployment endpoint returned {}", portal_status_text(reply->status)));
  if (!reply->body_error.empty()) return fail(AppError::Cloud("deployment payload invalid: {}", reply->body_error));
  auto envelope = parse_deployment_bundle(reply->body);
  if (!envelope) return fail(AppError::Cloud("deployment payload invalid: {}", envelope.error().detail()));

  bool had_failures = false;
  // Common end of both loops. An item that failed to apply is still acknowledged, as failed and
  // with its error text, and an acknowledgement that cannot be delivered counts as a failure too.
  // Neither stops the items after it.
  auto acknowledge = [&](DeploymentAck ack, const Result<void>& applied, const char* what) {
    if (!applied) had_failures = true;
    ack.station_id = config.station_id;
    ack.site_id = config.site_id;
    ack.status = applied ? kStatusApplied : kStatusFailed;
    if (!applied) ack.error_text = format_app_error(applied.error());
    if (auto sent = send_deployment_ack(config, ack); !sent) {
      had_failures = true;
      log()->warn("Failed to ACK {} deployment {}: {}", what, ack.deployment_id.value_or(""),
                  format_app_error(sent.error()));
    }
  };
  // One failure brings the whole bundle back, including items that went through, so the apply
  // functions must cope with an item they have already seen.
  for (const auto& item : envelope->bundle.config_deployments) {
    DeploymentAck ack;
    ack.deployment_type = item.deployment_type;
    ack.deployment_id = item.deployment_id;
    ack.version = item.version;
    ack.payload_hash = item.payload_hash;
    acknowledge(std::move(ack), apply_config_deployment(engine, item), "config");
  }
  for (const auto& item : envelope->bundle.workflow_deployments) {
    DeploymentAck ack;
    ack.deployment_type = kWorkflowDeploymentType;
    ack.deployment_id = item.deployment_id;
    ack.version = item.version;
    ack.payload_hash = item.payload_hash;
    acknowledge(std::move(ack), apply_workflow_deployment(engine, item), "workflow");
  }

  // Written even after failures: the repeat then waits for the interval instead of following at
  // the next run.
  HOLVEX_TRY_VOID(
      db.with([&](db::Connection& c) { return set_deployment_meta(c, kLastDeploymentPollKey, started_text); }));
  // After a failure the old tag stays, so the whole bundle comes again at the next poll.
  if (had_failures) return fail(AppError::Cloud("Deployment apply/ack had failures; preserving previous ETag for retry"));
  // Comes last because the tag tells the portal that this station has the bundle; stored earlier,
  // it would turn a half-applied bundle into a 304 at the next poll.
  return db.with([&](db::Connection& c) { return set_deployment_meta(c, kBundleEtagKey, envelope->etag); });
}

Result<void> upload_daily_analytics(PortalSyncEngine& engine, const PortalSyncConfig& config) {
  if (!config.telemetry_enabled) return {};
  auto& db = *engine.database();
  const std::string day = closed_analytics_day(base::Clock::now());
  const auto last = db.with([](db::Connection& c) { return get_portal_sync_value(c, kLastAnalyticsSyncKey); });
  // With Monday stored, runs on Tuesday stop here and the first one on Wednesday sends Tuesday. A
  // station that has stored no day yet compares unequal and uploads.
  if (last == day) return {};
  const DailyAnalytics figures = db.with([&](db::Connection& c) { return compute_daily_analytics(c, day); });
  auto reply = PortalClient(config).send("POST", org_path(config, "/analytics/daily"),
                                         {{"X-Station-Id", config.station_id}, {"content-type", "application/json"}},
                                         to_json_text(base::write_fields(figures)));
  if (!reply) return fail(AppError::Cloud("analytics POST failed: {}", reply.error()));
  if (!reply->ok())
    return fail(AppError::Cloud("analytics POST {}: {}", portal_status_text(reply->status),
                                http::error_body_text(reply->body)));
  // The day is recorded only after the portal took the figures, so a failed upload is tried again
  // at the next run.
  HOLVEX_TRY_VOID(db.with([&](db::Connection& c) { return set_portal_sync_value(c, kLastAnalyticsSyncKey, day); }));
  log()->info("Daily analytics synced for {}", day);
  return {};
}

Result<std::uint32_t> run_portal_sync(PortalSyncEngine& engine) {
  // Locked before the snapshot, so a run that had to wait works with the settings in force when it
  // starts. The lock is held across the network requests, and a second caller may wait for a whole
  // run.
  std::lock_guard run(engine.run_mutex());
  const PortalSyncConfig config = engine.snapshot_config();
  if (!config.enabled) return 0u;
  if (config.admin_api_url.empty() || config.station_id.empty() || config.station_secret.empty() ||
      config.org_id.empty())
    return fail(AppError::Cloud("Portal sync config incomplete (url/station/org required)"));
  // The refresh goes first so that a deployment switch the portal has just changed counts in this
  // same run; if it fails, the previous switches decide.
  if (auto r = refresh_runtime_config(engine, config); !r)
    log()->warn("runtime refresh failed: {}", format_app_error(r.error()));
  if (auto r = sync_deployments(engine, config); !r)
    log()->warn("deployment sync failed: {}", format_app_error(r.error()));
  if (auto r = upload_daily_analytics(engine, config); !r)
    log()->warn("analytics sync failed: {}", format_app_error(r.error()));
  return push_outbox_batch(engine, config);
}

std::chrono::seconds sync_loop_wait(const PortalSyncConfig& config) {
  if (!config.enabled) return kDisabledPollInterval;
  // A timer counts nanoseconds in 64 bits: waits beyond a century are a century.
  constexpr std::uint64_t kCentury = 100ull * 366 * 86400;
  // A setting of 0 or 1 gives 2 seconds, which keeps the loop from spinning, and 30 stays 30. The
  // bounds are applied while the value is unsigned, since a huge one could turn negative in the
  // cast.
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min(std::max(config.poll_interval_secs, kMinPollIntervalSecs), kCentury)));
}

bool start_sync_loop(const std::shared_ptr<PortalSyncEngine>& engine, base::Runtime& runtime) {
  // Claimed before anything is spawned: a second chain would keep arming itself beside the first.
  // The first cycle starts without a wait.
  if (!engine->claim_loop_start()) return false;
  (void)runtime.spawn_blocking([engine, &runtime] { run_cycle(engine, runtime); });
  return true;
}

Result<PortalSyncStatus> read_portal_sync_status(PortalSyncEngine& engine) {
  return engine.database()->with([&](db::Connection& c) -> Result<PortalSyncStatus> {
    PortalSyncStatus s;
    s.enabled = engine.with_config([](const PortalSyncConfig& cfg) { return cfg.enabled; });
    HOLVEX_TRY(auto rows, c.query("SELECT status, COUNT(*) FROM portal_sync_outbox GROUP BY status"));
    // A status without rows is absent from the grouped result and keeps its default 0; a status
    // other than these four is not reported.
    for (const auto& r : rows) {
      auto status = r.text(0);
      auto count = r.i64(1);
      if (!status || !count) continue;
      // Clamped, because a plain cast would wrap: 4294967296 rows would read as 0 instead of
      // 4294967295.
      const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(*count, UINT32_MAX));
      if (*status == "pending") s.pending = n;
      else if (*status == "syncing") s.syncing = n;
      else if (*status == "failed") s.failed = n;
      else if (*status == "sent") s.sent = n;
    }
    s.last_success_at = get_portal_sync_value(c, kLastSuccessAtKey);
    s.last_error = get_portal_sync_value(c, kLastErrorKey);
    return s;
  });
}

ojson portal_sync_status_to_json(const PortalSyncStatus& s) { return base::write_fields(s); }

}  // namespace holvex::portal_sync
