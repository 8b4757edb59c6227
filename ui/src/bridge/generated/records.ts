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
}

export interface Timecode {
  hours: number;
  minutes: number;
  seconds: number;
  frames: number;
  fps: number;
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

export interface JobCancelled {
  job_id: string;
  message?: string;
}

export interface JobRef {
  job_id: string;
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

export interface ClipRef {
  card_id: string;
  clip_id: string;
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
export type PortalSyncConfig = unknown;
export interface QcProfile {
  id: string;
  name: string;
  description: string;
  checks: QcCheckConfig[];
}
export interface QcCheckConfig {
  check_id: string;
  enabled: boolean;
  params: unknown;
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
}
export interface SchemaExport {
  name: string;
  description?: string | null;
  fields: SchemaFieldExport[];
}
export interface SchemaFieldExport {
  name: string;
  field_type: FieldType;
  required: boolean;
  sort_order: number;
  options?: string[] | null;
  default_value?: string | null;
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
