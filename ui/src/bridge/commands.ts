// Records and typed calls of the native commands the screens use.
import { bridge, type Bridge } from "./bridge";
import type { EventMap } from "./generated/events";
import * as gen from "./generated/commands";
import type {
  BackfillResult,
  Card,
  ClipRef,
  ColorLabel,
  FarmMode,
  FieldType,
  FieldValidationError,
  MhlGenerateRequest,
  PluginRegistryEntry,
  PortalSyncSettings,
  PortalSyncStatus,
  QcProfile,
  QcResult,
  RenderFarmConfig,
  RuntimeCapabilities,
  SessionFilter,
} from "./generated/records";

// The records the native side declares, as the generator writes them.
export type * from "./generated/records";

// The parts of those records the screens name on their own.
export type CardFormat = Card["format"];
export type CardStatus = Card["status"];
export type QcSeverity = QcResult["overall_status"];
export type ValidationErrorType = FieldValidationError["error_type"];
export type PlaybackState = EventMap["player-state-changed"];

// The launch modes `RuntimeCapabilities.launch_mode` names.
export type LaunchMode =
  | "normal"
  | "windows_elevated"
  | "windows_limited_uac_declined"
  | "windows_limited_elevation_failed";

export const getRuntimeCapabilities = (b: Bridge = bridge()) => gen.getRuntimeCapabilities(b);
export const getBusyState = (b: Bridge = bridge()) => gen.getBusyState(b);
export const getDrives = (b: Bridge = bridge()) => gen.getDrives(b);

