// Records and typed calls of the native commands the screens use.
import { bridge, type Bridge } from "./bridge";
import * as gen from "./generated/commands";
import type { PluginRegistryEntry } from "./generated/records";
import type { ClipFieldValue, ClipRef, ColorLabel, DiskSpaceWarning, EjectBlocked, FieldType, IngestClip, IngestSession, Job, JobProgress, MetadataSchema, NotificationChannel, OffloadProgress, PlaybackPosition, ProxyRelink, Report, ReportTemplate, StepExecution, Subclip, ThumbnailReady, Workflow, WorkflowExecution, WorkflowStep } from "./generated/records";

// The records the native side declares, as the generator writes them.
export type { ClipFieldValue, ClipRef, ColorLabel, DiskSpaceWarning, EjectBlocked, FieldType, IngestClip, IngestSession, Job, JobProgress, MetadataSchema, NotificationChannel, OffloadProgress, PlaybackPosition, ProxyRelink, Report, ReportTemplate, StepExecution, Subclip, ThumbnailReady, Workflow, WorkflowExecution, WorkflowStep };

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

export const getRuntimeCapabilities = (b: Bridge = bridge()) => gen.getRuntimeCapabilities<RuntimeCapabilities>(b);
export const getBusyState = (b: Bridge = bridge()) => gen.getBusyState<BusyState>(b);
export const getDrives = (b: Bridge = bridge()) => gen.getDrives<DriveInfo[]>(b);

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

export const startDriveWatcher = (b: Bridge = bridge()) => gen.startDriveWatcher(b);
export const stopDriveWatcher = (b: Bridge = bridge()) => gen.stopDriveWatcher(b);
export const getCards = (b: Bridge = bridge()) => gen.getCards<Card[]>(b);
export const renameCard = (cardId: string, newName: string, b: Bridge = bridge()) =>
  gen.renameCard(b, { cardId, newName });
export const getClips = (cardId: string, b: Bridge = bridge()) => gen.getClips<ClipInfo[]>(b, { cardId });
export const ejectDrive = (cardId: string, force: boolean, b: Bridge = bridge()) =>
  gen.ejectDrive(b, { cardId, force });
export const preflightOffload = (sourceRoot: string, destDirs: string[], b: Bridge = bridge()) =>
  gen.preflightOffload<PreflightResult>(b, { sources: null, sourceRoot, destDirs });
export const submitBackup = (payload: BackupPayload, b: Bridge = bridge()) =>
  gen.submitJob(b, { jobType: "backup", payloadJson: JSON.stringify(payload), priority: 0 });
export const getAllJobs = (b: Bridge = bridge()) => gen.getAllJobs(b);
export const getRecoveredJobs = (b: Bridge = bridge()) => gen.getRecoveredJobs(b);
export const cancelJob = (jobId: string, b: Bridge = bridge()) => gen.cancelJob(b, { jobId });
export const pauseJob = (jobId: string, b: Bridge = bridge()) => gen.pauseJob(b, { jobId });
export const resumeJob = (jobId: string, b: Bridge = bridge()) => gen.resumeJob(b, { jobId });
export const setJobPriority = (jobId: string, priority: number, b: Bridge = bridge()) =>
  gen.setJobPriority(b, { jobId, priority });
export const clearCompletedJobs = (b: Bridge = bridge()) => gen.clearCompletedJobs(b);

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

export const openClip = (path: string, b: Bridge = bridge()) => gen.openClip<ClipMediaInfo>(b, { path });
export const playerPlay = (b: Bridge = bridge()) => gen.playerPlay(b);
export const playerPause = (b: Bridge = bridge()) => gen.playerPause(b);
export const playerStop = (b: Bridge = bridge()) => gen.playerStop(b);
export const playerSeek = (frame: number, b: Bridge = bridge()) => gen.playerSeek(b, { frame });
export const playerStepForward = (b: Bridge = bridge()) => gen.playerStepForward(b);
export const playerStepBackward = (b: Bridge = bridge()) => gen.playerStepBackward(b);
export const playerSetSpeed = (speed: number, b: Bridge = bridge()) => gen.playerSetSpeed(b, { speed });
export const getPlaybackState = (b: Bridge = bridge()) => gen.getPlaybackState<PlaybackState>(b);
export const getPlaybackPosition = (b: Bridge = bridge()) => gen.getPlaybackPosition<PlaybackPosition>(b);
export const setAudioChannelState = (index: number, muted: boolean, soloed: boolean, b: Bridge = bridge()) =>
  gen.setAudioChannelState(b, { index, muted, soloed });
