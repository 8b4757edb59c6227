// Written by holvex-bridge-gen from the native declarations: do not edit.

export interface Job {
  id: string;
  job_type: string;
  status: string;
  priority: number;
  progress_pct: number;
  payload_json: string;
  result_json: string | null;
  error_message: string | null;
  created_at: string;
  started_at: string | null;
  completed_at: string | null;
  bytes_processed: number;
  bytes_total: number;
  checkpoint_json: string | null;
  retry_count: number;
  worker_id: number | null;
  remote_worker_id: string | null;
  assigned_to: string | null;
  farm_holder: string | null;
}

export interface JobProgress {
  job_id: string;
  progress_pct: number;
  bytes_processed: number;
  bytes_total: number;
  current_file: string | null;
  speed_mbps: number;
}

export interface JobQueueStats {
  queued: number;
  running: number;
  paused: number;
  completed: number;
  failed: number;
  cancelled: number;
  total_bytes_processed: number;
  total_bytes_total: number;
}

export interface OutputProfile {
  id: string;
  name: string;
  job_type: string;
  is_builtin: boolean;
  config_json: string;
  created_at: string;
}

export interface Subclip {
  id: string;
  source_clip_id: string;
  source_card_id: string;
  name: string;
  mark_in: number;
  mark_out: number;
  created_at: string;
}

export interface ProxyRelink {
  id: string;
  source_card_id: string;
  source_clip_id: string;
  source_path: string;
  source_filename: string;
  source_checksum: string | null;
  source_timecode: string | null;
  output_path: string;
  output_filename: string;
  job_id: string | null;
  created_at: string;
}

export interface MetadataSchema {
  id: string;
  name: string;
  description: string | null;
  created_at: string;
  updated_at: string;
}

export interface ClipFieldValue {
  card_id: string;
  clip_id: string;
  field_id: string;
  value: string;
  updated_at: string;
}

export interface IngestSession {
  id: string;
  card_id: string;
  card_name: string;
  card_format: string;
  camera_model: string | null;
  camera_serial: string | null;
  operator_name: string;
  started_at: string;
  completed_at: string | null;
  status: string;
  source_path: string;
  dest_path: string | null;
  total_bytes: number;
  total_clips: number;
  error_count: number;
  warning_count: number;
  notes: string;
  cloud_synced: boolean;
  cloud_id: string | null;
  org_id: string | null;
}

export interface IngestClip {
  id: string;
  session_id: string;
  clip_id: string;
  clip_name: string;
  file_path: string;
  dest_path: string | null;
  file_size_bytes: number;
  codec: string | null;
  resolution: string | null;
  fps: number | null;
  duration_frames: number;
  timecode_in: string | null;
  status: string;
  error_message: string | null;
  copied_at: string | null;
  verified_at: string | null;
}

export interface ClipChecksum {
  id: string;
  ingest_clip_id: string;
  algorithm: string;
  source_hash: string;
  dest_hash: string | null;
  verified: boolean;
  verified_at: string | null;
  mismatch: boolean;
}

export interface Report {
  id: string;
  session_id: string;
  template_id: string | null;
  format: string;
  generated_at: string;
  file_path: string;
  file_size_bytes: number;
  cloud_synced: boolean;
  cloud_url: string | null;
}

export interface ReportTemplate {
  id: string;
  name: string;
  description: string;
  is_default: boolean;
  template_html: string;
  logo_path: string | null;
  css_overrides: string;
  fields_json: string;
  created_at: string;
  updated_at: string;
}

export interface Workflow {
  id: string;
  name: string;
  description: string | null;
  status: string;
  auto_trigger: boolean;
  cron_schedule: string | null;
  created_at: string;
  updated_at: string;
}

export interface WorkflowStep {
  id: string;
  workflow_id: string;
  step_type: string;
  name: string;
  sort_order: number;
  config_json: string;
  on_failure: string;
  enabled: boolean;
}

export interface WorkflowExecution {
  id: string;
  workflow_id: string;
  status: string;
  trigger_type: string;
  trigger_context: string | null;
  started_at: string;
  completed_at: string | null;
  error_message: string | null;
}

export interface StepExecution {
  id: string;
  execution_id: string;
  step_id: string;
  status: string;
  job_id: string | null;
  result_json: string | null;
  started_at: string | null;
  completed_at: string | null;
  error_message: string | null;
}