// A record without the field counts as enabled.
export function removableMediaEnabled(
  caps: Omit<RuntimeCapabilities, "removable_media_enabled"> & { removable_media_enabled?: boolean },
): boolean {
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
export const getCards = (b: Bridge = bridge()) => gen.getCards(b);
export const renameCard = (cardId: string, newName: string, b: Bridge = bridge()) =>
  gen.renameCard(b, { cardId, newName });
export const getClips = (cardId: string, b: Bridge = bridge()) => gen.getClips(b, { cardId });
export const ejectDrive = (cardId: string, force: boolean, b: Bridge = bridge()) =>
  gen.ejectDrive(b, { cardId, force });
export const preflightOffload = (sourceRoot: string, destDirs: string[], b: Bridge = bridge()) =>
  gen.preflightOffload(b, { sources: null, sourceRoot, destDirs });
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
export const submitJob = (jobType: string, payload: unknown, priority = 0, b: Bridge = bridge()) =>
  gen.submitJob(b, { jobType, payloadJson: JSON.stringify(payload), priority });
export const getOutputProfiles = (jobType: string | null, b: Bridge = bridge()) => gen.getOutputProfiles(b, { jobType });
export const getWatermarkLogos = (b: Bridge = bridge()) => gen.getWatermarkLogos(b);
export const importWatermarkLogo = (name: string, filePath: string, b: Bridge = bridge()) =>
  gen.importWatermarkLogo(b, { name, filePath });
export const deleteWatermarkLogo = (logoId: string, b: Bridge = bridge()) => gen.deleteWatermarkLogo(b, { logoId });
export const getLuts = (b: Bridge = bridge()) => gen.getLuts(b);
export const importUserLut = (path: string, b: Bridge = bridge()) => gen.importUserLut(b, { path });
export const suggestLut = (cameraModel: string | null, codec: string | null, b: Bridge = bridge()) =>
  gen.suggestLut(b, { cameraModel, codec });

// The player, its waveforms and the clip thumbnails.

export const openClip = (path: string, b: Bridge = bridge()) => gen.openClip(b, { path });
export const playerPlay = (b: Bridge = bridge()) => gen.playerPlay(b);
export const playerPause = (b: Bridge = bridge()) => gen.playerPause(b);
export const playerStop = (b: Bridge = bridge()) => gen.playerStop(b);
export const playerSeek = (frame: number, b: Bridge = bridge()) => gen.playerSeek(b, { frame });
export const playerStepForward = (b: Bridge = bridge()) => gen.playerStepForward(b);
export const playerStepBackward = (b: Bridge = bridge()) => gen.playerStepBackward(b);
export const playerSetSpeed = (speed: number, b: Bridge = bridge()) => gen.playerSetSpeed(b, { speed });
export const getPlaybackState = (b: Bridge = bridge()) => gen.getPlaybackState<PlaybackState>(b);
export const getPlaybackPosition = (b: Bridge = bridge()) => gen.getPlaybackPosition(b);
export const setAudioChannelState = (index: number, muted: boolean, soloed: boolean, b: Bridge = bridge()) =>
  gen.setAudioChannelState(b, { index, muted, soloed });
export const extractAudioWaveform = (clipPath: string, samplesCount: number, b: Bridge = bridge()) =>
  gen.extractAudioWaveform(b, { clipPath, samplesCount });
export const generateThumbnail = (cardId: string, clipId: string, b: Bridge = bridge()) =>
  gen.generateThumbnail(b, { cardId, clipId });

// The clip catalogue: marks, groups, multicam proposals, renames, relinks and subclips.
export const COLOR_LABELS: readonly ColorLabel[] = ["Red", "Orange", "Yellow", "Green", "Blue", "Purple"];

// Quality control: profiles, runs over clips and their results.

export const getAllMetadata = (b: Bridge = bridge()) => gen.getAllMetadata(b);
export const getAllTags = (b: Bridge = bridge()) => gen.getAllTags(b);
export const setClipRating = (cardId: string, clipId: string, rating: number, b: Bridge = bridge()) =>
  gen.setClipRating(b, { cardId, clipId, rating });
export const setClipColorLabel = (cardId: string, clipId: string, colorLabel: ColorLabel | null, b: Bridge = bridge()) =>
  gen.setClipColorLabel(b, { cardId, clipId, colorLabel });
export const setClipNotes = (cardId: string, clipId: string, notes: string, b: Bridge = bridge()) =>
  gen.setClipNotes(b, { cardId, clipId, notes });
export const setClipCircleTake = (cardId: string, clipId: string, circleTake: boolean, b: Bridge = bridge()) =>
  gen.setClipCircleTake(b, { cardId, clipId, circleTake });
export const addClipTags = (cardId: string, clipId: string, tags: string[], b: Bridge = bridge()) =>
  gen.addClipTags(b, { cardId, clipId, tags });
export const removeClipTags = (cardId: string, clipId: string, tags: string[], b: Bridge = bridge()) =>
  gen.removeClipTags(b, { cardId, clipId, tags });
export const bulkSetRating = (clipRefs: ClipRef[], rating: number, b: Bridge = bridge()) =>
  gen.bulkSetRating(b, { clipRefs, rating });
export const bulkSetColorLabel = (clipRefs: ClipRef[], colorLabel: ColorLabel | null, b: Bridge = bridge()) =>
  gen.bulkSetColorLabel(b, { clipRefs, colorLabel });
export const bulkSetCircleTake = (clipRefs: ClipRef[], circleTake: boolean, b: Bridge = bridge()) =>
  gen.bulkSetCircleTake(b, { clipRefs, circleTake });
export const bulkAddTags = (clipRefs: ClipRef[], tags: string[], b: Bridge = bridge()) =>
  gen.bulkAddTags(b, { clipRefs, tags });
export const bulkRemoveTags = (clipRefs: ClipRef[], tags: string[], b: Bridge = bridge()) =>
  gen.bulkRemoveTags(b, { clipRefs, tags });
export const getGroups = (b: Bridge = bridge()) => gen.getGroups(b);
export const createGroup = (name: string, clipRefs: ClipRef[], b: Bridge = bridge()) =>
  gen.createGroup(b, { name, clipRefs });
export const deleteGroup = (groupId: string, b: Bridge = bridge()) => gen.deleteGroup(b, { groupId });
export const renameGroup = (groupId: string, newName: string, b: Bridge = bridge()) =>
  gen.renameGroup(b, { groupId, newName });
export const addToGroup = (groupId: string, clipRef: ClipRef, b: Bridge = bridge()) =>
  gen.addToGroup(b, { groupId, clipRef });
export const removeFromGroup = (groupId: string, clipRef: ClipRef, b: Bridge = bridge()) =>
  gen.removeFromGroup(b, { groupId, clipRef });
export const detectMulticamGroups = (cardIds: string[], b: Bridge = bridge()) =>
  gen.detectMulticamGroups(b, { cardIds });
export const previewBatchRename = (cardId: string, clipIds: string[], pattern: string, startNum: number, b: Bridge = bridge()) =>
  gen.previewBatchRename(b, { cardId, clipIds, pattern, startNum });
export const batchRenameClips = (cardId: string, clipIds: string[], pattern: string, startNum: number, b: Bridge = bridge()) =>
  gen.batchRenameClips(b, { cardId, clipIds, pattern, startNum });
export const renameClip = (cardId: string, clipId: string, newName: string, b: Bridge = bridge()) =>
  gen.renameClip(b, { cardId, clipId, newName });
export const getRelinkInfo = (cardId: string, clipId: string, b: Bridge = bridge()) =>
  gen.getRelinkInfo(b, { cardId, clipId });
export const getSubclips = (sourceClipId: string, sourceCardId: string, b: Bridge = bridge()) =>
  gen.getSubclips(b, { sourceClipId, sourceCardId });
export const getAllSubclips = (b: Bridge = bridge()) => gen.getAllSubclips(b);
export interface SubclipRange {
  sourceCardId: string;
  sourceClipId: string;
  name: string;
  markIn: number;
  markOut: number;
}
export const createSubclip = (range: SubclipRange, b: Bridge = bridge()) => gen.createSubclip(b, range);
export const renameSubclip = (subclipId: string, newName: string, b: Bridge = bridge()) =>
  gen.renameSubclip(b, { subclipId, newName });
export const deleteSubclip = (subclipId: string, b: Bridge = bridge()) => gen.deleteSubclip(b, { subclipId });

export const getQcProfiles = (b: Bridge = bridge()) => gen.getQcProfiles(b);
export const addQcProfile = (profile: QcProfile, b: Bridge = bridge()) =>
  gen.addQcProfile(b, { profile });
export const runQcClip = (cardId: string, clipId: string, profileId: string, b: Bridge = bridge()) =>
  gen.runQcClip(b, { cardId, clipId, profileId });
export const runQcBatch = (clipRefs: ClipRef[], profileId: string, b: Bridge = bridge()) =>
  gen.runQcBatch(b, { clipRefs, profileId });
export const getAllQcResults = (b: Bridge = bridge()) => gen.getAllQcResults(b);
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
export const duplicateWorkflow = (id: string, b: Bridge = bridge()) => gen.duplicateWorkflow(b, { id });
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
export const getWorkflowTemplates = (b: Bridge = bridge()) => gen.getWorkflowTemplates(b);
export const createWorkflowFromTemplate = (templateName: string, b: Bridge = bridge()) =>
  gen.createWorkflowFromTemplate(b, { templateName });
export const exportWorkflow = (id: string, b: Bridge = bridge()) => gen.exportWorkflow(b, { id });
export const importWorkflow = (json: string, b: Bridge = bridge()) => gen.importWorkflow(b, { json });
// Cloud: providers keep their credentials as the plain JSON text of `CloudCredentials`
// (the native side protects it at rest); uploads report through "upload-progress".
export const getCloudProviders = (b: Bridge = bridge()) => gen.getCloudProviders(b);
export const addCloudProvider = (
  name: string,
  providerType: string,
  credentialsJson: string,
  bucket: string,
  prefix: string | null,
  b: Bridge = bridge(),
) => gen.addCloudProvider(b, { name, providerType, credentialsJson, bucket, prefix });
export const deleteCloudProvider = (id: string, b: Bridge = bridge()) => gen.deleteCloudProvider(b, { id });
// An empty prefix clears it; null credentials keep the stored ones, and credentials with an
// empty secret key keep the stored secret.
export const updateCloudProvider = (
  id: string,
  changes: { name: string; credentialsJson: string | null; bucket: string; prefix: string },
  b: Bridge = bridge(),
) => gen.updateCloudProvider(b, { id, ...changes });
export const testCloudConnection = (id: string, b: Bridge = bridge()) => gen.testCloudConnection(b, { id });
export const startCloudUpload = (providerId: string, localPath: string, s3Key: string | null, b: Bridge = bridge()) =>
  gen.startCloudUpload(b, { providerId, localPath, s3Key, metadataJson: null, mhlPath: null });
export const pauseCloudUpload = (uploadId: string, b: Bridge = bridge()) => gen.pauseCloudUpload(b, { uploadId });
export const resumeCloudUpload = (uploadId: string, b: Bridge = bridge()) => gen.resumeCloudUpload(b, { uploadId });
export const cancelCloudUpload = (uploadId: string, b: Bridge = bridge()) => gen.cancelCloudUpload(b, { uploadId });
export const getAllCloudUploads = (b: Bridge = bridge()) => gen.getAllCloudUploads(b);
export const clearCompletedUploads = (b: Bridge = bridge()) => gen.clearCompletedUploads(b);
export const getUploadThrottle = (b: Bridge = bridge()) => gen.getUploadThrottle(b);
export const setUploadThrottle = (enabled: boolean, maxMbps: number, b: Bridge = bridge()) =>
  gen.setUploadThrottle(b, { enabled, maxMbps });
export const listBucketContents = (providerId: string, prefix: string | null, b: Bridge = bridge()) =>
  gen.listBucketContents(b, { providerId, prefix, maxKeys: null });
export const downloadFromBucket = (providerId: string, s3Key: string, localDest: string, b: Bridge = bridge()) =>
  gen.downloadFromBucket(b, { providerId, s3Key, localDest });
// The offline queue (uploads held while the storage cannot be reached) and bucket watches.
export const getConnectivityStatus = (b: Bridge = bridge()) => gen.getConnectivityStatus(b);
export const getOfflineQueue = (b: Bridge = bridge()) => gen.getOfflineQueue(b);
export const getOfflineQueueStats = (b: Bridge = bridge()) => gen.getOfflineQueueStats(b);
export const retryOfflineItem = (id: string, b: Bridge = bridge()) => gen.retryOfflineItem(b, { id });
export const clearOfflineQueue = (b: Bridge = bridge()) => gen.clearOfflineQueue(b);
export const getBucketWatches = (b: Bridge = bridge()) => gen.getBucketWatches(b);
export const addBucketWatch = (providerId: string, bucket: string, prefix: string | null, autoWorkflowId: string | null,
  pollIntervalSecs: number | null, b: Bridge = bridge()) =>
  gen.addBucketWatch(b, { providerId, bucket, prefix, autoWorkflowId, pollIntervalSecs });
export const updateBucketWatch = (id: string, changes: { prefix?: string; autoWorkflowId?: string;
  pollIntervalSecs?: number; enabled?: boolean }, b: Bridge = bridge()) =>
  gen.updateBucketWatch(b, { id, prefix: changes.prefix ?? null,
    autoWorkflowId: changes.autoWorkflowId ?? null, pollIntervalSecs: changes.pollIntervalSecs ?? null,
    enabled: changes.enabled ?? null });
export const deleteBucketWatch = (id: string, b: Bridge = bridge()) => gen.deleteBucketWatch(b, { id });
export const startBucketMonitor = (b: Bridge = bridge()) => gen.startBucketMonitor(b);
export const stopBucketMonitor = (b: Bridge = bridge()) => gen.stopBucketMonitor(b);

// Reports: ingest sessions, their detail, generated reports, branding and stored templates.

export interface TemplateFields {
  name?: string;
  description?: string;
  template_html?: string;
  css_overrides?: string;
}

export const listIngestSessions = (filter: SessionFilter | null, b: Bridge = bridge()) =>
  gen.listIngestSessions(b, { filter });
// Locks a card against writes (or lifts the lock); "card-write-protected" tells the outcome.
export const setCardWriteProtection = (cardId: string, enabled: boolean, b: Bridge = bridge()) =>
  gen.setCardWriteProtection(b, { cardId, enabled });
// How many jobs the queue runs at once.
export const setWorkerCount = (count: number, b: Bridge = bridge()) => gen.setWorkerCount(b, { count });
export const getWorkerCount = (b: Bridge = bridge()) => gen.getWorkerCount(b);
// The most jobs the queue runs at once.
export const MAX_WORKERS = 64;
// Hash lists: verify a folder against one, write one for files of a folder, read a folder's chain.
export const verifyMhl = (mhlPath: string, baseDir: string, b: Bridge = bridge()) => gen.verifyMhl(b, { mhlPath, baseDir });
export const generateMhl = (request: MhlGenerateRequest, b: Bridge = bridge()) => gen.generateMhl(b, { request });
export const getMhlChain = (mhlDir: string, b: Bridge = bridge()) => gen.getMhlChain(b, { mhlDir });
export const getMhlProgress = (jobId: string, b: Bridge = bridge()) => gen.getMhlProgress(b, { jobId });
// Past sessions whose card, operator or notes hold the text.
export const searchSessions = (query: string, b: Bridge = bridge()) => gen.searchSessions(b, { query });
export const getIngestSession = (sessionId: string, b: Bridge = bridge()) =>
  gen.getIngestSession(b, { sessionId });
export const generateReport = (sessionId: string, format: string, templateId: string | null, b: Bridge = bridge()) =>
  gen.generateReport(b, { sessionId, format, templateId });
export const listReports = (b: Bridge = bridge()) => gen.listReports(b, { filter: null });
export const getReportHtml = (reportId: string, b: Bridge = bridge()) =>
  gen.getReportHtml(b, { reportId });
export const exportReport = (reportId: string, destPath: string, b: Bridge = bridge()) =>
  gen.exportReport(b, { reportId, destPath });
export const deleteReport = (reportId: string, b: Bridge = bridge()) => gen.deleteReport(b, { reportId });
export const getReportBranding = (b: Bridge = bridge()) => gen.getReportBranding(b);
export const setReportBranding = (companyName: string | null, logoPath: string | null, b: Bridge = bridge()) =>
  gen.setReportBranding(b, { companyName, logoPath });
export const listReportTemplates = (b: Bridge = bridge()) => gen.listReportTemplates(b);
export const createReportTemplate = (template: TemplateFields, b: Bridge = bridge()) =>
  gen.createReportTemplate(b, { template });
export const updateReportTemplate = (id: string, updates: TemplateFields, b: Bridge = bridge()) =>
  gen.updateReportTemplate(b, { id, updates });
export const deleteReportTemplate = (id: string, b: Bridge = bridge()) =>
  gen.deleteReportTemplate(b, { id });

// Metadata schemas: typed fields, a value per clip and field, the check of a clip's values.
export const FIELD_TYPES: readonly FieldType[] = ["Text", "Dropdown", "MultiSelect", "Date", "Number"];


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
  gen.getSchemaFields(b, { schemaId });
export const addSchemaField = (
  schemaId: string,
  name: string,
  fieldType: FieldType,
  required: boolean,
  sortOrder: number,
  options: string[] | null,
  defaultValue: string | null,
  b: Bridge = bridge(),
) => gen.addSchemaField(b, { schemaId, name, fieldType, required, sortOrder, options, defaultValue });
export const updateSchemaField = (fieldId: string, changes: FieldChanges, b: Bridge = bridge()) =>
  gen.updateSchemaField(b, { fieldId, ...changes });
export const removeSchemaField = (fieldId: string, b: Bridge = bridge()) =>
  gen.removeSchemaField(b, { fieldId });
export const setActiveSchema = (schemaId: string | null, b: Bridge = bridge()) =>
  gen.setActiveSchema(b, { schemaId });
export const getActiveSchema = (b: Bridge = bridge()) => gen.getActiveSchema(b);
export const exportSchema = (schemaId: string, b: Bridge = bridge()) =>
  gen.exportSchema(b, { schemaId });
export const importSchema = (exported: unknown, b: Bridge = bridge()) =>
  gen.importSchema(b, { export: exported as gen.ImportSchemaArgs["export"] });
export const setClipFieldValue = (cardId: string, clipId: string, fieldId: string, value: string, b: Bridge = bridge()) =>
  gen.setClipFieldValue(b, { cardId, clipId, fieldId, value });
export const bulkSetClipFieldValue = (clipRefs: ClipRef[], fieldId: string, value: string, b: Bridge = bridge()) =>
  gen.bulkSetClipFieldValue(b, { clipRefs, fieldId, value });
export const getClipFieldValues = (cardId: string, clipId: string, b: Bridge = bridge()) =>
  gen.getClipFieldValues(b, { cardId, clipId });
export const validateClipFields = (schemaId: string, cardId: string, clipId: string, b: Bridge = bridge()) =>
  gen.validateClipFields(b, { schemaId, cardId, clipId });

// Portal sync. The station secret and the token are never sent to the page: null means one is
// stored (and, in a save, keep it), "" that none is.
export type PortalSyncConfig = PortalSyncSettings;
export type { BackfillResult, PortalSyncStatus };

export const getPortalSyncConfig = (b: Bridge = bridge()) => gen.getPortalSyncConfig(b);
export const setPortalSyncConfig = (config: PortalSyncConfig, b: Bridge = bridge()) =>
  gen.setPortalSyncConfig(b, { config });
export const getPortalSyncStatus = (b: Bridge = bridge()) => gen.getPortalSyncStatus(b);
export const runPortalSyncNow = (b: Bridge = bridge()) => gen.runPortalSyncNow(b);
export const runPortalManualBackfill = (b: Bridge = bridge()) => gen.runPortalManualBackfill(b);
// A support ticket on the portal; the error is the native side's plain message.
export const submitFeedback = (subject: string, description: string, metadataJson: string, b: Bridge = bridge()) =>
  gen.submitFeedback(b, { subject, description, metadataJson });
// The render farm: settings, workers, stations on the network and ingest locks.

export const enableRenderFarm = (mode: FarmMode, b: Bridge = bridge()) => gen.enableRenderFarm(b, { mode });
export const disableRenderFarm = (b: Bridge = bridge()) => gen.disableRenderFarm(b);
export const getFarmConfig = (b: Bridge = bridge()) => gen.getFarmConfig(b);
// The settings as the farm form sends them: `psk` "" keeps the cluster key that is set, null
// clears it (the native reader takes either; the record as read back always holds text).
export type FarmSettings = Omit<RenderFarmConfig, "psk"> & { psk: string | null };
export const setFarmConfig = (config: FarmSettings, b: Bridge = bridge()) =>
  gen.setFarmConfig(b, { config: config as gen.SetFarmConfigArgs["config"] });
export const getFarmStatus = (b: Bridge = bridge()) => gen.getFarmStatus(b);
export const getClusterOverview = (b: Bridge = bridge()) => gen.getClusterOverview(b);
export const removeWorker = (instanceId: string, b: Bridge = bridge()) => gen.removeWorker(b, { instanceId });

// Card-format plug-ins and the marketplace.
export type { PluginInfo, PluginRegistryEntry, PluginUpdateInfo } from "./generated/records";
export const getPlugins = (b: Bridge = bridge()) => gen.getPlugins(b);
export const reloadPlugins = (b: Bridge = bridge()) => gen.reloadPlugins(b);
export const checkPluginUpdates = (b: Bridge = bridge()) => gen.checkPluginUpdates(b);
export const getPluginRegistry = (b: Bridge = bridge()) => gen.getPluginRegistry(b);
export const installPlugin = (entry: PluginRegistryEntry, b: Bridge = bridge()) => gen.installPlugin(b, { entry });
// Integrations: the connectors' capabilities, and a connector's validation, health and one action.
export const listIntegrationCapabilities = (b: Bridge = bridge()) =>
  gen.listIntegrationCapabilities(b);
// The deployed connectors, profiles and metadata mappings by id and name, for pickers.
export const listDeployedRecords = (b: Bridge = bridge()) => gen.listDeployedRecords(b);
export type { DeployedRecordName, DeployedRecords } from "./generated/records";
export const validateIntegrationConnector = (args: gen.ValidateIntegrationConnectorArgs, b: Bridge = bridge()) =>
  gen.validateIntegrationConnector(b, args);
export const runIntegrationHealthCheck = (args: gen.RunIntegrationHealthCheckArgs, b: Bridge = bridge()) =>
  gen.runIntegrationHealthCheck(b, args);
export const executeIntegrationAction = (args: gen.ExecuteIntegrationActionArgs, b: Bridge = bridge()) =>
  gen.executeIntegrationAction(b, args);
