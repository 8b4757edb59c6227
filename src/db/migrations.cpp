/*
 * Builds the database schema step by step: numbered SQL scripts, a runner that applies those above
 * the stored number in ascending order, and an SQL function that the clip-id rewrite in kV13
 * calls. The number lives in schema_version, inserted by kV1 and updated by the later scripts in
 * the same transaction as their other changes. run_migrations reads it, registers the function,
 * then runs and logs the scripts one at a time. Scripts at or below the stored number are skipped,
 * so editing an old one reaches only databases that have yet to run it.
 */
#include "db/migrations.hpp"

#include <array>

#include <sqlite3.h>

#include "base/log.hpp"
#include "base/util.hpp"

namespace holvex::db {

namespace {

// Nullable references to jobs, sessions and workflows are cleared when the parent row goes,
// so that clearing old jobs or deleting a workflow never fails on a lingering reference.

constexpr std::string_view kV1 = R"sql(
CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  job_type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  priority INTEGER NOT NULL DEFAULT 0,
  progress_pct REAL NOT NULL DEFAULT 0.0,
  payload_json TEXT NOT NULL,
  result_json TEXT,
  error_message TEXT,
  created_at TEXT NOT NULL,
  started_at TEXT,
  completed_at TEXT,
  bytes_processed INTEGER NOT NULL DEFAULT 0,
  bytes_total INTEGER NOT NULL DEFAULT 0,
  checkpoint_json TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  worker_id INTEGER
);
CREATE INDEX idx_jobs_status ON jobs(status);
CREATE INDEX idx_jobs_priority ON jobs(priority DESC, created_at ASC);

CREATE TABLE output_profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  job_type TEXT NOT NULL,
  is_builtin INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE ingest_sessions (
  id TEXT PRIMARY KEY,
  card_id TEXT NOT NULL,
  card_name TEXT NOT NULL,
  card_format TEXT NOT NULL,
  camera_model TEXT,
  camera_serial TEXT,
  operator_name TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  completed_at TEXT,
  status TEXT NOT NULL DEFAULT 'in_progress',
  source_path TEXT NOT NULL,
  dest_path TEXT,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  total_clips INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  warning_count INTEGER NOT NULL DEFAULT 0,
  notes TEXT NOT NULL DEFAULT '',
  cloud_synced INTEGER NOT NULL DEFAULT 0,
  cloud_id TEXT,
  org_id TEXT
);
CREATE INDEX idx_sessions_status ON ingest_sessions(status);
CREATE INDEX idx_sessions_started ON ingest_sessions(started_at);

CREATE TABLE ingest_clips (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES ingest_sessions(id) ON DELETE CASCADE,
  clip_id TEXT NOT NULL,
  clip_name TEXT NOT NULL,
  file_path TEXT NOT NULL,
  dest_path TEXT,
  file_size_bytes INTEGER NOT NULL DEFAULT 0,
  codec TEXT,
  resolution TEXT,
  fps REAL,
  duration_frames INTEGER NOT NULL DEFAULT 0,
  timecode_in TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  error_message TEXT,
  copied_at TEXT,
  verified_at TEXT
);
CREATE INDEX idx_ingest_clips_session ON ingest_clips(session_id);

CREATE TABLE clip_checksums (
  id TEXT PRIMARY KEY,
  ingest_clip_id TEXT NOT NULL REFERENCES ingest_clips(id) ON DELETE CASCADE,
  algorithm TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  dest_hash TEXT,
  verified INTEGER NOT NULL DEFAULT 0,
  verified_at TEXT,
  mismatch INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_checksums_clip ON clip_checksums(ingest_clip_id);

CREATE TABLE qc_results (
  id TEXT PRIMARY KEY,
  clip_id TEXT NOT NULL,
  card_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  overall_status TEXT NOT NULL,
  results_json TEXT NOT NULL,
  started_at TEXT NOT NULL,
  completed_at TEXT NOT NULL
);
CREATE INDEX idx_qc_clip ON qc_results(card_id, clip_id);

CREATE TABLE reports (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES ingest_sessions(id) ON DELETE CASCADE,
  template_id TEXT,
  format TEXT NOT NULL,
  generated_at TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_size_bytes INTEGER NOT NULL DEFAULT 0,
  cloud_synced INTEGER NOT NULL DEFAULT 0,
  cloud_url TEXT
);

CREATE TABLE report_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  is_default INTEGER NOT NULL DEFAULT 0,
  template_html TEXT NOT NULL,
  logo_path TEXT,
  css_overrides TEXT NOT NULL DEFAULT '',
  fields_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

INSERT INTO schema_version (version) VALUES (1);
)sql";

// From here on the scripts update the version row that kV1 inserted instead of adding another, so
// the table keeps a single row. On a database without that row the UPDATE would match nothing and
// the number would stay 0.
constexpr std::string_view kV2 = R"sql(
CREATE TABLE watermark_logos (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_size INTEGER NOT NULL DEFAULT 0,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);

UPDATE schema_version SET version = 2;
)sql";

