// Records and typed calls of the native commands the screens use.
import { bridge, type Bridge } from "./bridge";

export type LaunchMode =
  | "normal"
  | "windows_elevated"
  | "windows_limited_uac_declined"
  | "windows_limited_elevation_failed";

export interface RuntimeCapabilities {
  removable_media_enabled?: boolean;
  admin_required_at_launch: boolean;
  launch_mode: LaunchMode;
}

export interface BusyState {
  active_offloads: number;
}

export interface DriveInfo {
  mount_point?: string;
  name?: string;
  [field: string]: unknown;
}

export const getRuntimeCapabilities = (b: Bridge = bridge()) => b.invoke<RuntimeCapabilities>("get_runtime_capabilities");
export const getBusyState = (b: Bridge = bridge()) => b.invoke<BusyState>("get_busy_state");
export const getDrives = (b: Bridge = bridge()) => b.invoke<DriveInfo[]>("get_drives");

// A record without the field counts as enabled.
export function removableMediaEnabled(caps: RuntimeCapabilities): boolean {
  return caps.removable_media_enabled !== false;
}

// Why card work is disabled, by launch mode.
export function disabledMessage(mode: LaunchMode | string): string {
  switch (mode) {
    case "windows_limited_uac_declined":
      return "Card ingest is disabled because the Windows administrator prompt was declined at launch.";
    case "windows_limited_elevation_failed":
      return "Card ingest is disabled because Holvex could not relaunch with Windows administrator rights.";
    default:
      return "Card ingest is disabled because Windows administrator rights are required at launch.";
  }
}

// A failed busy-state call counts as no offload running.
export async function activeOffloads(b: Bridge = bridge()): Promise<number> {
  try {
    return (await getBusyState(b)).active_offloads ?? 0;
  } catch {
    return 0;
  }
}

// Cards and clips, as the native records write them.
export type CardFormat = string | { Plugin: string };
export type CardStatus = string | { Error: string };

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
  fps: number | null;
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
  file_size_bytes: number;
  audio_channels: number | null;
  thumbnail_path: string | null;
  color_info: { color_space: string | null; transfer_function: string | null } | null;
}

export interface Card {
  id: string;
  fingerprint: string;
  drive: CardDrive;
  format: CardFormat;
  status: CardStatus;
  camera_model: string | null;
  camera_serial: string | null;
  clips: ClipInfo[];
  write_protected: boolean;
  has_active_ingest: boolean;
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
}

// Payloads of the events the screens listen to.
export interface OffloadProgress {
  job_id: string;
  pct: number;
  bytes_copied: number;
  bytes_verified: number;
  copy_total: number;
  verify_total: number;
  files_done: number;
  files_total: number;
  current_file: string | null;
  speed_bps: number;
  eta_secs: number | null;
  // The final report of an offload that ended with warnings.
  warnings?: string[];
}

export interface DiskSpaceWarning {
  job_id: string;
  available: number;
  required: number;
  dest_path: string;
  level: "warning" | "critical";
  monitor?: boolean;
}

export interface JobProgress {
  job_id: string;
  progress_pct: number;
}

export interface EjectBlocked {
  card_id: string;
  reason: string;
  total: number | null;
  verified: number | null;
  mismatched: number | null;
  unverified: number | null;
}

export interface BackupPayload {
  source_root: string;
  dest_dirs: string[];
  layout: string;
  layout_context: { project: string; date: string; card: string; reel: string; camera: string; format: string };
  card_id: string;
  card_fingerprint: string;
  hash_algorithms: string[];
  verify: boolean;
}

export const startDriveWatcher = (b: Bridge = bridge()) => b.invoke<null>("start_drive_watcher");
export const getCards = (b: Bridge = bridge()) => b.invoke<Card[]>("get_cards");
export const renameCard = (cardId: string, newName: string, b: Bridge = bridge()) =>
  b.invoke<string>("rename_card", { cardId, newName });
export const getClips = (cardId: string, b: Bridge = bridge()) => b.invoke<ClipInfo[]>("get_clips", { cardId });
export const ejectDrive = (cardId: string, force: boolean, b: Bridge = bridge()) =>
  b.invoke<null>("eject_drive", { cardId, force });
export const preflightOffload = (sourceRoot: string, destDirs: string[], b: Bridge = bridge()) =>
  b.invoke<PreflightResult>("preflight_offload", { sources: null, sourceRoot, destDirs });