export const extractAudioWaveform = (clipPath: string, samplesCount: number, b: Bridge = bridge()) =>
  gen.extractAudioWaveform(b, { clipPath, samplesCount });
export const generateThumbnail = (cardId: string, clipId: string, b: Bridge = bridge()) =>
  gen.generateThumbnail(b, { cardId, clipId });

// The clip catalogue: marks, groups, multicam proposals, renames, relinks and subclips.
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

export const getAllMetadata = (b: Bridge = bridge()) => gen.getAllMetadata<ClipMetadata[]>(b);
export const getAllTags = (b: Bridge = bridge()) => gen.getAllTags(b);
export const setClipRating = (cardId: string, clipId: string, rating: number, b: Bridge = bridge()) =>
  gen.setClipRating<ClipMetadata>(b, { cardId, clipId, rating });
export const setClipColorLabel = (cardId: string, clipId: string, colorLabel: ColorLabel | null, b: Bridge = bridge()) =>
  gen.setClipColorLabel<ClipMetadata>(b, { cardId, clipId, colorLabel });
export const setClipNotes = (cardId: string, clipId: string, notes: string, b: Bridge = bridge()) =>
  gen.setClipNotes<ClipMetadata>(b, { cardId, clipId, notes });
export const setClipCircleTake = (cardId: string, clipId: string, circleTake: boolean, b: Bridge = bridge()) =>
  gen.setClipCircleTake<ClipMetadata>(b, { cardId, clipId, circleTake });
export const addClipTags = (cardId: string, clipId: string, tags: string[], b: Bridge = bridge()) =>
  gen.addClipTags<ClipMetadata>(b, { cardId, clipId, tags });
export const removeClipTags = (cardId: string, clipId: string, tags: string[], b: Bridge = bridge()) =>
  gen.removeClipTags<ClipMetadata>(b, { cardId, clipId, tags });
export const bulkSetRating = (clipRefs: ClipRef[], rating: number, b: Bridge = bridge()) =>
  gen.bulkSetRating<ClipMetadata[]>(b, { clipRefs, rating });
export const bulkSetColorLabel = (clipRefs: ClipRef[], colorLabel: ColorLabel | null, b: Bridge = bridge()) =>
  gen.bulkSetColorLabel<ClipMetadata[]>(b, { clipRefs, colorLabel });
export const bulkSetCircleTake = (clipRefs: ClipRef[], circleTake: boolean, b: Bridge = bridge()) =>
  gen.bulkSetCircleTake<ClipMetadata[]>(b, { clipRefs, circleTake });
export const bulkAddTags = (clipRefs: ClipRef[], tags: string[], b: Bridge = bridge()) =>
  gen.bulkAddTags<ClipMetadata[]>(b, { clipRefs, tags });
export const bulkRemoveTags = (clipRefs: ClipRef[], tags: string[], b: Bridge = bridge()) =>
  gen.bulkRemoveTags<ClipMetadata[]>(b, { clipRefs, tags });
export const getGroups = (b: Bridge = bridge()) => gen.getGroups<ClipGroup[]>(b);
export const createGroup = (name: string, clipRefs: ClipRef[], b: Bridge = bridge()) =>
  gen.createGroup<ClipGroup>(b, { name, clipRefs });
export const deleteGroup = (groupId: string, b: Bridge = bridge()) => gen.deleteGroup(b, { groupId });
export const detectMulticamGroups = (cardIds: string[], b: Bridge = bridge()) =>
  gen.detectMulticamGroups<MulticamGroup[]>(b, { cardIds });