export interface NotificationChannel {
  id: string;
  name: string;
  channel_type: string;
  config_json: string;
  enabled: boolean;
  created_at: string;
}

export interface CardDrive {
  name: string;
  mount_point: string;
  total_bytes: number;
  available_bytes: number;
  is_removable: boolean;
  not_answering_ms?: number;
}

export interface Timecode {
  hours: number;
  minutes: number;
  seconds: number;
  frames: number;
  fps: number;
  drop_frame?: boolean;
}

export interface ColorInfo {
  color_space: string | null;
  transfer_function: string | null;
}

export interface ClipInfo {
  id: string;
  name: string;
  file_path: string;
  duration_frames: number;
  timecode_in: Timecode | null;
  codec: string | null;
  resolution: [number, number] | null;
  fps: number | null;
  audio_channels: number | null;
  created_at: string | null;
  thumbnail_path: string | null;
  file_size_bytes: number;
  color_info: ColorInfo | null;
  extended_metadata: Record<string, string> | null;
}

export interface Card {
  id: string;
  fingerprint: string;
  drive: CardDrive;
  format: string | { Plugin: string };
  status: string | { Error: string };
  camera_model: string | null;
  camera_serial: string | null;
  clips: ClipInfo[];
  write_protected: boolean;
  has_active_ingest: boolean;
}

export interface PluginInfo {
  name: string;
  version: string;
  description: string;
  author: string;
  formats: string[];
  loaded: boolean;
}

export interface PluginUpdateInfo {
  name: string;
  installed_version: string;
  available_version: string;
  download_url: string;
  channel: string;
}

export interface PluginInstallResult {
  path: string;
  other_files: string[];
}

export interface PortalSyncSettings {
  enabled: boolean;
  admin_api_url: string;
  station_id: string;
  station_secret: string | null;
  auth_token: string | null;
  org_id: string;
  site_id: string | null;
  max_batch_size: number;
  poll_interval_secs: number;
  backoff_initial_secs: number;
  backoff_max_secs: number;
  deployment_poll_interval_secs: number;
  telemetry_enabled: boolean;
}

export interface PortalSyncStatus {
  pending: number;
  syncing: number;
  failed: number;
  sent: number;
  enabled: boolean;
  last_success_at: string | null;
  last_error: string | null;
}

export interface BackfillResult {
  ingest_sessions_enqueued: number;
  reports_enqueued: number;
  workflow_events_enqueued: number;
  activity_enqueued: number;
}

export interface ConnectorJobResult {
  success: boolean;
  connector_key: string;
  job_type: string;
  output_path: string | null;
  manifest_path: string | null;
  checksum: string | null;
  checksum_summary: unknown | null;
  external_job_id: string | null;
  external_asset_id: string | null;
  diagnostics: string[];
  details: unknown;
}

export interface IntegrationField {
  name: string;
  kind: string;
  required: boolean;
  unit: string | null;
  choices: string[];
}

export interface IntegrationCapability {
  id: string;
  category: string;
  actions: string[];
  available?: boolean;
  unavailable_reason?: string;
  config_fields?: IntegrationField[];
  payload_fields?: IntegrationField[];
}

export interface DeployedRecordName {
  id: string;
  name: string;
  connector_key: string | null;
  connector_id: string | null;
}

export interface DeployedRecords {
  connectors: DeployedRecordName[];
  profiles: DeployedRecordName[];
  mappings: DeployedRecordName[];
  problems: string[];
}

export interface IntegrationHealthResult {
  status: string;
  message: string | null;
  latency_ms: number | null;
}

export interface IntegrationValidateResult {
  valid: boolean;
  errors: string[];
}

export interface CloudProvider {
  id: string;
  name: string;
  provider_type: string;
  credentials_json: string;
  bucket: string;
  prefix: string;
  created_at: string;
  updated_at: string;
  secret_set: boolean;
}

export interface CloudUpload {
  id: string;
  provider_id: string;
  local_path: string;
  s3_key: string;
  bucket: string;
  file_size: number;
  status: string;
  upload_id_s3: string | null;
  parts_completed: number;
  parts_total: number;
  bytes_uploaded: number;
  checksum_local: string | null;
  checksum_remote: string | null;
  checksum_verified: boolean;
  error_message: string | null;
  created_at: string;
  started_at: string | null;
  completed_at: string | null;
  metadata_json: string | null;
  mhl_path: string | null;
  retry_count: number;
  job_id: string | null;
  session_id: string | null;
}