export const submitBackup = (payload: BackupPayload, b: Bridge = bridge()) =>
  b.invoke<Job>("submit_job", { jobType: "backup", payloadJson: JSON.stringify(payload), priority: 0 });
export const getAllJobs = (b: Bridge = bridge()) => b.invoke<Job[]>("get_all_jobs");
export const getRecoveredJobs = (b: Bridge = bridge()) => b.invoke<Job[]>("get_recovered_jobs");
export const cancelJob = (jobId: string, b: Bridge = bridge()) => b.invoke<null>("cancel_job", { jobId });
export const pauseJob = (jobId: string, b: Bridge = bridge()) => b.invoke<null>("pause_job", { jobId });
export const resumeJob = (jobId: string, b: Bridge = bridge()) => b.invoke<null>("resume_job", { jobId });
export const setJobPriority = (jobId: string, priority: number, b: Bridge = bridge()) =>
  b.invoke<null>("set_job_priority", { jobId, priority });
export const clearCompletedJobs = (b: Bridge = bridge()) => b.invoke<null>("clear_completed_jobs");

// Media processing: jobs of the processing kinds, output profiles, watermark logos and LUTs.
export interface OutputProfile {
  id: string;
  name: string;
  job_type: string;
  is_builtin: boolean;
  config_json: string;
  created_at: string;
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

export interface LutEntry {
  id: string;
  name: string;
  size: number;
  source: unknown;
  camera_log: string | null;
}

export const submitJob = (jobType: string, payload: unknown, priority = 0, b: Bridge = bridge()) =>
  b.invoke<Job>("submit_job", { jobType, payloadJson: JSON.stringify(payload), priority });
export const getOutputProfiles = (jobType: string | null, b: Bridge = bridge()) =>
  b.invoke<OutputProfile[]>("get_output_profiles", { jobType });
export const getWatermarkLogos = (b: Bridge = bridge()) => b.invoke<WatermarkLogo[]>("get_watermark_logos");
export const importWatermarkLogo = (name: string, filePath: string, b: Bridge = bridge()) =>
  b.invoke<WatermarkLogo>("import_watermark_logo", { name, filePath });
export const deleteWatermarkLogo = (logoId: string, b: Bridge = bridge()) =>
  b.invoke<null>("delete_watermark_logo", { logoId });
export const getLuts = (b: Bridge = bridge()) => b.invoke<LutEntry[]>("get_luts");
export const importUserLut = (path: string, b: Bridge = bridge()) => b.invoke<LutEntry>("import_user_lut", { path });
export const suggestLut = (cameraModel: string | null, codec: string | null, b: Bridge = bridge()) =>
  b.invoke<string | null>("suggest_lut", { cameraModel, codec });

// The player, its waveforms and the clip thumbnails.
export type PlaybackState = "Stopped" | "Loading" | "Paused" | "Playing" | "Seeking" | "Buffering";

export interface ClipMediaInfo {
  total_frames: number;
  fps: number | null;
  width: number;
  height: number;
  audio_channels: number;
  codec: string;
  start_timecode: Timecode | null;
  transfer_function: string | null;
  color_space: string | null;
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

export const openClip = (path: string, b: Bridge = bridge()) => b.invoke<ClipMediaInfo>("open_clip", { path });
export const playerPlay = (b: Bridge = bridge()) => b.invoke<null>("player_play");
export const playerPause = (b: Bridge = bridge()) => b.invoke<null>("player_pause");
export const playerStop = (b: Bridge = bridge()) => b.invoke<null>("player_stop");
export const playerSeek = (frame: number, b: Bridge = bridge()) => b.invoke<null>("player_seek", { frame });
export const playerStepForward = (b: Bridge = bridge()) => b.invoke<null>("player_step_forward");
export const playerStepBackward = (b: Bridge = bridge()) => b.invoke<null>("player_step_backward");
export const playerSetSpeed = (speed: number, b: Bridge = bridge()) => b.invoke<null>("player_set_speed", { speed });
export const getPlaybackState = (b: Bridge = bridge()) => b.invoke<PlaybackState>("get_playback_state");
export const getPlaybackPosition = (b: Bridge = bridge()) => b.invoke<PlaybackPosition>("get_playback_position");
export const setAudioChannelState = (index: number, muted: boolean, soloed: boolean, b: Bridge = bridge()) =>
  b.invoke<null>("set_audio_channel_state", { index, muted, soloed });
export const extractAudioWaveform = (clipPath: string, samplesCount: number, b: Bridge = bridge()) =>
  b.invoke<number[]>("extract_audio_waveform", { clipPath, samplesCount });
export const generateThumbnail = (cardId: string, clipId: string, b: Bridge = bridge()) =>
  b.invoke<string>("generate_thumbnail", { cardId, clipId });

// The clip catalogue: marks, groups, multicam proposals, renames, relinks and subclips.
export type ColorLabel = "Red" | "Orange" | "Yellow" | "Green" | "Blue" | "Purple";
export const COLOR_LABELS: readonly ColorLabel[] = ["Red", "Orange", "Yellow", "Green", "Blue", "Purple"];

// Quality control: profiles, runs over clips and their results.
export type QcSeverity = "pass" | "warn" | "fail";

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
  severity: QcSeverity;
  message: string;
  details: string | null;
}

export interface QcResult {
  id: string;
  clip_id: string;
  card_id: string;
  profile_id: string;
  overall_status: QcSeverity;
  results: QcCheckResult[];
  started_at: string;
  completed_at: string;
}

export interface ClipRef {
  card_id: string;
  clip_id: string;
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

export interface Subclip {
  id: string;
  source_clip_id: string;
  source_card_id: string;
  name: string;
  mark_in: number;
  mark_out: number;
  created_at: string;
}

export const getAllMetadata = (b: Bridge = bridge()) => b.invoke<ClipMetadata[]>("get_all_metadata");
export const getAllTags = (b: Bridge = bridge()) => b.invoke<string[]>("get_all_tags");
export const setClipRating = (cardId: string, clipId: string, rating: number, b: Bridge = bridge()) =>
  b.invoke<ClipMetadata>("set_clip_rating", { cardId, clipId, rating });
export const setClipColorLabel = (cardId: string, clipId: string, colorLabel: ColorLabel | null, b: Bridge = bridge()) =>
  b.invoke<ClipMetadata>("set_clip_color_label", { cardId, clipId, colorLabel });
export const setClipNotes = (cardId: string, clipId: string, notes: string, b: Bridge = bridge()) =>
  b.invoke<ClipMetadata>("set_clip_notes", { cardId, clipId, notes });
export const setClipCircleTake = (cardId: string, clipId: string, circleTake: boolean, b: Bridge = bridge()) =>
  b.invoke<ClipMetadata>("set_clip_circle_take", { cardId, clipId, circleTake });
export const addClipTags = (cardId: string, clipId: string, tags: string[], b: Bridge = bridge()) =>
  b.invoke<ClipMetadata>("add_clip_tags", { cardId, clipId, tags });
export const removeClipTags = (cardId: string, clipId: string, tags: string[], b: Bridge = bridge()) =>
  b.invoke<ClipMetadata>("remove_clip_tags", { cardId, clipId, tags });
export const bulkSetRating = (clipRefs: ClipRef[], rating: number, b: Bridge = bridge()) =>
  b.invoke<ClipMetadata[]>("bulk_set_rating", { clipRefs, rating });
export const bulkSetColorLabel = (clipRefs: ClipRef[], colorLabel: ColorLabel | null, b: Bridge = bridge()) =>
  b.invoke<ClipMetadata[]>("bulk_set_color_label", { clipRefs, colorLabel });
export const bulkSetCircleTake = (clipRefs: ClipRef[], circleTake: boolean, b: Bridge = bridge()) =>
  b.invoke<ClipMetadata[]>("bulk_set_circle_take", { clipRefs, circleTake });
export const bulkAddTags = (clipRefs: ClipRef[], tags: string[], b: Bridge = bridge()) =>
  b.invoke<ClipMetadata[]>("bulk_add_tags", { clipRefs, tags });
export const bulkRemoveTags = (clipRefs: ClipRef[], tags: string[], b: Bridge = bridge()) =>
  b.invoke<ClipMetadata[]>("bulk_remove_tags", { clipRefs, tags });
export const getGroups = (b: Bridge = bridge()) => b.invoke<ClipGroup[]>("get_groups");
export const createGroup = (name: string, clipRefs: ClipRef[], b: Bridge = bridge()) =>
  b.invoke<ClipGroup>("create_group", { name, clipRefs });
export const deleteGroup = (groupId: string, b: Bridge = bridge()) => b.invoke<null>("delete_group", { groupId });
export const detectMulticamGroups = (cardIds: string[], b: Bridge = bridge()) =>
  b.invoke<MulticamGroup[]>("detect_multicam_groups", { cardIds });
export const previewBatchRename = (cardId: string, clipIds: string[], pattern: string, startNum: number, b: Bridge = bridge()) =>
  b.invoke<RenameResult[]>("preview_batch_rename", { cardId, clipIds, pattern, startNum });
export const batchRenameClips = (cardId: string, clipIds: string[], pattern: string, startNum: number, b: Bridge = bridge()) =>
  b.invoke<RenameResult[]>("batch_rename_clips", { cardId, clipIds, pattern, startNum });
export const getRelinkInfo = (cardId: string, clipId: string, b: Bridge = bridge()) =>
  b.invoke<ProxyRelink[]>("get_relink_info", { cardId, clipId });
export const getSubclips = (sourceClipId: string, sourceCardId: string, b: Bridge = bridge()) =>
  b.invoke<Subclip[]>("get_subclips", { sourceClipId, sourceCardId });

export const getQcProfiles = (b: Bridge = bridge()) => b.invoke<QcProfile[]>("get_qc_profiles");
export const addQcProfile = (profile: QcProfile, b: Bridge = bridge()) =>
  b.invoke<null>("add_qc_profile", { profile });
export const runQcClip = (cardId: string, clipId: string, profileId: string, b: Bridge = bridge()) =>
  b.invoke<QcResult>("run_qc_clip", { cardId, clipId, profileId });
export const runQcBatch = (clipRefs: ClipRef[], profileId: string, b: Bridge = bridge()) =>
  b.invoke<QcResult[]>("run_qc_batch", { clipRefs, profileId });
export const getAllQcResults = (b: Bridge = bridge()) => b.invoke<QcResult[]>("get_all_qc_results");
export const clearQcResults = (b: Bridge = bridge()) => b.invoke<null>("clear_qc_results");

// Notification channels: `config_json` is the plain settings text of the channel's type.
export interface NotificationChannel {
  id: string;
  name: string;
  channel_type: string;
  config_json: string;
  enabled: boolean;
  created_at: string;
}

export interface ChannelChanges {
  name?: string;
  configJson?: string;
  enabled?: boolean;
}

export const getNotificationChannels = (b: Bridge = bridge()) =>
  b.invoke<NotificationChannel[]>("get_notification_channels");
export const createNotificationChannel = (name: string, channelType: string, configJson: string, b: Bridge = bridge()) =>
  b.invoke<NotificationChannel>("create_notification_channel", { name, channelType, configJson });
export const updateNotificationChannel = (id: string, changes: ChannelChanges, b: Bridge = bridge()) =>
  b.invoke<NotificationChannel>("update_notification_channel", {
    id,
    name: changes.name ?? null,
    configJson: changes.configJson ?? null,
    enabled: changes.enabled ?? null,
  });
export const deleteNotificationChannel = (id: string, b: Bridge = bridge()) =>
  b.invoke<null>("delete_notification_channel", { id });
export const testNotificationChannel = (id: string, message: string | null, b: Bridge = bridge()) =>
  b.invoke<null>("test_notification_channel", { id, message });

// Workflows: definitions, steps, runs and their step executions. JSON documents
// (`config_json`, `trigger_context`, `result_json`) travel as text.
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
export interface WorkflowStepExport {
  step_type: string;
  name: string;
  sort_order: number;
  config_json: string;
  on_failure: string;
  enabled: boolean;
}
export interface WorkflowTemplate {
  name: string;
  description: string;
  steps: WorkflowStepExport[];
}
export interface WorkflowChanges {
  name?: string;
  description?: string;
  status?: string;
}
export interface StepChanges {
  name?: string;
  configJson?: string;
  onFailure?: string;
  enabled?: boolean;
}

export const getAllWorkflows = (b: Bridge = bridge()) => b.invoke<Workflow[]>("get_all_workflows");
export const createWorkflow = (name: string, description: string | null, b: Bridge = bridge()) =>
  b.invoke<Workflow>("create_workflow", { name, description });
export const updateWorkflow = (id: string, changes: WorkflowChanges, b: Bridge = bridge()) =>
  b.invoke<Workflow>("update_workflow", { id, ...changes });
export const deleteWorkflow = (id: string, b: Bridge = bridge()) => b.invoke<null>("delete_workflow", { id });
export const getWorkflowSteps = (workflowId: string, b: Bridge = bridge()) =>
  b.invoke<WorkflowStep[]>("get_workflow_steps", { workflowId });
export const addWorkflowStep = (workflowId: string, stepType: string, name: string, configJson: string | null,
  b: Bridge = bridge()) => b.invoke<WorkflowStep>("add_workflow_step", { workflowId, stepType, name, configJson });
export const updateWorkflowStep = (stepId: string, changes: StepChanges, b: Bridge = bridge()) =>
  b.invoke<WorkflowStep>("update_workflow_step", { stepId, ...changes });
export const removeWorkflowStep = (stepId: string, b: Bridge = bridge()) =>
  b.invoke<null>("remove_workflow_step", { stepId });
export const reorderWorkflowSteps = (workflowId: string, stepIds: string[], b: Bridge = bridge()) =>
  b.invoke<null>("reorder_workflow_steps", { workflowId, stepIds });
export const setWorkflowAutoTrigger = (workflowId: string, enabled: boolean, b: Bridge = bridge()) =>
  b.invoke<null>("set_workflow_auto_trigger", { workflowId, enabled });
export const setWorkflowSchedule = (workflowId: string, cronExpression: string | null, b: Bridge = bridge()) =>
  b.invoke<null>("set_workflow_schedule", { workflowId, cronExpression });
export const startWorkflow = (workflowId: string, b: Bridge = bridge()) =>
  b.invoke<WorkflowExecution>("start_workflow", { workflowId, triggerContext: null });
export const pauseWorkflowExecution = (executionId: string, b: Bridge = bridge()) =>
  b.invoke<null>("pause_workflow_execution", { executionId });
export const resumeWorkflowExecution = (executionId: string, b: Bridge = bridge()) =>
  b.invoke<null>("resume_workflow_execution", { executionId });
export const cancelWorkflowExecution = (executionId: string, b: Bridge = bridge()) =>
  b.invoke<null>("cancel_workflow_execution", { executionId });
export const getWorkflowExecutions = (workflowId: string, b: Bridge = bridge()) =>
  b.invoke<WorkflowExecution[]>("get_workflow_executions", { workflowId });
export const getStepExecutions = (executionId: string, b: Bridge = bridge()) =>
  b.invoke<StepExecution[]>("get_step_executions", { executionId });
export const getWorkflowTemplates = (b: Bridge = bridge()) => b.invoke<WorkflowTemplate[]>("get_workflow_templates");
export const createWorkflowFromTemplate = (templateName: string, b: Bridge = bridge()) =>
  b.invoke<Workflow>("create_workflow_from_template", { templateName });
export const exportWorkflow = (id: string, b: Bridge = bridge()) => b.invoke<string>("export_workflow", { id });
export const importWorkflow = (json: string, b: Bridge = bridge()) => b.invoke<Workflow>("import_workflow", { json });
// Cloud: providers keep their credentials as the plain JSON text of `CloudCredentials`
// (the native side protects it at rest); uploads report through "upload-progress".
export interface CloudProvider {
  id: string;
  name: string;
  provider_type: string;
  credentials_json: string;
  bucket: string;
  prefix: string;
  created_at: string;
  updated_at: string;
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

export interface UploadProgress {
  upload_id: string;
  bytes_uploaded: number;
  bytes_total: number;
  parts_completed: number;
  parts_total: number;
  status: string;
  speed_bps: number | null;
}

export interface UploadThrottle {
  enabled: boolean;
  max_mbps: number;
}

export interface BucketObject {
  key: string;
  size: number;
  last_modified: string | null;
  e_tag: string | null;
}

export const getCloudProviders = (b: Bridge = bridge()) => b.invoke<CloudProvider[]>("get_cloud_providers");
export const addCloudProvider = (
  name: string,
  providerType: string,
  credentialsJson: string,
  bucket: string,
  prefix: string | null,
  b: Bridge = bridge(),
) => b.invoke<CloudProvider>("add_cloud_provider", { name, providerType, credentialsJson, bucket, prefix });
export const deleteCloudProvider = (id: string, b: Bridge = bridge()) => b.invoke<null>("delete_cloud_provider", { id });
export const testCloudConnection = (id: string, b: Bridge = bridge()) => b.invoke<boolean>("test_cloud_connection", { id });
export const startCloudUpload = (providerId: string, localPath: string, s3Key: string | null, b: Bridge = bridge()) =>
  b.invoke<CloudUpload>("start_cloud_upload", { providerId, localPath, s3Key, metadataJson: null, mhlPath: null });
export const pauseCloudUpload = (uploadId: string, b: Bridge = bridge()) =>
  b.invoke<null>("pause_cloud_upload", { uploadId });
export const resumeCloudUpload = (uploadId: string, b: Bridge = bridge()) =>
  b.invoke<null>("resume_cloud_upload", { uploadId });
export const cancelCloudUpload = (uploadId: string, b: Bridge = bridge()) =>
  b.invoke<null>("cancel_cloud_upload", { uploadId });
export const getAllCloudUploads = (b: Bridge = bridge()) => b.invoke<CloudUpload[]>("get_all_cloud_uploads");
export const clearCompletedUploads = (b: Bridge = bridge()) => b.invoke<null>("clear_completed_uploads");
export const getUploadThrottle = (b: Bridge = bridge()) => b.invoke<UploadThrottle>("get_upload_throttle");
export const setUploadThrottle = (enabled: boolean, maxMbps: number, b: Bridge = bridge()) =>
  b.invoke<null>("set_upload_throttle", { enabled, maxMbps });
export const listBucketContents = (providerId: string, prefix: string | null, b: Bridge = bridge()) =>
  b.invoke<BucketObject[]>("list_bucket_contents", { providerId, prefix, maxKeys: null });
export const downloadFromBucket = (providerId: string, s3Key: string, localDest: string, b: Bridge = bridge()) =>
  b.invoke<number>("download_from_bucket", { providerId, s3Key, localDest });

// Reports: ingest sessions, their detail, generated reports, branding and stored templates.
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

export interface SessionDetail {
  session: IngestSession;
  clips: IngestClip[];
  checksums: unknown[];
  qc_results: unknown[];
  reports: Report[];
}

export interface SessionFilter {
  status?: string;
  date_from?: string;
  date_to?: string;
  search_query?: string;
}

export interface ReportBranding {
  company_name: string | null;
  logo_data_url: string | null;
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

export interface TemplateFields {
  name?: string;
  description?: string;
  template_html?: string;
  css_overrides?: string;
}

export const listIngestSessions = (filter: SessionFilter | null, b: Bridge = bridge()) =>
  b.invoke<IngestSession[]>("list_ingest_sessions", { filter });
export const getIngestSession = (sessionId: string, b: Bridge = bridge()) =>
  b.invoke<SessionDetail>("get_ingest_session", { sessionId });
export const generateReport = (sessionId: string, format: string, templateId: string | null, b: Bridge = bridge()) =>
  b.invoke<Report>("generate_report", { sessionId, format, templateId });
export const listReports = (b: Bridge = bridge()) => b.invoke<Report[]>("list_reports", { filter: null });
export const getReportHtml = (reportId: string, b: Bridge = bridge()) =>
  b.invoke<string>("get_report_html", { reportId });
export const exportReport = (reportId: string, destPath: string, b: Bridge = bridge()) =>
  b.invoke<null>("export_report", { reportId, destPath });
export const deleteReport = (reportId: string, b: Bridge = bridge()) => b.invoke<null>("delete_report", { reportId });
export const getReportBranding = (b: Bridge = bridge()) => b.invoke<ReportBranding>("get_report_branding");
export const setReportBranding = (companyName: string | null, logoPath: string | null, b: Bridge = bridge()) =>
  b.invoke<ReportBranding>("set_report_branding", { companyName, logoPath });
export const listReportTemplates = (b: Bridge = bridge()) => b.invoke<ReportTemplate[]>("list_report_templates");
export const createReportTemplate = (template: TemplateFields, b: Bridge = bridge()) =>
  b.invoke<ReportTemplate>("create_report_template", { template });
export const updateReportTemplate = (id: string, updates: TemplateFields, b: Bridge = bridge()) =>
  b.invoke<ReportTemplate>("update_report_template", { id, updates });
export const deleteReportTemplate = (id: string, b: Bridge = bridge()) =>
  b.invoke<null>("delete_report_template", { id });

// Metadata schemas: typed fields, a value per clip and field, the check of a clip's values.
export type FieldType = "Text" | "Dropdown" | "MultiSelect" | "Date" | "Number";
export const FIELD_TYPES: readonly FieldType[] = ["Text", "Dropdown", "MultiSelect", "Date", "Number"];

export interface MetadataSchema {
  id: string;
  name: string;
  description: string | null;
  created_at: string;
  updated_at: string;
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

export interface ClipFieldValue {
  card_id: string;
  clip_id: string;
  field_id: string;
  value: string;
  updated_at: string;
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

export type ValidationErrorType = "Required" | "InvalidType" | "InvalidOption";

export interface FieldValidationError {
  field_id: string;
  field_name: string;
  error_type: ValidationErrorType;
  message: string;
}

// A field update: a key left out keeps the attribute; for options and defaultValue a null
// clears it.
export interface FieldChanges {
  name?: string;
  fieldType?: FieldType;
  required?: boolean;
  sortOrder?: number;
  options?: string[] | null;
  defaultValue?: string | null;
}

export const getAvailableTemplates = (b: Bridge = bridge()) => b.invoke<string[]>("get_available_templates");
export const createSchemaFromTemplate = (templateName: string, b: Bridge = bridge()) =>
  b.invoke<MetadataSchema>("create_schema_from_template", { templateName });
export const getAllSchemas = (b: Bridge = bridge()) => b.invoke<MetadataSchema[]>("get_all_schemas");
export const createSchema = (name: string, description: string | null, b: Bridge = bridge()) =>
  b.invoke<MetadataSchema>("create_schema", { name, description });
export const updateSchema = (id: string, name: string | null, description: string | null, b: Bridge = bridge()) =>
  b.invoke<MetadataSchema>("update_schema", { id, name, description });
export const deleteSchema = (id: string, b: Bridge = bridge()) => b.invoke<null>("delete_schema", { id });
export const getSchemaFields = (schemaId: string, b: Bridge = bridge()) =>
  b.invoke<SchemaField[]>("get_schema_fields", { schemaId });
export const addSchemaField = (
  schemaId: string,
  name: string,
  fieldType: FieldType,
  required: boolean,
  sortOrder: number,
  options: string[] | null,
  defaultValue: string | null,
  b: Bridge = bridge(),
) => b.invoke<SchemaField>("add_schema_field", { schemaId, name, fieldType, required, sortOrder, options, defaultValue });
export const updateSchemaField = (fieldId: string, changes: FieldChanges, b: Bridge = bridge()) =>
  b.invoke<SchemaField>("update_schema_field", { fieldId, ...changes });
export const removeSchemaField = (fieldId: string, b: Bridge = bridge()) =>
  b.invoke<null>("remove_schema_field", { fieldId });
export const setActiveSchema = (schemaId: string | null, b: Bridge = bridge()) =>
  b.invoke<null>("set_active_schema", { schemaId });
export const getActiveSchema = (b: Bridge = bridge()) => b.invoke<string | null>("get_active_schema");
export const exportSchema = (schemaId: string, b: Bridge = bridge()) =>
  b.invoke<SchemaExport>("export_schema", { schemaId });
export const importSchema = (exported: unknown, b: Bridge = bridge()) =>
  b.invoke<MetadataSchema>("import_schema", { export: exported });
export const setClipFieldValue = (cardId: string, clipId: string, fieldId: string, value: string, b: Bridge = bridge()) =>
  b.invoke<ClipFieldValue>("set_clip_field_value", { cardId, clipId, fieldId, value });
export const bulkSetClipFieldValue = (clipRefs: ClipRef[], fieldId: string, value: string, b: Bridge = bridge()) =>
  b.invoke<ClipFieldValue[]>("bulk_set_clip_field_value", { clipRefs, fieldId, value });
export const getClipFieldValues = (cardId: string, clipId: string, b: Bridge = bridge()) =>
  b.invoke<ClipFieldValue[]>("get_clip_field_values", { cardId, clipId });
export const validateClipFields = (schemaId: string, cardId: string, clipId: string, b: Bridge = bridge()) =>
  b.invoke<FieldValidationError[]>("validate_clip_fields", { schemaId, cardId, clipId });