export const previewBatchRename = (cardId: string, clipIds: string[], pattern: string, startNum: number, b: Bridge = bridge()) =>
  gen.previewBatchRename<RenameResult[]>(b, { cardId, clipIds, pattern, startNum });
export const batchRenameClips = (cardId: string, clipIds: string[], pattern: string, startNum: number, b: Bridge = bridge()) =>
  gen.batchRenameClips<RenameResult[]>(b, { cardId, clipIds, pattern, startNum });
export const getRelinkInfo = (cardId: string, clipId: string, b: Bridge = bridge()) =>
  gen.getRelinkInfo(b, { cardId, clipId });
export const getSubclips = (sourceClipId: string, sourceCardId: string, b: Bridge = bridge()) =>
  gen.getSubclips(b, { sourceClipId, sourceCardId });

export const getQcProfiles = (b: Bridge = bridge()) => gen.getQcProfiles<QcProfile[]>(b);
export const addQcProfile = (profile: QcProfile, b: Bridge = bridge()) =>
  gen.addQcProfile(b, { profile });
export const runQcClip = (cardId: string, clipId: string, profileId: string, b: Bridge = bridge()) =>
  gen.runQcClip<QcResult>(b, { cardId, clipId, profileId });
export const runQcBatch = (clipRefs: ClipRef[], profileId: string, b: Bridge = bridge()) =>
  gen.runQcBatch<QcResult[]>(b, { clipRefs, profileId });
export const getAllQcResults = (b: Bridge = bridge()) => gen.getAllQcResults<QcResult[]>(b);
export const clearQcResults = (b: Bridge = bridge()) => gen.clearQcResults(b);

// Notification channels: `config_json` is the plain settings text of the channel's type.

export interface ChannelChanges {
  name?: string;
  configJson?: string;
  enabled?: boolean;
}

export const getNotificationChannels = (b: Bridge = bridge()) =>
  gen.getNotificationChannels(b);
export const createNotificationChannel = (name: string, channelType: string, configJson: string, b: Bridge = bridge()) =>
  gen.createNotificationChannel(b, { name, channelType, configJson });
export const updateNotificationChannel = (id: string, changes: ChannelChanges, b: Bridge = bridge()) =>
  gen.updateNotificationChannel(b, {
    id,
    name: changes.name ?? null,
    configJson: changes.configJson ?? null,
    enabled: changes.enabled ?? null,
  });
export const deleteNotificationChannel = (id: string, b: Bridge = bridge()) =>
  gen.deleteNotificationChannel(b, { id });
export const testNotificationChannel = (id: string, message: string | null, b: Bridge = bridge()) =>
  gen.testNotificationChannel(b, { id, message });

// Workflows: definitions, steps, runs and their step executions. JSON documents
// (`config_json`, `trigger_context`, `result_json`) travel as text.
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

export const getAllWorkflows = (b: Bridge = bridge()) => gen.getAllWorkflows(b);
export const createWorkflow = (name: string, description: string | null, b: Bridge = bridge()) =>
  gen.createWorkflow(b, { name, description });
export const updateWorkflow = (id: string, changes: WorkflowChanges, b: Bridge = bridge()) =>
  gen.updateWorkflow(b, { id, ...changes });
export const deleteWorkflow = (id: string, b: Bridge = bridge()) => gen.deleteWorkflow(b, { id });
export const getWorkflowSteps = (workflowId: string, b: Bridge = bridge()) =>
  gen.getWorkflowSteps(b, { workflowId });
export const addWorkflowStep = (workflowId: string, stepType: string, name: string, configJson: string | null,
  b: Bridge = bridge()) => gen.addWorkflowStep(b, { workflowId, stepType, name, configJson });
export const updateWorkflowStep = (stepId: string, changes: StepChanges, b: Bridge = bridge()) =>
  gen.updateWorkflowStep(b, { stepId, ...changes });
export const removeWorkflowStep = (stepId: string, b: Bridge = bridge()) =>
  gen.removeWorkflowStep(b, { stepId });