// The tables tolerate being there already, but SQLite's ADD COLUMN has no IF NOT EXISTS: a second
// run would fail on remote_worker_id as a duplicate column. Only the stored version keeps this
// script from running twice. Both new columns are nullable, so existing jobs simply hold NULL in
// them.
constexpr std::string_view kV3 = R"sql(
CREATE TABLE IF NOT EXISTS render_farm_config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS render_farm_workers (
  instance_id TEXT PRIMARY KEY,
  hostname TEXT NOT NULL,
  ip_address TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL DEFAULT 0,
  capabilities_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'offline',
  last_heartbeat TEXT
);

ALTER TABLE jobs ADD COLUMN remote_worker_id TEXT;
ALTER TABLE jobs ADD COLUMN assigned_to TEXT;

UPDATE schema_version SET version = 3;
)sql";

// Clip data is keyed by the pair (card_id, clip_id), since a clip id alone need not be unique
// across cards. A tag's parent is the clip_metadata row of the same pair: with foreign keys
// enforced, that row must exist by the time the tag is committed, and deleting it removes the
// tags. Group references and field values have no such link to clip_metadata and outlive it.
// Deleting a schema removes its fields, and through them the values stored for those fields.
constexpr std::string_view kV4 = R"sql(
CREATE TABLE clip_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE clip_group_refs (
  group_id TEXT NOT NULL REFERENCES clip_groups(id) ON DELETE CASCADE,
  card_id TEXT NOT NULL,
  clip_id TEXT NOT NULL,
  PRIMARY KEY (group_id, card_id, clip_id)
);

CREATE TABLE clip_metadata (
  card_id TEXT NOT NULL,
  clip_id TEXT NOT NULL,
  rating INTEGER NOT NULL DEFAULT 0,
  color_label TEXT,
  notes TEXT,
  circle_take INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (card_id, clip_id)
);

CREATE TABLE clip_tags (
  card_id TEXT NOT NULL,
  clip_id TEXT NOT NULL,
  tag TEXT NOT NULL,
  PRIMARY KEY (card_id, clip_id, tag),
  FOREIGN KEY (card_id, clip_id) REFERENCES clip_metadata(card_id, clip_id) ON DELETE CASCADE
);