export interface UploadThrottle {
  enabled: boolean;
  max_mbps: number;
}

export interface OfflineQueueItem {
  id: string;
  job_type: string;
  payload_json: string;
  priority: number;
  created_at: string;
  status: string;
}

export interface OfflineQueueStats {
  pending: number;
  syncing: number;
  failed: number;
}

export interface BucketWatch {
  id: string;
  provider_id: string;
  bucket: string;
  prefix: string;
  auto_workflow_id: string | null;
  last_seen_key: string | null;
  last_poll_at: string | null;
  enabled: boolean;
  poll_interval_secs: number;
  created_at: string;
}

export interface BucketObject {
  key: string;
  size: number;
  last_modified: string | null;
  e_tag: string | null;
}

export interface ClearedUploads {
  cleared: number;
  warnings: string[];
}

export interface RenderFarmConfig {
  enabled: boolean;
  mode: FarmMode;
  cluster_name: string;
  port: number;
  psk: string;
  max_concurrent_jobs: number;
  auto_discovery: boolean;
  heartbeat_interval_secs: number;
  heartbeat_timeout_secs: number;
  psk_set: boolean;
}

export interface FollowedCoordinator {
  host: string;
  address: string;
}

export interface WorkerCapabilities {
  cpu_cores: number;
  gpu_encoders: string[];
  os: string;
  ffmpeg_version: string;
  max_concurrent_jobs: number;
  accessible_paths: string[];
}

export interface WorkerInfo {
  instance_id: string;
  hostname: string;
  ip_address: string;
  port: number;
  capabilities: WorkerCapabilities;
  status: "Online" | "Busy" | "Offline" | "Error";
  current_jobs: string[];
  last_heartbeat: string;
  registered_at: string;
}

export interface FarmStatus {
  mode: FarmMode;
  cluster_name: string;
  workers: WorkerInfo[];
  total_workers: number;
  online_workers: number;
  busy_workers: number;
  active_remote_jobs: number;
  queued_remote_jobs: number;
  coordinator: FollowedCoordinator | null;
  advertise_error: string | null;
}

export interface LanInstance {
  instance_id: string;
  hostname: string;
  ip_address: string;
  port: number;
  role: string;
  status: string;
  last_seen: string;
}

export interface IngestLock {
  card_fingerprint: string;
  instance_id: string;
  hostname: string;
  locked_at: string;
  card_name: string;
  expires_at: string | null;
}

export interface ClusterOverview {
  instances: LanInstance[];
  ingest_locks: IngestLock[];
  total_active_jobs: number;
}

export interface WatermarkLogo {
  id: string;
  name: string;
  file_path: string;
  file_size: number;
  width: number;
  height: number;
  created_at: string;
}

export interface GpuEncoderInfo {
  name: string;
  codec: string;
  backend: "Nvenc" | "VideoToolbox" | "Vaapi" | "Qsv";
  validated: boolean;
}

export interface GpuCapabilities {
  encoders: GpuEncoderInfo[];
  preferred_backend: "Nvenc" | "VideoToolbox" | "Vaapi" | "Qsv" | null;
}

export interface LutEntry {
  id: string;
  name: string;
  size: number;
  source: { Bundled: { key: string } } | { UserLoaded: { path: string } };
  camera_log: string | null;
}

export interface LutData {
  id: string;
  name: string;
  size: number;
  domain_min: number[];
  domain_max: number[];
  data: number[];
  source: { Bundled: { key: string } } | { UserLoaded: { path: string } };
}

export interface RuntimeCapabilities {
  removable_media_enabled: boolean;
  admin_required_at_launch: boolean;
  launch_mode: string;
}

export interface BusyState {
  active_offloads: number;
}

export interface QcCheckConfig {
  check_id: string;
  enabled: boolean;
  params: unknown;
}

export interface QcProfile {
  id: string;
  name: string;
  description: string;
  checks: QcCheckConfig[];
}

export interface QcCheckResult {
  check_id: string;
  check_name: string;
  severity: "pass" | "warn" | "fail";
  message: string;
  details: string | null;
}