export const reorderWorkflowSteps = (workflowId: string, stepIds: string[], b: Bridge = bridge()) =>
  gen.reorderWorkflowSteps(b, { workflowId, stepIds });
export const setWorkflowAutoTrigger = (workflowId: string, enabled: boolean, b: Bridge = bridge()) =>
  gen.setWorkflowAutoTrigger(b, { workflowId, enabled });
export const setWorkflowSchedule = (workflowId: string, cronExpression: string | null, b: Bridge = bridge()) =>
  gen.setWorkflowSchedule(b, { workflowId, cronExpression });
export const startWorkflow = (workflowId: string, b: Bridge = bridge()) =>
  gen.startWorkflow(b, { workflowId, triggerContext: null });
export const pauseWorkflowExecution = (executionId: string, b: Bridge = bridge()) =>
  gen.pauseWorkflowExecution(b, { executionId });
export const resumeWorkflowExecution = (executionId: string, b: Bridge = bridge()) =>
  gen.resumeWorkflowExecution(b, { executionId });
export const cancelWorkflowExecution = (executionId: string, b: Bridge = bridge()) =>
  gen.cancelWorkflowExecution(b, { executionId });
export const getWorkflowExecutions = (workflowId: string, b: Bridge = bridge()) =>
  gen.getWorkflowExecutions(b, { workflowId });
export const getStepExecutions = (executionId: string, b: Bridge = bridge()) =>
  gen.getStepExecutions(b, { executionId });
export const getWorkflowTemplates = (b: Bridge = bridge()) => gen.getWorkflowTemplates<WorkflowTemplate[]>(b);
export const createWorkflowFromTemplate = (templateName: string, b: Bridge = bridge()) =>
  gen.createWorkflowFromTemplate(b, { templateName });
export const exportWorkflow = (id: string, b: Bridge = bridge()) => gen.exportWorkflow(b, { id });
export const importWorkflow = (json: string, b: Bridge = bridge()) => gen.importWorkflow(b, { json });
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
// The offline queue (uploads held while the storage cannot be reached) and bucket watches.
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
export const getConnectivityStatus = (b: Bridge = bridge()) => b.invoke<boolean>("get_connectivity_status");
export const getOfflineQueue = (b: Bridge = bridge()) => b.invoke<OfflineQueueItem[]>("get_offline_queue");
export const getOfflineQueueStats = (b: Bridge = bridge()) => b.invoke<OfflineQueueStats>("get_offline_queue_stats");
export const retryOfflineItem = (id: string, b: Bridge = bridge()) => b.invoke<null>("retry_offline_item", { id });
export const clearOfflineQueue = (b: Bridge = bridge()) => b.invoke<null>("clear_offline_queue");
export const getBucketWatches = (b: Bridge = bridge()) => b.invoke<BucketWatch[]>("get_bucket_watches");
export const addBucketWatch = (providerId: string, bucket: string, prefix: string | null, autoWorkflowId: string | null,
  pollIntervalSecs: number | null, b: Bridge = bridge()) =>
  b.invoke<BucketWatch>("add_bucket_watch", { providerId, bucket, prefix, autoWorkflowId, pollIntervalSecs });
export const updateBucketWatch = (id: string, changes: { prefix?: string; autoWorkflowId?: string;
  pollIntervalSecs?: number; enabled?: boolean }, b: Bridge = bridge()) =>
  b.invoke<BucketWatch>("update_bucket_watch", { id, prefix: changes.prefix ?? null,
    autoWorkflowId: changes.autoWorkflowId ?? null, pollIntervalSecs: changes.pollIntervalSecs ?? null,
    enabled: changes.enabled ?? null });
export const deleteBucketWatch = (id: string, b: Bridge = bridge()) => b.invoke<null>("delete_bucket_watch", { id });
export const startBucketMonitor = (b: Bridge = bridge()) => b.invoke<null>("start_bucket_monitor");
export const stopBucketMonitor = (b: Bridge = bridge()) => b.invoke<null>("stop_bucket_monitor");

// Reports: ingest sessions, their detail, generated reports, branding and stored templates.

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