CREATE TABLE metadata_schemas (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE schema_fields (
  id TEXT PRIMARY KEY,
  schema_id TEXT NOT NULL REFERENCES metadata_schemas(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  field_type TEXT NOT NULL,
  required INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  options_json TEXT,
  default_value TEXT,
  UNIQUE (schema_id, name)
);

CREATE TABLE clip_field_values (
  card_id TEXT NOT NULL,
  clip_id TEXT NOT NULL,
  field_id TEXT NOT NULL REFERENCES schema_fields(id) ON DELETE CASCADE,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (card_id, clip_id, field_id)
);

CREATE TABLE proxy_relinks (
  id TEXT PRIMARY KEY,
  source_card_id TEXT NOT NULL,
  source_clip_id TEXT NOT NULL,
  source_path TEXT NOT NULL,
  source_filename TEXT NOT NULL,
  source_checksum TEXT,
  source_timecode TEXT,
  output_path TEXT NOT NULL,
  output_filename TEXT NOT NULL,
  job_id TEXT REFERENCES jobs(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL
);

UPDATE schema_version SET version = 4;
)sql";

// Deleting a workflow cascades to its steps and its executions, and from the executions to their
// step_executions. step_executions.step_id has no delete action of its own, so with foreign keys
// enforced a single step that has run cannot be deleted while its execution rows remain. Removing
// the whole workflow works because SQLite checks this kind of reference at the end of the
// statement, when both sides are gone.
constexpr std::string_view kV5 = R"sql(
CREATE TABLE workflows (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  status TEXT NOT NULL DEFAULT 'draft',
  auto_trigger INTEGER NOT NULL DEFAULT 0,
  cron_schedule TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE workflow_steps (
  id TEXT PRIMARY KEY,
  workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
  step_type TEXT NOT NULL,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL DEFAULT '{}',
  on_failure TEXT NOT NULL DEFAULT 'stop',
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX idx_workflow_steps_workflow ON workflow_steps(workflow_id, sort_order);

CREATE TABLE workflow_executions (
  id TEXT PRIMARY KEY,
  workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'pending',
  trigger_type TEXT NOT NULL DEFAULT 'manual',
  trigger_context TEXT,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  error_message TEXT
);
CREATE INDEX idx_workflow_exec_workflow ON workflow_executions(workflow_id);
CREATE INDEX idx_workflow_exec_status ON workflow_executions(status);

CREATE TABLE step_executions (
  id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL REFERENCES workflow_executions(id) ON DELETE CASCADE,
  step_id TEXT NOT NULL REFERENCES workflow_steps(id),
  status TEXT NOT NULL DEFAULT 'pending',
  job_id TEXT REFERENCES jobs(id) ON DELETE SET NULL,
  result_json TEXT,
  started_at TEXT,
  completed_at TEXT,
  error_message TEXT
);
CREATE INDEX idx_step_exec_execution ON step_executions(execution_id);

CREATE TABLE notification_channels (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  channel_type TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);

UPDATE schema_version SET version = 5;
)sql";

// provider_id has no delete action in cloud_uploads and bucket_watches, so with foreign keys
// enforced a provider can go only after the rows that name it. A checkpoint uses its upload's id
// as primary key, which allows one per upload, and it goes with the upload. next_part_number
// starts at 1 because S3 numbers multipart parts from 1. The primary key of ingest_locks allows
// one row per card fingerprint, so a second plain INSERT for the same card fails whichever
// instance tries it.
constexpr std::string_view kV6 = R"sql(
CREATE TABLE cloud_providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  provider_type TEXT NOT NULL,
  credentials_json TEXT NOT NULL,
  bucket TEXT NOT NULL,
  prefix TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE cloud_uploads (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL REFERENCES cloud_providers(id),
  local_path TEXT NOT NULL,
  s3_key TEXT NOT NULL,
  bucket TEXT NOT NULL,
  file_size INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  upload_id_s3 TEXT,
  parts_completed INTEGER NOT NULL DEFAULT 0,
  parts_total INTEGER NOT NULL DEFAULT 0,
  bytes_uploaded INTEGER NOT NULL DEFAULT 0,
  checksum_local TEXT,
  checksum_remote TEXT,
  checksum_verified INTEGER NOT NULL DEFAULT 0,
  error_message TEXT,
  created_at TEXT NOT NULL,
  started_at TEXT,
  completed_at TEXT,
  metadata_json TEXT,
  mhl_path TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  job_id TEXT REFERENCES jobs(id) ON DELETE SET NULL,
  session_id TEXT REFERENCES ingest_sessions(id) ON DELETE SET NULL
);
CREATE INDEX idx_cloud_uploads_status ON cloud_uploads(status);
CREATE INDEX idx_cloud_uploads_provider ON cloud_uploads(provider_id);

CREATE TABLE cloud_upload_checkpoints (
  upload_id TEXT PRIMARY KEY REFERENCES cloud_uploads(id) ON DELETE CASCADE,
  s3_multipart_id TEXT NOT NULL,
  completed_parts_json TEXT NOT NULL DEFAULT '[]',
  next_part_number INTEGER NOT NULL DEFAULT 1,
  bytes_uploaded INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);

CREATE TABLE offline_queue (
  id TEXT PRIMARY KEY,
  job_type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending'
);
CREATE INDEX idx_offline_queue_status ON offline_queue(status, priority DESC);

CREATE TABLE bucket_watches (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL REFERENCES cloud_providers(id),
  bucket TEXT NOT NULL,
  prefix TEXT NOT NULL DEFAULT '',
  auto_workflow_id TEXT REFERENCES workflows(id) ON DELETE SET NULL,
  last_seen_key TEXT,
  last_poll_at TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  poll_interval_secs INTEGER NOT NULL DEFAULT 300,
  created_at TEXT NOT NULL
);

CREATE TABLE lan_instances (
  instance_id TEXT PRIMARY KEY,
  hostname TEXT NOT NULL,
  ip_address TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL DEFAULT 'worker',
  status TEXT NOT NULL DEFAULT 'online',
  last_seen TEXT NOT NULL,
  capabilities_json TEXT NOT NULL DEFAULT '{}',
  active_ingests_json TEXT NOT NULL DEFAULT '[]'
);

CREATE TABLE ingest_locks (
  card_fingerprint TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  hostname TEXT NOT NULL,
  locked_at TEXT NOT NULL,
  card_name TEXT NOT NULL DEFAULT ''
);

UPDATE schema_version SET version = 6;
)sql";

// The column is nullable without a default, so locks taken before this version hold NULL and code
// reading expires_at has to allow for that.
constexpr std::string_view kV7 = R"sql(
ALTER TABLE ingest_locks ADD COLUMN expires_at TEXT;

UPDATE schema_version SET version = 7;
)sql";

// The UNIQUE idempotency_key makes a plain insert of the same event fail instead of queueing it
// twice. The index leads with status, then next_attempt_at, so a lookup of one status up to a
// given time reads a single index range.
constexpr std::string_view kV8 = R"sql(
CREATE TABLE IF NOT EXISTS portal_sync_config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS portal_sync_outbox (
  id TEXT PRIMARY KEY,
  event_type TEXT NOT NULL,
  event_id TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  org_id TEXT NOT NULL,
  site_id TEXT,
  payload_json TEXT NOT NULL,
  idempotency_key TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'pending',
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_portal_sync_outbox_status
  ON portal_sync_outbox(status, next_attempt_at, created_at);

UPDATE schema_version SET version = 8;
)sql";

// The CHECK on id restricts portal_runtime_flags to one row, so new flags must replace the old
// ones. portal_deployment_state has one row per deployment type and keeps the last_known_good
// columns apart from the current payload, so a failed deployment can be recorded without losing
// the earlier good one. workflow_id in portal_workflow_deployments is no foreign key: deleting a
// row from workflows leaves the deployment in place.
constexpr std::string_view kV9 = R"sql(
CREATE TABLE IF NOT EXISTS portal_runtime_flags (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  flags_json TEXT NOT NULL,
  fetched_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS portal_deployment_state (
  deployment_type TEXT PRIMARY KEY,
  deployment_id TEXT,
  version INTEGER,
  payload_hash TEXT,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL,
  last_error TEXT,
  last_applied_at TEXT,
  last_failed_at TEXT,
  last_known_good_json TEXT,
  last_known_good_hash TEXT,
  last_known_good_version INTEGER
);

CREATE TABLE IF NOT EXISTS portal_workflow_deployments (
  workflow_id TEXT PRIMARY KEY,
  deployment_id TEXT,
  version INTEGER NOT NULL,
  schema_json TEXT NOT NULL,
  payload_hash TEXT,
  deployed_at TEXT
);

CREATE TABLE IF NOT EXISTS portal_deployment_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

UPDATE schema_version SET version = 9;
)sql";

// job_id in the delivery attempts is a plain column, not a reference to jobs, so an attempt keeps
// its job's id after the job row is deleted. The two indexes end in attempted_at DESC, which gives
// the newest attempts of one job or one job type without a sort. Subclips likewise have no foreign
// key to any clip table.
constexpr std::string_view kV10 = R"sql(
CREATE TABLE IF NOT EXISTS subclips (
  id TEXT PRIMARY KEY,
  source_clip_id TEXT NOT NULL,
  source_card_id TEXT NOT NULL,
  name TEXT NOT NULL,
  mark_in INTEGER NOT NULL,
  mark_out INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_subclips_clip ON subclips(source_card_id, source_clip_id, created_at);

CREATE TABLE IF NOT EXISTS enterprise_runtime_state (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS enterprise_delivery_attempts (
  id TEXT PRIMARY KEY,
  job_id TEXT,
  connector_key TEXT NOT NULL,
  job_type TEXT NOT NULL,
  status TEXT NOT NULL,
  diagnostics_json TEXT NOT NULL DEFAULT '[]',
  result_json TEXT,
  attempted_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_enterprise_delivery_attempts_job
  ON enterprise_delivery_attempts(job_id, attempted_at DESC);
CREATE INDEX IF NOT EXISTS idx_enterprise_delivery_attempts_type
  ON enterprise_delivery_attempts(job_type, attempted_at DESC);

CREATE TABLE IF NOT EXISTS enterprise_adapter_health (
  adapter_key TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  message TEXT,
  last_checked_at TEXT NOT NULL
);

UPDATE schema_version SET version = 10;
)sql";

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so ascending ids follow
// insertion order; created_at could not give that order, as datetime('now') resolves to whole
// seconds. The 'started' default is the exact text that journal_list_incomplete filters on, so the
// two must change together.
constexpr std::string_view kV11 = R"sql(
CREATE TABLE IF NOT EXISTS operation_journal (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  op_type TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'started',
  source_path TEXT,
  dest_path TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  completed_at TEXT
);

UPDATE schema_version SET version = 11;
)sql";

// The primary key on key allows one value per name, so changing a setting means an update or a
// replace, not a second insert.
constexpr std::string_view kV12 = R"sql(
CREATE TABLE IF NOT EXISTS encryption_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

UPDATE schema_version SET version = 12;
)sql";

// Clips were named by their place on the card alone, so two cameras' cards shared ids; every
// row stored under a clip takes the id named by its card as well (base::card_clip_id, which
// clip loading uses). The tags' parent key changes in the same transaction, the tags first
// while their parent still has the old id; a tag without a parent (written while the keys
// were not enforced) is left as it is, so it cannot fail the change. A job stored before (a
// paused proxy whose relink row is written when it ends, a queued QC run) names its clip by
// the new id as well.
constexpr std::string_view kV13 = R"sql(
PRAGMA defer_foreign_keys = ON;
UPDATE clip_tags SET clip_id = holvex_card_clip_id(card_id, clip_id)
  WHERE EXISTS (SELECT 1 FROM clip_metadata m WHERE m.card_id = clip_tags.card_id AND m.clip_id = clip_tags.clip_id);
UPDATE clip_metadata SET clip_id = holvex_card_clip_id(card_id, clip_id);
UPDATE clip_field_values SET clip_id = holvex_card_clip_id(card_id, clip_id);
UPDATE clip_group_refs SET clip_id = holvex_card_clip_id(card_id, clip_id);
UPDATE subclips SET source_clip_id = holvex_card_clip_id(source_card_id, source_clip_id);
UPDATE proxy_relinks SET source_clip_id = holvex_card_clip_id(source_card_id, source_clip_id);
UPDATE qc_results SET clip_id = holvex_card_clip_id(card_id, clip_id);
UPDATE ingest_clips SET clip_id = holvex_card_clip_id(
  (SELECT s.card_id FROM ingest_sessions s WHERE s.id = ingest_clips.session_id), clip_id);
UPDATE jobs SET payload_json = json_set(payload_json, '$.source_clip_id', holvex_card_clip_id(
    json_extract(payload_json, '$.source_card_id'), json_extract(payload_json, '$.source_clip_id')))
  WHERE json_valid(payload_json) AND json_type(payload_json, '$.source_card_id') = 'text'
    AND json_type(payload_json, '$.source_clip_id') = 'text';
UPDATE jobs SET payload_json = json_set(payload_json, '$.clip_id', holvex_card_clip_id(
    json_extract(payload_json, '$.card_id'), json_extract(payload_json, '$.clip_id')))
  WHERE json_valid(payload_json) AND json_type(payload_json, '$.card_id') = 'text'
    AND json_type(payload_json, '$.clip_id') = 'text';

UPDATE schema_version SET version = 13;
)sql";