export interface QcResult {
  id: string;
  clip_id: string;
  card_id: string;
  profile_id: string;
  overall_status: "pass" | "warn" | "fail";
  results: QcCheckResult[];
  started_at: string;
  completed_at: string;
}

export interface ClipMetadata {
  card_id: string;
  clip_id: string;
  rating: number;
  color_label: ColorLabel | null;
  tags: string[];
  notes: string;
  circle_take: boolean;
  updated_at: string;
}

export interface ClipRef {
  card_id: string;
  clip_id: string;
}

export interface ClipGroup {
  id: string;
  name: string;
  clip_refs: ClipRef[];
  created_at: string;
}

export interface MulticamGroup {
  name: string;
  clip_refs: ClipRef[];
  overlap_seconds: number;
}

export interface RenameResult {
  clip_id: string;
  old_name: string;
  new_name: string;
}

export interface SchemaField {
  id: string;
  schema_id: string;
  name: string;
  field_type: FieldType;
  required: boolean;
  sort_order: number;
  options: string[] | null;
  default_value: string | null;
}

export interface SchemaFieldExport {
  name: string;
  field_type: FieldType;
  required: boolean;
  sort_order: number;
  options: string[] | null;
  default_value: string | null;
}

export interface SchemaExport {
  name: string;
  description: string | null;
  fields: SchemaFieldExport[];
}

export interface FieldValidationError {
  field_id: string;
  field_name: string;
  error_type: "Required" | "InvalidType" | "InvalidOption";
  message: string;
}

export interface ReportBranding {
  company_name: string | null;
  logo_data_url: string | null;
}

export interface QcResultRow {
  id: string;
  clip_id: string;
  card_id: string;
  profile_id: string;
  overall_status: string;
  results_json: string;
  started_at: string;
  completed_at: string;
}

export interface SessionDetail {
  session: IngestSession;
  clips: IngestClip[];
  checksums: ClipChecksum[];
  qc_results: QcResultRow[];
  reports: Report[];
}

export interface SimpleMhlChainEntry {
  mhl_path: string;
  created_at: string;
  file_count: number;
  hash_algorithm: string;
}

export interface SimpleMhlChain {
  chain_id: string;
  mhl_files: SimpleMhlChainEntry[];
}

export interface MhlFileResult {
  file_path: string;
  status: "pass" | "fail" | "missing" | "error";
  expected_hash: string | null;
  actual_hash: string | null;
  algorithm: string;
  error: string | null;
}

export interface MhlVerifyResult {
  mhl_path: string;
  total_files: number;
  verified: number;
  mismatches: number;
  missing: number;
  errors: string[];
  file_results: MhlFileResult[];
  unlisted: string[];
}

export interface MhlProgress {
  job_id: string;
  current_file: string;
  files_completed: number;
  total_files: number;
  bytes_hashed: number;
  total_bytes: number;
}

export interface ClipMediaInfo {
  total_frames: number;
  fps: number;
  width: number;
  height: number;
  audio_channels: number;
  codec: string;
  start_timecode: Timecode | null;
  transfer_function: string | null;
  color_space: string | null;
}

export interface DestinationCheck {
  dest_dir: string;
  exists: boolean;
  writable: boolean;
  free_bytes: number;
  required_bytes: number;
  enough_space: boolean;
  volume: string | null;
  filesystem: string | null;
  error: string | null;
  warning: string | null;
}

export interface PreflightResult {
  total_source_bytes: number;
  file_count: number;
  largest_file_bytes: number;
  required_bytes: number;
  destinations: DestinationCheck[];
  errors: string[];
  warnings: string[];
  ok: boolean;
}

export interface WorkflowStepExport {
  step_type: string;
  name: string;
  sort_order: number;
  config_json: string;
  on_failure: string;
  enabled: boolean;
}

export interface WorkflowExport {
  name: string;
  description: string | null;
  steps: WorkflowStepExport[];
}

export interface JobFailed {
  error: string;
  job_id: string;
  permanent?: boolean;
}

export interface JobCompleted {
  job_id: string;
  result_json: string;
}

export interface JobCancelled {
  job_id: string;
  message?: string;
}

export interface EjectBlocked {
  card_id: string;
  mismatched: number | null;
  reason: string;
  total: number | null;
  unverified: number | null;
  verified: number | null;
}