export interface TemplateFields {
  name?: string;
  description?: string;
  template_html?: string;
  css_overrides?: string;
}

export const listIngestSessions = (filter: SessionFilter | null, b: Bridge = bridge()) =>
  gen.listIngestSessions(b, { filter });
export const getIngestSession = (sessionId: string, b: Bridge = bridge()) =>
  gen.getIngestSession<SessionDetail>(b, { sessionId });
export const generateReport = (sessionId: string, format: string, templateId: string | null, b: Bridge = bridge()) =>
  gen.generateReport(b, { sessionId, format, templateId });
export const listReports = (b: Bridge = bridge()) => gen.listReports(b, { filter: null });
export const getReportHtml = (reportId: string, b: Bridge = bridge()) =>
  gen.getReportHtml(b, { reportId });
export const exportReport = (reportId: string, destPath: string, b: Bridge = bridge()) =>
  gen.exportReport(b, { reportId, destPath });
export const deleteReport = (reportId: string, b: Bridge = bridge()) => gen.deleteReport(b, { reportId });
export const getReportBranding = (b: Bridge = bridge()) => gen.getReportBranding<ReportBranding>(b);
export const setReportBranding = (companyName: string | null, logoPath: string | null, b: Bridge = bridge()) =>
  gen.setReportBranding<ReportBranding>(b, { companyName, logoPath });
export const listReportTemplates = (b: Bridge = bridge()) => gen.listReportTemplates(b);
export const createReportTemplate = (template: TemplateFields, b: Bridge = bridge()) =>
  gen.createReportTemplate(b, { template });
export const updateReportTemplate = (id: string, updates: TemplateFields, b: Bridge = bridge()) =>
  gen.updateReportTemplate(b, { id, updates });
export const deleteReportTemplate = (id: string, b: Bridge = bridge()) =>
  gen.deleteReportTemplate(b, { id });

// Metadata schemas: typed fields, a value per clip and field, the check of a clip's values.
export const FIELD_TYPES: readonly FieldType[] = ["Text", "Dropdown", "MultiSelect", "Date", "Number"];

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

export const getAvailableTemplates = (b: Bridge = bridge()) => gen.getAvailableTemplates(b);
export const createSchemaFromTemplate = (templateName: string, b: Bridge = bridge()) =>
  gen.createSchemaFromTemplate(b, { templateName });
export const getAllSchemas = (b: Bridge = bridge()) => gen.getAllSchemas(b);
export const createSchema = (name: string, description: string | null, b: Bridge = bridge()) =>
  gen.createSchema(b, { name, description });
export const updateSchema = (id: string, name: string | null, description: string | null, b: Bridge = bridge()) =>
  gen.updateSchema(b, { id, name, description });
export const deleteSchema = (id: string, b: Bridge = bridge()) => gen.deleteSchema(b, { id });
export const getSchemaFields = (schemaId: string, b: Bridge = bridge()) =>
  gen.getSchemaFields<SchemaField[]>(b, { schemaId });
export const addSchemaField = (
  schemaId: string,
  name: string,
  fieldType: FieldType,
  required: boolean,
  sortOrder: number,
  options: string[] | null,
  defaultValue: string | null,
  b: Bridge = bridge(),
) => gen.addSchemaField<SchemaField>(b, { schemaId, name, fieldType, required, sortOrder, options, defaultValue });
export const updateSchemaField = (fieldId: string, changes: FieldChanges, b: Bridge = bridge()) =>
  gen.updateSchemaField<SchemaField>(b, { fieldId, ...changes });
export const removeSchemaField = (fieldId: string, b: Bridge = bridge()) =>
  gen.removeSchemaField(b, { fieldId });
export const setActiveSchema = (schemaId: string | null, b: Bridge = bridge()) =>
  gen.setActiveSchema(b, { schemaId });
export const getActiveSchema = (b: Bridge = bridge()) => gen.getActiveSchema(b);
export const exportSchema = (schemaId: string, b: Bridge = bridge()) =>
  gen.exportSchema<SchemaExport>(b, { schemaId });