// The position carries the version: kV1 is at index 0 and kV7 at index 6. Swapping two entries
// would run them in the wrong order, and their UPDATE statements would store the wrong number.
constexpr std::array<std::string_view, kCurrentSchemaVersion> kScripts = {kV1, kV2, kV3, kV4,  kV5,  kV6,  kV7,
                                                                         kV8, kV9, kV10, kV11, kV12, kV13};

// Kept in the same order as kScripts, because both are indexed by version - 1: index 6 pairs the
// lock TTL message with kV7.
constexpr std::array<std::string_view, kCurrentSchemaVersion> kMessages = {
    "Database migrated to version 1",
    "Database migrated to version 2",
    "Database migrated to version 3 (render farm)",
    "Database migrated to version 4 (groups, metadata, schemas, relinks)",
    "Database migrated to version 5 (workflows, steps, executions, notification channels)",
    "Database migrated to version 6 (cloud providers, uploads, checkpoints, offline queue, bucket watches, LAN "
    "instances, ingest locks)",
    "Database migrated to version 7 (ingest lock TTL)",
    "Database migrated to version 8 (portal sync outbox + config)",
    "Database migrated to version 9",
    "Database migrated to version 10 (P10 enterprise integrations)",
    "Database migrated to version 11 (operation journal for power failure resilience)",
    "Database migrated to version 12 (encryption metadata)",
    "Database migrated to version 13 (clip ids named by their card)",
};