export interface CardError {
  card_id: string;
  error: string;
}

export interface WriteProtected {
  card_id: string;
  write_protected: boolean;
}

export interface IngestDuplicate {
  card_id: string;
  locked_by: string;
}

export interface ParseWarnings {
  card_id: string;
  warnings: string[];
}

export interface PlaybackPosition {
  frame_number: number;
  timecode: Timecode | null;
  duration_frames: number;
  progress: number;
}

export interface ThumbnailReady {
  clipId: string;
  path: string;
}

export interface OffloadProgress {
  bytes_copied: number;
  bytes_verified: number;
  copy_total: number;
  current_file: string | null;
  eta_secs: number | null;
  files_done: number;
  files_total: number;
  job_id: string;
  pct: number;
  speed_bps: number;
  verify_total: number;
  warnings?: string[];
}

export interface JobRef {
  job_id: string;
}

export interface DiskSpaceWarning {
  available: number;
  dest_path: string;
  job_id: string;
  level?: "warning" | "critical";
  monitor?: boolean;
  required: number;
}

export interface WorkflowExecutionStarted {
  execution_id: string;
  workflow_id: string;
}

export interface WorkflowExecutionComplete {
  execution_id: string;
  status: string;
  workflow_id: string;
}

export interface WorkflowExecutionRef {
  execution_id: string;
}

export interface WorkflowStepStarted {
  execution_id: string;
  step_id: string;
}

export interface WorkflowStepCompleted {
  execution_id: string;
  status: string;
  step_id: string;
}

export interface WorkflowCronTriggered {
  execution_id: string;
  workflow_id: string;
  workflow_name: string;
}

export interface UploadProgress {
  upload_id: string;
  bytes_uploaded: number;
  bytes_total: number;
  parts_completed: number;
  parts_total: number;
  status: string;
  speed_bps: number;
}

export interface ProviderConnectivity {
  id: string;
  reachable: boolean;
  last_error: string | null;
}

export interface CloudConnectionStatus {
  online: boolean;
  providers: ProviderConnectivity[];
}

export interface BucketNewFiles {
  bucket: string;
  new_keys: string[];
  provider_id: string;
  watch_id: string;
}

export interface LanInstanceDiscovered {
  hostname: string;
  instance_id: string;
  ip_address: string;
  port: number;
  role: string;
}

export interface LanInstanceLost {
  fullname: string;
}

export type ColorLabel = "Red" | "Orange" | "Yellow" | "Green" | "Blue" | "Purple";
export type FarmMode = "Standalone" | "Coordinator" | "Worker";
export type FieldType = "Text" | "Dropdown" | "MultiSelect" | "Date" | "Number";
export interface MhlGenerateRequest {
  session_id: string;
  base_dir: string;
  file_paths: string[];
  algorithms: HashAlgorithm[];
  version: MhlVersion;
  dest_dir: string;
}
export type HashAlgorithm = "md5" | "sha256" | "xxh128";
export type MhlVersion = "V1" | "V2";
export interface PluginRegistryEntry {
  name: string;
  version: string;
  description: string;
  download_url: string;
  signature: string;
  channel?: string;
}
export interface RelinkInfo {
  version: number;
  source: RelinkSource;
  proxy: RelinkProxy;
}
export interface RelinkProxy {
  filename: string;
  profile: string;
  created_at: string;
}
export interface RelinkSource {
  path: string;
  filename: string;
  checksum_xxh128?: string | null;
  timecode_start?: string | null;
  timecode_end?: string | null;
  codec?: string | null;
  resolution?: [number, number] | null;
  frame_rate?: number | null;
}
export interface SeedCardInput {
  mountPoint: string;
  totalBytes?: number | null;
  availableBytes?: number | null;
  name?: string | null;
}
export interface SeedReportSessionInput {
  cardId: string;
  cardName: string;
  sourcePath: string;
  destPath: string;
  clipPaths: string[];
  cardFormat?: string | null;
  cameraModel?: string | null;
  operatorName?: string | null;
}
export interface SeedWorkflowInput {
  name?: string | null;
  sourceFiles: string[];
  backupDestDir: string;
}
export interface SessionFilter {
  status?: string | null;
  date_from?: string | null;
  date_to?: string | null;
  search_query?: string | null;
}