export const importSchema = (exported: unknown, b: Bridge = bridge()) =>
  gen.importSchema<MetadataSchema>(b, { export: exported as gen.ImportSchemaArgs["export"] });
export const setClipFieldValue = (cardId: string, clipId: string, fieldId: string, value: string, b: Bridge = bridge()) =>
  gen.setClipFieldValue(b, { cardId, clipId, fieldId, value });
export const bulkSetClipFieldValue = (clipRefs: ClipRef[], fieldId: string, value: string, b: Bridge = bridge()) =>
  gen.bulkSetClipFieldValue(b, { clipRefs, fieldId, value });
export const getClipFieldValues = (cardId: string, clipId: string, b: Bridge = bridge()) =>
  gen.getClipFieldValues(b, { cardId, clipId });
export const validateClipFields = (schemaId: string, cardId: string, clipId: string, b: Bridge = bridge()) =>
  gen.validateClipFields<FieldValidationError[]>(b, { schemaId, cardId, clipId });

// Portal sync. The station secret and the token are never sent to the page: null means one is
// stored (and, in a save, keep it), "" that none is.
export interface PortalSyncConfig {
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

export const getPortalSyncConfig = (b: Bridge = bridge()) => b.invoke<PortalSyncConfig>("get_portal_sync_config");
export const setPortalSyncConfig = (config: PortalSyncConfig, b: Bridge = bridge()) =>
  b.invoke<null>("set_portal_sync_config", { config });
export const getPortalSyncStatus = (b: Bridge = bridge()) => b.invoke<PortalSyncStatus>("get_portal_sync_status");
export const runPortalSyncNow = (b: Bridge = bridge()) => b.invoke<number>("run_portal_sync_now");
export const runPortalManualBackfill = (b: Bridge = bridge()) => b.invoke<BackfillResult>("run_portal_manual_backfill");
// The render farm: settings, workers, stations on the network and ingest locks.
export type FarmMode = "Standalone" | "Coordinator" | "Worker";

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

export interface FarmWorker {
  instance_id: string;
  hostname: string;
  ip_address: string;
  port: number;
  capabilities: { cpu_cores: number; gpu_encoders: string[]; max_concurrent_jobs: number; [k: string]: unknown };
  status: "Online" | "Busy" | "Offline" | "Error";
  current_jobs: string[];
  last_heartbeat: string;
  registered_at: string;
}

export interface FarmStatus {
  mode: FarmMode;
  cluster_name: string;
  workers: FarmWorker[];
  total_workers: number;
  online_workers: number;
  busy_workers: number;
  active_remote_jobs: number;
  queued_remote_jobs: number;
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

export const enableRenderFarm = (mode: FarmMode, b: Bridge = bridge()) => b.invoke<null>("enable_render_farm", { mode });
export const disableRenderFarm = (b: Bridge = bridge()) => b.invoke<null>("disable_render_farm");
export const getFarmConfig = (b: Bridge = bridge()) => b.invoke<RenderFarmConfig>("get_farm_config");
export const setFarmConfig = (config: RenderFarmConfig, b: Bridge = bridge()) =>
  b.invoke<null>("set_farm_config", { config });
export const getFarmStatus = (b: Bridge = bridge()) => b.invoke<FarmStatus>("get_farm_status");
export const getClusterOverview = (b: Bridge = bridge()) => b.invoke<ClusterOverview>("get_cluster_overview");
export const removeWorker = (instanceId: string, b: Bridge = bridge()) =>
  b.invoke<null>("remove_worker", { instanceId });

// Card-format plug-ins and the marketplace.
export type { PluginInfo, PluginRegistryEntry, PluginUpdateInfo } from "./generated/records";
export const getPlugins = (b: Bridge = bridge()) => gen.getPlugins(b);
export const reloadPlugins = (b: Bridge = bridge()) => gen.reloadPlugins(b);
export const checkPluginUpdates = (b: Bridge = bridge()) => gen.checkPluginUpdates(b);
export const installPlugin = (entry: PluginRegistryEntry, b: Bridge = bridge()) => gen.installPlugin(b, { entry });