// holvex_card_clip_id(card_id, clip_id): the clip's id named by its card; a NULL card keeps
// the id as it is.
void card_clip_id_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The text is fetched before its byte count is asked for below: sqlite3_value_text converts the
  // value to UTF-8 first, and sqlite3_value_bytes then gives the length of that form.
  const auto* card = sqlite3_value_text(argv[0]);
  const auto* clip = sqlite3_value_text(argv[1]);
  // A NULL card arises in kV13 when an ingest clip's session cannot be found, as the subquery then
  // yields NULL. Handing back the second argument leaves such a clip id unchanged, and a NULL clip
  // stays NULL.
  if (card == nullptr || clip == nullptr) {
    sqlite3_result_value(ctx, argv[1]);
    return;
  }
  // The lengths are passed explicitly, so the views do not depend on the terminating zero. Both
  // point into memory owned by SQLite and are used only within this call.
  const std::string id = base::card_clip_id(
      std::string_view(reinterpret_cast<const char*>(card), static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))),
      std::string_view(reinterpret_cast<const char*>(clip), static_cast<std::size_t>(sqlite3_value_bytes(argv[1]))));
  // SQLITE_TRANSIENT makes SQLite copy the text before returning; id is a local string whose
  // buffer is gone once this function ends.
  sqlite3_result_text(ctx, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string_view migration_script(int version) {
  // Version 0 would otherwise become index -1, which the cast turns into a huge unsigned number.
  // Out-of-range versions give an empty view instead of an error, so a caller has to check for
  // that itself.
  if (version < 1 || version > kCurrentSchemaVersion) return {};
  return kScripts[static_cast<std::size_t>(version - 1)];
}

std::string_view migration_message(int version) {
  // The same bounds as migration_script, so a number refused there has no message either.
  if (version < 1 || version > kCurrentSchemaVersion) return {};
  return kMessages[static_cast<std::size_t>(version - 1)];
}

Result<int> schema_version(Connection& c) {
  // Has to come before the query, which would fail on a new database where the table does not
  // exist yet. It also means that merely asking for the version can write to the database.
  HOLVEX_TRY_VOID(c.exec_batch("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
  // MAX over an empty table is NULL, and COALESCE turns it into 0. A new database therefore
  // reports 0, and the runner starts at version 1.
  HOLVEX_TRY(auto row, c.query_one("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  HOLVEX_TRY(auto v, row.i64(0));
  return static_cast<int>(v);
}

Result<void> run_migrations(Connection& c, int target) {
  // Reading the version also creates the schema_version table, which kV1 inserts into but does not
  // create itself.
  HOLVEX_TRY(int current, schema_version(c));
  // Registered before the loop because SQLite resolves function names when it prepares a
  // statement, so kV13 would fail without it. The registration belongs to this connection and is
  // not stored in the file, hence it is repeated on each call. The 2 fixes the argument count,
  // which is why the callback reads argv[0] and argv[1] without checking.
  if (sqlite3_create_function_v2(c.raw(), "holvex_card_clip_id", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 card_clip_id_function, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(AppError::Database("Cannot prepare the migrations: {}", sqlite3_errmsg(c.raw())));
  auto log = base::log::logger("holvex_lib::db::migrations");
  // With version 10 stored and a target of 12, this runs 11 and then 12. A target at or below the
  // stored version runs nothing, so the schema is never taken back, and a target above
  // kCurrentSchemaVersion stops there.
  for (int v = current + 1; v <= target && v <= kCurrentSchemaVersion; ++v) {
    // One transaction per version: if script 9 fails, the function returns at once, versions up to
    // 8 stay committed, and the next run starts again at 9. kV13 also relies on the surrounding
    // transaction, because defer_foreign_keys lasts only until the next commit. That lets
    // clip_tags move to the new ids before clip_metadata does, with the references checked at the
    // end.
    HOLVEX_TRY_VOID(c.transaction([&](Connection& tx) { return tx.exec_batch(migration_script(v)); }));
    // Reached only after the transaction has succeeded, so a failed version leaves no line saying
    // it was applied.
    log->info("{}", migration_message(v));
  }
  return {};
}

}  // namespace holvex::db
