// Written by holvex-bridge-gen from the native declarations: do not edit.
import type { Bridge } from "../bridge";
import type { BackfillResult, BucketObject, BucketWatch, BusyState, Card, CardDrive, ClearedUploads, ClipFieldValue, ClipGroup, ClipInfo, ClipMediaInfo, ClipMetadata, ClipRef, CloudConnectionStatus, CloudProvider, CloudUpload, ClusterOverview, ColorLabel, ConnectorJobResult, DeployedRecords, FarmMode, FarmStatus, FieldType, FieldValidationError, GpuCapabilities, IngestLock, IngestSession, IntegrationCapability, IntegrationHealthResult, IntegrationValidateResult, Job, JobQueueStats, LanInstance, LutData, LutEntry, MetadataSchema, MhlGenerateRequest, MhlProgress, MhlVerifyResult, MulticamGroup, NotificationChannel, OfflineQueueItem, OfflineQueueStats, OutputProfile, PlaybackPosition, PluginInfo, PluginInstallResult, PluginRegistryEntry, PluginUpdateInfo, PortalSyncSettings, PortalSyncStatus, PreflightResult, ProxyRelink, QcProfile, QcResult, RelinkInfo, RenameResult, RenderFarmConfig, Report, ReportBranding, ReportTemplate, RuntimeCapabilities, SchemaExport, SchemaField, SeedCardInput, SeedReportSessionInput, SeedWorkflowInput, SessionDetail, SessionFilter, SimpleMhlChain, StepExecution, Subclip, UploadThrottle, WatermarkLogo, WorkerInfo, Workflow, WorkflowExecution, WorkflowExport, WorkflowStep } from "./records";

// acquire_ingest_lock (runs on the runtime)
export type AcquireIngestLockArgs = {
  fingerprint: string;
  cardName: string;
};
export const acquireIngestLock = (b: Bridge, args: AcquireIngestLockArgs): Promise<boolean> => b.invoke<boolean>("acquire_ingest_lock", args);

// add_bucket_watch
export type AddBucketWatchArgs = {
  providerId: string;
  bucket: string;
  prefix?: string | null;
  autoWorkflowId?: string | null;
  pollIntervalSecs?: number | null;
};
export const addBucketWatch = (b: Bridge, args: AddBucketWatchArgs): Promise<BucketWatch> => b.invoke<BucketWatch>("add_bucket_watch", args);

// add_clip_tags
export type AddClipTagsArgs = {
  cardId: string;
  clipId: string;
  tags: string[];
};
export const addClipTags = (b: Bridge, args: AddClipTagsArgs): Promise<ClipMetadata> => b.invoke<ClipMetadata>("add_clip_tags", args);

// add_cloud_provider (runs on the runtime)
export type AddCloudProviderArgs = {
  name: string;
  providerType: string;
  credentialsJson: string;
  bucket: string;
  prefix?: string | null;
};
export const addCloudProvider = (b: Bridge, args: AddCloudProviderArgs): Promise<CloudProvider> => b.invoke<CloudProvider>("add_cloud_provider", args);

// add_qc_profile
export type AddQcProfileArgs = {
  profile: QcProfile;
};
export const addQcProfile = (b: Bridge, args: AddQcProfileArgs): Promise<null> => b.invoke<null>("add_qc_profile", args);

// add_schema_field
export type AddSchemaFieldArgs = {
  schemaId: string;
  name: string;
  fieldType: FieldType;
  required: boolean;
  sortOrder: number;
  options?: string[] | null;
  defaultValue?: string | null;
};
export const addSchemaField = (b: Bridge, args: AddSchemaFieldArgs): Promise<SchemaField> => b.invoke<SchemaField>("add_schema_field", args);

// add_to_group
export type AddToGroupArgs = {
  groupId: string;
  clipRef: ClipRef;
};
export const addToGroup = (b: Bridge, args: AddToGroupArgs): Promise<null> => b.invoke<null>("add_to_group", args);

// add_workflow_step
export type AddWorkflowStepArgs = {
  workflowId: string;
  stepType: string;
  name: string;
  configJson?: string | null;
  sortOrder?: number | null;
};
export const addWorkflowStep = (b: Bridge, args: AddWorkflowStepArgs): Promise<WorkflowStep> => b.invoke<WorkflowStep>("add_workflow_step", args);

// batch_rename_clips
export type BatchRenameClipsArgs = {
  cardId: string;
  clipIds: string[];
  pattern: string;
  startNum: number;
};
export const batchRenameClips = (b: Bridge, args: BatchRenameClipsArgs): Promise<RenameResult[]> => b.invoke<RenameResult[]>("batch_rename_clips", args);

// bulk_add_tags
export type BulkAddTagsArgs = {
  clipRefs: ClipRef[];
  tags: string[];
};
export const bulkAddTags = (b: Bridge, args: BulkAddTagsArgs): Promise<ClipMetadata[]> => b.invoke<ClipMetadata[]>("bulk_add_tags", args);

// bulk_remove_tags
export type BulkRemoveTagsArgs = {
  clipRefs: ClipRef[];
  tags: string[];
};
export const bulkRemoveTags = (b: Bridge, args: BulkRemoveTagsArgs): Promise<ClipMetadata[]> => b.invoke<ClipMetadata[]>("bulk_remove_tags", args);

// bulk_set_circle_take
export type BulkSetCircleTakeArgs = {
  clipRefs: ClipRef[];
  circleTake: boolean;
};
export const bulkSetCircleTake = (b: Bridge, args: BulkSetCircleTakeArgs): Promise<ClipMetadata[]> => b.invoke<ClipMetadata[]>("bulk_set_circle_take", args);

// bulk_set_clip_field_value
export type BulkSetClipFieldValueArgs = {
  clipRefs: ClipRef[];
  fieldId: string;
  value: string;
};
export const bulkSetClipFieldValue = (b: Bridge, args: BulkSetClipFieldValueArgs): Promise<ClipFieldValue[]> => b.invoke<ClipFieldValue[]>("bulk_set_clip_field_value", args);

// bulk_set_color_label
export type BulkSetColorLabelArgs = {
  clipRefs: ClipRef[];
  colorLabel?: ColorLabel | null;
};
export const bulkSetColorLabel = (b: Bridge, args: BulkSetColorLabelArgs): Promise<ClipMetadata[]> => b.invoke<ClipMetadata[]>("bulk_set_color_label", args);

// bulk_set_rating
export type BulkSetRatingArgs = {
  clipRefs: ClipRef[];
  rating: number;
};
export const bulkSetRating = (b: Bridge, args: BulkSetRatingArgs): Promise<ClipMetadata[]> => b.invoke<ClipMetadata[]>("bulk_set_rating", args);

// cancel_cloud_upload (runs on the runtime)
export type CancelCloudUploadArgs = {
  uploadId: string;
};
export const cancelCloudUpload = (b: Bridge, args: CancelCloudUploadArgs): Promise<null> => b.invoke<null>("cancel_cloud_upload", args);

// cancel_job
export type CancelJobArgs = {
  jobId: string;
};
export const cancelJob = (b: Bridge, args: CancelJobArgs): Promise<null> => b.invoke<null>("cancel_job", args);

// cancel_workflow_execution
export type CancelWorkflowExecutionArgs = {
  executionId: string;
};
export const cancelWorkflowExecution = (b: Bridge, args: CancelWorkflowExecutionArgs): Promise<null> => b.invoke<null>("cancel_workflow_execution", args);

// check_ingest_lock (runs on the runtime)
export type CheckIngestLockArgs = {
  fingerprint: string;
};
export const checkIngestLock = (b: Bridge, args: CheckIngestLockArgs): Promise<IngestLock | null> => b.invoke<IngestLock | null>("check_ingest_lock", args);

// check_plugin_updates (runs on the runtime)
export const checkPluginUpdates = (b: Bridge): Promise<PluginUpdateInfo[]> => b.invoke<PluginUpdateInfo[]>("check_plugin_updates");

// clear_completed_jobs
export const clearCompletedJobs = (b: Bridge): Promise<null> => b.invoke<null>("clear_completed_jobs");

// clear_completed_uploads (runs on the runtime)
export const clearCompletedUploads = (b: Bridge): Promise<ClearedUploads> => b.invoke<ClearedUploads>("clear_completed_uploads");

// clear_offline_queue
export const clearOfflineQueue = (b: Bridge): Promise<null> => b.invoke<null>("clear_offline_queue");

// clear_qc_results
export const clearQcResults = (b: Bridge): Promise<null> => b.invoke<null>("clear_qc_results");

// create_group
export type CreateGroupArgs = {
  name: string;
  clipRefs: ClipRef[];
};
export const createGroup = (b: Bridge, args: CreateGroupArgs): Promise<ClipGroup> => b.invoke<ClipGroup>("create_group", args);

// create_notification_channel
export type CreateNotificationChannelArgs = {
  name: string;
  channelType: string;
  configJson: string;
};
export const createNotificationChannel = (b: Bridge, args: CreateNotificationChannelArgs): Promise<NotificationChannel> => b.invoke<NotificationChannel>("create_notification_channel", args);

// create_report_template
export type CreateReportTemplateArgs = {
  template: unknown;
};
export const createReportTemplate = (b: Bridge, args: CreateReportTemplateArgs): Promise<ReportTemplate> => b.invoke<ReportTemplate>("create_report_template", args);

// create_schema
export type CreateSchemaArgs = {
  name: string;
  description?: string | null;
};
export const createSchema = (b: Bridge, args: CreateSchemaArgs): Promise<MetadataSchema> => b.invoke<MetadataSchema>("create_schema", args);

// create_schema_from_template
export type CreateSchemaFromTemplateArgs = {
  templateName: string;
};
export const createSchemaFromTemplate = (b: Bridge, args: CreateSchemaFromTemplateArgs): Promise<MetadataSchema> => b.invoke<MetadataSchema>("create_schema_from_template", args);

// create_subclip
export type CreateSubclipArgs = {
  sourceClipId: string;
  sourceCardId: string;
  name: string;
  markIn: number;
  markOut: number;
};
export const createSubclip = (b: Bridge, args: CreateSubclipArgs): Promise<Subclip> => b.invoke<Subclip>("create_subclip", args);

// create_workflow
export type CreateWorkflowArgs = {
  name: string;
  description?: string | null;
};
export const createWorkflow = (b: Bridge, args: CreateWorkflowArgs): Promise<Workflow> => b.invoke<Workflow>("create_workflow", args);

// create_workflow_from_template
export type CreateWorkflowFromTemplateArgs = {
  templateName: string;
};
export const createWorkflowFromTemplate = (b: Bridge, args: CreateWorkflowFromTemplateArgs): Promise<Workflow> => b.invoke<Workflow>("create_workflow_from_template", args);

// delete_bucket_watch
export type DeleteBucketWatchArgs = {
  id: string;
};
export const deleteBucketWatch = (b: Bridge, args: DeleteBucketWatchArgs): Promise<null> => b.invoke<null>("delete_bucket_watch", args);

// delete_cloud_provider (runs on the runtime)
export type DeleteCloudProviderArgs = {
  id: string;
};
export const deleteCloudProvider = (b: Bridge, args: DeleteCloudProviderArgs): Promise<null> => b.invoke<null>("delete_cloud_provider", args);

// delete_group
export type DeleteGroupArgs = {
  groupId: string;
};
export const deleteGroup = (b: Bridge, args: DeleteGroupArgs): Promise<null> => b.invoke<null>("delete_group", args);

// delete_notification_channel
export type DeleteNotificationChannelArgs = {
  id: string;
};
export const deleteNotificationChannel = (b: Bridge, args: DeleteNotificationChannelArgs): Promise<null> => b.invoke<null>("delete_notification_channel", args);

// delete_report
export type DeleteReportArgs = {
  reportId: string;
};
export const deleteReport = (b: Bridge, args: DeleteReportArgs): Promise<null> => b.invoke<null>("delete_report", args);

// delete_report_template
export type DeleteReportTemplateArgs = {
  id: string;
};
export const deleteReportTemplate = (b: Bridge, args: DeleteReportTemplateArgs): Promise<null> => b.invoke<null>("delete_report_template", args);

// delete_schema
export type DeleteSchemaArgs = {
  id: string;
};
export const deleteSchema = (b: Bridge, args: DeleteSchemaArgs): Promise<null> => b.invoke<null>("delete_schema", args);

// delete_subclip
export type DeleteSubclipArgs = {
  subclipId: string;
};
export const deleteSubclip = (b: Bridge, args: DeleteSubclipArgs): Promise<null> => b.invoke<null>("delete_subclip", args);

// delete_watermark_logo (runs on the runtime)
export type DeleteWatermarkLogoArgs = {
  logoId: string;
};
export const deleteWatermarkLogo = (b: Bridge, args: DeleteWatermarkLogoArgs): Promise<null> => b.invoke<null>("delete_watermark_logo", args);

// delete_workflow
export type DeleteWorkflowArgs = {
  id: string;
};
export const deleteWorkflow = (b: Bridge, args: DeleteWorkflowArgs): Promise<null> => b.invoke<null>("delete_workflow", args);

// detect_multicam_groups
export type DetectMulticamGroupsArgs = {
  cardIds: string[];
};
export const detectMulticamGroups = (b: Bridge, args: DetectMulticamGroupsArgs): Promise<MulticamGroup[]> => b.invoke<MulticamGroup[]>("detect_multicam_groups", args);

// disable_render_farm (runs on the runtime)
export const disableRenderFarm = (b: Bridge): Promise<null> => b.invoke<null>("disable_render_farm");

// download_from_bucket (runs on the runtime)
export type DownloadFromBucketArgs = {
  providerId: string;
  s3Key: string;
  localDest: string;
};
export const downloadFromBucket = (b: Bridge, args: DownloadFromBucketArgs): Promise<number> => b.invoke<number>("download_from_bucket", args);

// duplicate_workflow
export type DuplicateWorkflowArgs = {
  id: string;
};
export const duplicateWorkflow = (b: Bridge, args: DuplicateWorkflowArgs): Promise<Workflow> => b.invoke<Workflow>("duplicate_workflow", args);

// e2e_files_identical
export type E2eFilesIdenticalArgs = {
  a: string;
  b: string;
};
export const e2eFilesIdentical = <R = unknown>(b: Bridge, args: E2eFilesIdenticalArgs): Promise<R> => b.invoke<R>("e2e_files_identical", args);

// e2e_get_runtime_config
export const e2eGetRuntimeConfig = <R = unknown>(b: Bridge): Promise<R> => b.invoke<R>("e2e_get_runtime_config");

// e2e_list_dir
export type E2eListDirArgs = {
  path: string;
};
export const e2eListDir = <R = unknown>(b: Bridge, args: E2eListDirArgs): Promise<R> => b.invoke<R>("e2e_list_dir", args);

// e2e_path_exists
export type E2ePathExistsArgs = {
  path: string;
};
export const e2ePathExists = <R = unknown>(b: Bridge, args: E2ePathExistsArgs): Promise<R> => b.invoke<R>("e2e_path_exists", args);

// e2e_reset_state
export const e2eResetState = <R = unknown>(b: Bridge): Promise<R> => b.invoke<R>("e2e_reset_state");

// e2e_seed_card
export type E2eSeedCardArgs = {
  input: SeedCardInput;
};
export const e2eSeedCard = <R = unknown>(b: Bridge, args: E2eSeedCardArgs): Promise<R> => b.invoke<R>("e2e_seed_card", args);

// e2e_seed_report_session
export type E2eSeedReportSessionArgs = {
  input: SeedReportSessionInput;
};
export const e2eSeedReportSession = <R = unknown>(b: Bridge, args: E2eSeedReportSessionArgs): Promise<R> => b.invoke<R>("e2e_seed_report_session", args);

// e2e_seed_workflow
export type E2eSeedWorkflowArgs = {
  input: SeedWorkflowInput;
};
export const e2eSeedWorkflow = <R = unknown>(b: Bridge, args: E2eSeedWorkflowArgs): Promise<R> => b.invoke<R>("e2e_seed_workflow", args);

// e2e_write_run_report
export type E2eWriteRunReportArgs = {
  reportJson: string;
};
export const e2eWriteRunReport = <R = unknown>(b: Bridge, args: E2eWriteRunReportArgs): Promise<R> => b.invoke<R>("e2e_write_run_report", args);

// eject_drive (runs on the runtime)
export type EjectDriveArgs = {
  cardId: string;
  force?: boolean | null;
};
export const ejectDrive = (b: Bridge, args: EjectDriveArgs): Promise<null> => b.invoke<null>("eject_drive", args);

// enable_render_farm (runs on the runtime)
export type EnableRenderFarmArgs = {
  mode: FarmMode;
};
export const enableRenderFarm = (b: Bridge, args: EnableRenderFarmArgs): Promise<null> => b.invoke<null>("enable_render_farm", args);

// enqueue_portal_sync_event
export type EnqueuePortalSyncEventArgs = {
  eventType: string;
  eventId: string;
  occurredAt: string;
  orgId: string;
  siteId?: string | null;
  payloadJson: string;
};
export const enqueuePortalSyncEvent = <R = unknown>(b: Bridge, args: EnqueuePortalSyncEventArgs): Promise<R> => b.invoke<R>("enqueue_portal_sync_event", args);

// execute_integration_action (runs on the runtime)
export type ExecuteIntegrationActionArgs = {
  connectorKey: string;
  action: string;
  payloadJson: string;
};
export const executeIntegrationAction = (b: Bridge, args: ExecuteIntegrationActionArgs): Promise<ConnectorJobResult> => b.invoke<ConnectorJobResult>("execute_integration_action", args);

// export_report (runs on the runtime)
export type ExportReportArgs = {
  reportId: string;
  destPath: string;
};
export const exportReport = (b: Bridge, args: ExportReportArgs): Promise<null> => b.invoke<null>("export_report", args);

// export_schema
export type ExportSchemaArgs = {
  schemaId: string;
};
export const exportSchema = (b: Bridge, args: ExportSchemaArgs): Promise<SchemaExport> => b.invoke<SchemaExport>("export_schema", args);

// export_workflow
export type ExportWorkflowArgs = {
  id: string;
};
export const exportWorkflow = (b: Bridge, args: ExportWorkflowArgs): Promise<string> => b.invoke<string>("export_workflow", args);

// extract_audio_waveform (runs on the runtime)
export type ExtractAudioWaveformArgs = {
  clipPath: string;
  samplesCount?: number | null;
};
export const extractAudioWaveform = (b: Bridge, args: ExtractAudioWaveformArgs): Promise<number[]> => b.invoke<number[]>("extract_audio_waveform", args);

// generate_mhl (runs on the runtime)
export type GenerateMhlArgs = {
  request: MhlGenerateRequest;
};
export const generateMhl = (b: Bridge, args: GenerateMhlArgs): Promise<string> => b.invoke<string>("generate_mhl", args);

// generate_report (runs on the runtime)
export type GenerateReportArgs = {
  sessionId: string;
  format: string;
  templateId?: string | null;
};
export const generateReport = (b: Bridge, args: GenerateReportArgs): Promise<Report> => b.invoke<Report>("generate_report", args);

// generate_thumbnail (runs on the runtime)
export type GenerateThumbnailArgs = {
  cardId: string;
  clipId: string;
};
export const generateThumbnail = (b: Bridge, args: GenerateThumbnailArgs): Promise<string> => b.invoke<string>("generate_thumbnail", args);

// get_active_schema
export const getActiveSchema = (b: Bridge): Promise<string | null> => b.invoke<string | null>("get_active_schema");

// get_all_cloud_uploads
export const getAllCloudUploads = (b: Bridge): Promise<CloudUpload[]> => b.invoke<CloudUpload[]>("get_all_cloud_uploads");

// get_all_jobs
export const getAllJobs = (b: Bridge): Promise<Job[]> => b.invoke<Job[]>("get_all_jobs");

// get_all_metadata
export const getAllMetadata = (b: Bridge): Promise<ClipMetadata[]> => b.invoke<ClipMetadata[]>("get_all_metadata");

// get_all_qc_results
export const getAllQcResults = (b: Bridge): Promise<QcResult[]> => b.invoke<QcResult[]>("get_all_qc_results");

// get_all_schemas
export const getAllSchemas = (b: Bridge): Promise<MetadataSchema[]> => b.invoke<MetadataSchema[]>("get_all_schemas");

// get_all_subclips
export const getAllSubclips = (b: Bridge): Promise<Subclip[]> => b.invoke<Subclip[]>("get_all_subclips");

// get_all_tags
export const getAllTags = (b: Bridge): Promise<string[]> => b.invoke<string[]>("get_all_tags");

// get_all_workflows
export const getAllWorkflows = (b: Bridge): Promise<Workflow[]> => b.invoke<Workflow[]>("get_all_workflows");

// get_available_templates
export const getAvailableTemplates = (b: Bridge): Promise<string[]> => b.invoke<string[]>("get_available_templates");

// get_bucket_watches
export const getBucketWatches = (b: Bridge): Promise<BucketWatch[]> => b.invoke<BucketWatch[]>("get_bucket_watches");

// get_busy_state
export const getBusyState = (b: Bridge): Promise<BusyState> => b.invoke<BusyState>("get_busy_state");

// get_card_write_protection (runs on the runtime)
export type GetCardWriteProtectionArgs = {
  cardId: string;
};
export const getCardWriteProtection = (b: Bridge, args: GetCardWriteProtectionArgs): Promise<boolean> => b.invoke<boolean>("get_card_write_protection", args);

// get_cards
export const getCards = (b: Bridge): Promise<Card[]> => b.invoke<Card[]>("get_cards");

// get_clip_field_values
export type GetClipFieldValuesArgs = {
  cardId: string;
  clipId: string;
};
export const getClipFieldValues = (b: Bridge, args: GetClipFieldValuesArgs): Promise<ClipFieldValue[]> => b.invoke<ClipFieldValue[]>("get_clip_field_values", args);

// get_clip_metadata
export type GetClipMetadataArgs = {
  cardId: string;
  clipId: string;
};
export const getClipMetadata = (b: Bridge, args: GetClipMetadataArgs): Promise<ClipMetadata | null> => b.invoke<ClipMetadata | null>("get_clip_metadata", args);

// get_clips (runs on the runtime)
export type GetClipsArgs = {
  cardId: string;
};
export const getClips = (b: Bridge, args: GetClipsArgs): Promise<ClipInfo[]> => b.invoke<ClipInfo[]>("get_clips", args);

// get_cloud_providers (runs on the runtime)
export const getCloudProviders = (b: Bridge): Promise<CloudProvider[]> => b.invoke<CloudProvider[]>("get_cloud_providers");

// get_cloud_upload
export type GetCloudUploadArgs = {
  uploadId: string;
};
export const getCloudUpload = (b: Bridge, args: GetCloudUploadArgs): Promise<CloudUpload> => b.invoke<CloudUpload>("get_cloud_upload", args);

// get_cluster_overview (runs on the runtime)
export const getClusterOverview = (b: Bridge): Promise<ClusterOverview> => b.invoke<ClusterOverview>("get_cluster_overview");

// get_connectivity_status
export const getConnectivityStatus = (b: Bridge): Promise<CloudConnectionStatus> => b.invoke<CloudConnectionStatus>("get_connectivity_status");

// get_drives (runs on the runtime)
export const getDrives = (b: Bridge): Promise<CardDrive[]> => b.invoke<CardDrive[]>("get_drives");

// get_farm_config (runs on the runtime)
export const getFarmConfig = (b: Bridge): Promise<RenderFarmConfig> => b.invoke<RenderFarmConfig>("get_farm_config");

// get_farm_status (runs on the runtime)
export const getFarmStatus = (b: Bridge): Promise<FarmStatus> => b.invoke<FarmStatus>("get_farm_status");

// get_farm_workers (runs on the runtime)
export const getFarmWorkers = (b: Bridge): Promise<WorkerInfo[]> => b.invoke<WorkerInfo[]>("get_farm_workers");

// get_gpu_capabilities (runs on the runtime)
export const getGpuCapabilities = (b: Bridge): Promise<GpuCapabilities> => b.invoke<GpuCapabilities>("get_gpu_capabilities");

// get_groups
export const getGroups = (b: Bridge): Promise<ClipGroup[]> => b.invoke<ClipGroup[]>("get_groups");

// get_ingest_session
export type GetIngestSessionArgs = {
  sessionId: string;
};
export const getIngestSession = (b: Bridge, args: GetIngestSessionArgs): Promise<SessionDetail> => b.invoke<SessionDetail>("get_ingest_session", args);

// get_job
export type GetJobArgs = {
  jobId: string;
};
export const getJob = (b: Bridge, args: GetJobArgs): Promise<Job> => b.invoke<Job>("get_job", args);

// get_job_queue_stats
export const getJobQueueStats = (b: Bridge): Promise<JobQueueStats> => b.invoke<JobQueueStats>("get_job_queue_stats");

// get_lan_instances (runs on the runtime)
export const getLanInstances = (b: Bridge): Promise<LanInstance[]> => b.invoke<LanInstance[]>("get_lan_instances");

// get_luts
export const getLuts = (b: Bridge): Promise<LutEntry[]> => b.invoke<LutEntry[]>("get_luts");

// get_mhl_chain (runs on the runtime)
export type GetMhlChainArgs = {
  mhlDir: string;
};
export const getMhlChain = (b: Bridge, args: GetMhlChainArgs): Promise<SimpleMhlChain> => b.invoke<SimpleMhlChain>("get_mhl_chain", args);

// get_mhl_progress
export type GetMhlProgressArgs = {
  jobId: string;
};
export const getMhlProgress = (b: Bridge, args: GetMhlProgressArgs): Promise<MhlProgress | null> => b.invoke<MhlProgress | null>("get_mhl_progress", args);

// get_notification_channels
export const getNotificationChannels = (b: Bridge): Promise<NotificationChannel[]> => b.invoke<NotificationChannel[]>("get_notification_channels");

// get_offline_queue
export const getOfflineQueue = (b: Bridge): Promise<OfflineQueueItem[]> => b.invoke<OfflineQueueItem[]>("get_offline_queue");

// get_offline_queue_stats
export const getOfflineQueueStats = (b: Bridge): Promise<OfflineQueueStats> => b.invoke<OfflineQueueStats>("get_offline_queue_stats");

// get_output_profiles
export type GetOutputProfilesArgs = {
  jobType?: string | null;
};
export const getOutputProfiles = (b: Bridge, args: GetOutputProfilesArgs): Promise<OutputProfile[]> => b.invoke<OutputProfile[]>("get_output_profiles", args);

// get_playback_position
export const getPlaybackPosition = (b: Bridge): Promise<PlaybackPosition> => b.invoke<PlaybackPosition>("get_playback_position");

// get_playback_state
export const getPlaybackState = <R = unknown>(b: Bridge): Promise<R> => b.invoke<R>("get_playback_state");

// get_plugin_registry (runs on the runtime)
export const getPluginRegistry = (b: Bridge): Promise<PluginRegistryEntry[]> => b.invoke<PluginRegistryEntry[]>("get_plugin_registry");

// get_plugins
export const getPlugins = (b: Bridge): Promise<PluginInfo[]> => b.invoke<PluginInfo[]>("get_plugins");

// get_portal_sync_config
export const getPortalSyncConfig = (b: Bridge): Promise<PortalSyncSettings> => b.invoke<PortalSyncSettings>("get_portal_sync_config");

// get_portal_sync_status
export const getPortalSyncStatus = (b: Bridge): Promise<PortalSyncStatus> => b.invoke<PortalSyncStatus>("get_portal_sync_status");

// get_qc_profiles
export const getQcProfiles = (b: Bridge): Promise<QcProfile[]> => b.invoke<QcProfile[]>("get_qc_profiles");

// get_qc_result
export type GetQcResultArgs = {
  cardId: string;
  clipId: string;
};
export const getQcResult = (b: Bridge, args: GetQcResultArgs): Promise<QcResult | null> => b.invoke<QcResult | null>("get_qc_result", args);

// get_recovered_jobs
export const getRecoveredJobs = (b: Bridge): Promise<Job[]> => b.invoke<Job[]>("get_recovered_jobs");

// get_relink_info
export type GetRelinkInfoArgs = {
  cardId: string;
  clipId: string;
};
export const getRelinkInfo = (b: Bridge, args: GetRelinkInfoArgs): Promise<ProxyRelink[]> => b.invoke<ProxyRelink[]>("get_relink_info", args);

// get_report
export type GetReportArgs = {
  reportId: string;
};
export const getReport = (b: Bridge, args: GetReportArgs): Promise<Report> => b.invoke<Report>("get_report", args);

// get_report_branding
export const getReportBranding = (b: Bridge): Promise<ReportBranding> => b.invoke<ReportBranding>("get_report_branding");

// get_report_html
export type GetReportHtmlArgs = {
  reportId: string;
};
export const getReportHtml = (b: Bridge, args: GetReportHtmlArgs): Promise<string> => b.invoke<string>("get_report_html", args);

// get_runtime_capabilities
export const getRuntimeCapabilities = (b: Bridge): Promise<RuntimeCapabilities> => b.invoke<RuntimeCapabilities>("get_runtime_capabilities");

// get_schema_fields
export type GetSchemaFieldsArgs = {
  schemaId: string;
};
export const getSchemaFields = (b: Bridge, args: GetSchemaFieldsArgs): Promise<SchemaField[]> => b.invoke<SchemaField[]>("get_schema_fields", args);

// get_step_executions
export type GetStepExecutionsArgs = {
  executionId: string;
};
export const getStepExecutions = (b: Bridge, args: GetStepExecutionsArgs): Promise<StepExecution[]> => b.invoke<StepExecution[]>("get_step_executions", args);

// get_subclips
export type GetSubclipsArgs = {
  sourceClipId: string;
  sourceCardId: string;
};
export const getSubclips = (b: Bridge, args: GetSubclipsArgs): Promise<Subclip[]> => b.invoke<Subclip[]>("get_subclips", args);

// get_upload_throttle
export const getUploadThrottle = (b: Bridge): Promise<UploadThrottle> => b.invoke<UploadThrottle>("get_upload_throttle");

// get_watermark_logos (runs on the runtime)
export const getWatermarkLogos = (b: Bridge): Promise<WatermarkLogo[]> => b.invoke<WatermarkLogo[]>("get_watermark_logos");

// get_worker_count
export const getWorkerCount = (b: Bridge): Promise<number> => b.invoke<number>("get_worker_count");

// get_workflow
export type GetWorkflowArgs = {
  id: string;
};
export const getWorkflow = (b: Bridge, args: GetWorkflowArgs): Promise<Workflow> => b.invoke<Workflow>("get_workflow", args);

// get_workflow_execution
export type GetWorkflowExecutionArgs = {
  executionId: string;
};
export const getWorkflowExecution = (b: Bridge, args: GetWorkflowExecutionArgs): Promise<WorkflowExecution> => b.invoke<WorkflowExecution>("get_workflow_execution", args);

// get_workflow_executions
export type GetWorkflowExecutionsArgs = {
  workflowId: string;
};
export const getWorkflowExecutions = (b: Bridge, args: GetWorkflowExecutionsArgs): Promise<WorkflowExecution[]> => b.invoke<WorkflowExecution[]>("get_workflow_executions", args);

// get_workflow_steps
export type GetWorkflowStepsArgs = {
  workflowId: string;
};
export const getWorkflowSteps = (b: Bridge, args: GetWorkflowStepsArgs): Promise<WorkflowStep[]> => b.invoke<WorkflowStep[]>("get_workflow_steps", args);

// get_workflow_templates
export const getWorkflowTemplates = (b: Bridge): Promise<WorkflowExport[]> => b.invoke<WorkflowExport[]>("get_workflow_templates");

// identify_card (runs on the runtime)
export type IdentifyCardArgs = {
  mountPoint: string;
};
export const identifyCard = <R = unknown>(b: Bridge, args: IdentifyCardArgs): Promise<R> => b.invoke<R>("identify_card", args);

// import_schema
export type ImportSchemaArgs = {
  export: SchemaExport;
};
export const importSchema = (b: Bridge, args: ImportSchemaArgs): Promise<MetadataSchema> => b.invoke<MetadataSchema>("import_schema", args);

// import_user_lut (runs on the runtime)
export type ImportUserLutArgs = {
  path: string;
};
export const importUserLut = (b: Bridge, args: ImportUserLutArgs): Promise<LutEntry> => b.invoke<LutEntry>("import_user_lut", args);

// import_watermark_logo (runs on the runtime)
export type ImportWatermarkLogoArgs = {
  name: string;
  filePath: string;
};
export const importWatermarkLogo = (b: Bridge, args: ImportWatermarkLogoArgs): Promise<WatermarkLogo> => b.invoke<WatermarkLogo>("import_watermark_logo", args);

// import_workflow
export type ImportWorkflowArgs = {
  json: string;
};
export const importWorkflow = (b: Bridge, args: ImportWorkflowArgs): Promise<Workflow> => b.invoke<Workflow>("import_workflow", args);

// install_plugin (runs on the runtime)
export type InstallPluginArgs = {
  entry: PluginRegistryEntry;
};
export const installPlugin = (b: Bridge, args: InstallPluginArgs): Promise<PluginInstallResult> => b.invoke<PluginInstallResult>("install_plugin", args);

// list_bucket_contents (runs on the runtime)
export type ListBucketContentsArgs = {
  providerId: string;
  prefix?: string | null;
  maxKeys?: number | null;
};
export const listBucketContents = (b: Bridge, args: ListBucketContentsArgs): Promise<BucketObject[]> => b.invoke<BucketObject[]>("list_bucket_contents", args);

// list_deployed_records
export const listDeployedRecords = (b: Bridge): Promise<DeployedRecords> => b.invoke<DeployedRecords>("list_deployed_records");

// list_ingest_sessions
export type ListIngestSessionsArgs = {
  filter?: SessionFilter | null;
};
export const listIngestSessions = (b: Bridge, args: ListIngestSessionsArgs): Promise<IngestSession[]> => b.invoke<IngestSession[]>("list_ingest_sessions", args);

// list_integration_capabilities
export const listIntegrationCapabilities = (b: Bridge): Promise<IntegrationCapability[]> => b.invoke<IntegrationCapability[]>("list_integration_capabilities");

// list_report_templates
export const listReportTemplates = (b: Bridge): Promise<ReportTemplate[]> => b.invoke<ReportTemplate[]>("list_report_templates");

// list_reports
export type ListReportsArgs = {
  filter?: SessionFilter | null;
};
export const listReports = (b: Bridge, args: ListReportsArgs): Promise<Report[]> => b.invoke<Report[]>("list_reports", args);

// load_lut_data
export type LoadLutDataArgs = {
  lutId: string;
};
export const loadLutData = (b: Bridge, args: LoadLutDataArgs): Promise<LutData> => b.invoke<LutData>("load_lut_data", args);

// open_clip (runs on the runtime)
export type OpenClipArgs = {
  path: string;
};
export const openClip = (b: Bridge, args: OpenClipArgs): Promise<ClipMediaInfo> => b.invoke<ClipMediaInfo>("open_clip", args);

// pause_cloud_upload
export type PauseCloudUploadArgs = {
  uploadId: string;
};
export const pauseCloudUpload = (b: Bridge, args: PauseCloudUploadArgs): Promise<null> => b.invoke<null>("pause_cloud_upload", args);

// pause_job
export type PauseJobArgs = {
  jobId: string;
};
export const pauseJob = (b: Bridge, args: PauseJobArgs): Promise<null> => b.invoke<null>("pause_job", args);

// pause_workflow_execution
export type PauseWorkflowExecutionArgs = {
  executionId: string;
};
export const pauseWorkflowExecution = (b: Bridge, args: PauseWorkflowExecutionArgs): Promise<null> => b.invoke<null>("pause_workflow_execution", args);

// player_pause
export const playerPause = (b: Bridge): Promise<null> => b.invoke<null>("player_pause");

// player_play
export const playerPlay = (b: Bridge): Promise<null> => b.invoke<null>("player_play");

// player_seek
export type PlayerSeekArgs = {
  frame: number;
};
export const playerSeek = (b: Bridge, args: PlayerSeekArgs): Promise<null> => b.invoke<null>("player_seek", args);

// player_set_speed
export type PlayerSetSpeedArgs = {
  speed: number;
};
export const playerSetSpeed = (b: Bridge, args: PlayerSetSpeedArgs): Promise<null> => b.invoke<null>("player_set_speed", args);

// player_step_backward
export const playerStepBackward = (b: Bridge): Promise<null> => b.invoke<null>("player_step_backward");

// player_step_forward
export const playerStepForward = (b: Bridge): Promise<null> => b.invoke<null>("player_step_forward");

// player_stop
export const playerStop = (b: Bridge): Promise<null> => b.invoke<null>("player_stop");

// preflight_offload (runs on the runtime)
export type PreflightOffloadArgs = {
  sources?: string[] | null;
  sourceRoot?: string | null;
  destDirs: string[];
};
export const preflightOffload = (b: Bridge, args: PreflightOffloadArgs): Promise<PreflightResult> => b.invoke<PreflightResult>("preflight_offload", args);

// preview_batch_rename
export type PreviewBatchRenameArgs = {
  cardId: string;
  clipIds: string[];
  pattern: string;
  startNum: number;
};
export const previewBatchRename = (b: Bridge, args: PreviewBatchRenameArgs): Promise<RenameResult[]> => b.invoke<RenameResult[]>("preview_batch_rename", args);

// release_ingest_lock (runs on the runtime)
export type ReleaseIngestLockArgs = {
  fingerprint: string;
};
export const releaseIngestLock = (b: Bridge, args: ReleaseIngestLockArgs): Promise<null> => b.invoke<null>("release_ingest_lock", args);

// reload_plugins (runs on the runtime)
export const reloadPlugins = (b: Bridge): Promise<string[]> => b.invoke<string[]>("reload_plugins");

// remove_clip_tags
export type RemoveClipTagsArgs = {
  cardId: string;
  clipId: string;
  tags: string[];
};
export const removeClipTags = (b: Bridge, args: RemoveClipTagsArgs): Promise<ClipMetadata> => b.invoke<ClipMetadata>("remove_clip_tags", args);

// remove_from_group
export type RemoveFromGroupArgs = {
  groupId: string;
  clipRef: ClipRef;
};
export const removeFromGroup = (b: Bridge, args: RemoveFromGroupArgs): Promise<null> => b.invoke<null>("remove_from_group", args);

// remove_schema_field
export type RemoveSchemaFieldArgs = {
  fieldId: string;
};
export const removeSchemaField = (b: Bridge, args: RemoveSchemaFieldArgs): Promise<null> => b.invoke<null>("remove_schema_field", args);

// remove_worker (runs on the runtime)
export type RemoveWorkerArgs = {
  instanceId: string;
};
export const removeWorker = (b: Bridge, args: RemoveWorkerArgs): Promise<null> => b.invoke<null>("remove_worker", args);

// remove_workflow_step
export type RemoveWorkflowStepArgs = {
  stepId: string;
};
export const removeWorkflowStep = (b: Bridge, args: RemoveWorkflowStepArgs): Promise<null> => b.invoke<null>("remove_workflow_step", args);

// rename_card
export type RenameCardArgs = {
  cardId: string;
  newName: string;
};
export const renameCard = (b: Bridge, args: RenameCardArgs): Promise<string> => b.invoke<string>("rename_card", args);

// rename_clip
export type RenameClipArgs = {
  cardId: string;
  clipId: string;
  newName: string;
};
export const renameClip = (b: Bridge, args: RenameClipArgs): Promise<string> => b.invoke<string>("rename_clip", args);

// rename_group
export type RenameGroupArgs = {
  groupId: string;
  newName: string;
};
export const renameGroup = (b: Bridge, args: RenameGroupArgs): Promise<null> => b.invoke<null>("rename_group", args);

// rename_subclip
export type RenameSubclipArgs = {
  subclipId: string;
  newName: string;
};
export const renameSubclip = (b: Bridge, args: RenameSubclipArgs): Promise<null> => b.invoke<null>("rename_subclip", args);

// renew_ingest_lock (runs on the runtime)
export type RenewIngestLockArgs = {
  fingerprint: string;
};
export const renewIngestLock = (b: Bridge, args: RenewIngestLockArgs): Promise<boolean> => b.invoke<boolean>("renew_ingest_lock", args);

// reorder_workflow_steps
export type ReorderWorkflowStepsArgs = {
  workflowId: string;
  stepIds: string[];
};
export const reorderWorkflowSteps = (b: Bridge, args: ReorderWorkflowStepsArgs): Promise<null> => b.invoke<null>("reorder_workflow_steps", args);

// resume_cloud_upload (runs on the runtime)
export type ResumeCloudUploadArgs = {
  uploadId: string;
};
export const resumeCloudUpload = (b: Bridge, args: ResumeCloudUploadArgs): Promise<null> => b.invoke<null>("resume_cloud_upload", args);

// resume_job
export type ResumeJobArgs = {
  jobId: string;
};
export const resumeJob = (b: Bridge, args: ResumeJobArgs): Promise<null> => b.invoke<null>("resume_job", args);

// resume_workflow_execution
export type ResumeWorkflowExecutionArgs = {
  executionId: string;
};
export const resumeWorkflowExecution = (b: Bridge, args: ResumeWorkflowExecutionArgs): Promise<null> => b.invoke<null>("resume_workflow_execution", args);

// retry_offline_item
export type RetryOfflineItemArgs = {
  id: string;
};
export const retryOfflineItem = (b: Bridge, args: RetryOfflineItemArgs): Promise<null> => b.invoke<null>("retry_offline_item", args);

// route_job_to_instance (runs on the runtime)
export type RouteJobToInstanceArgs = {
  jobId: string;
  instanceId: string;
};
export const routeJobToInstance = (b: Bridge, args: RouteJobToInstanceArgs): Promise<null> => b.invoke<null>("route_job_to_instance", args);

// run_integration_health_check (runs on the runtime)
export type RunIntegrationHealthCheckArgs = {
  connectorKey: string;
  configJson: string;
};
export const runIntegrationHealthCheck = (b: Bridge, args: RunIntegrationHealthCheckArgs): Promise<IntegrationHealthResult> => b.invoke<IntegrationHealthResult>("run_integration_health_check", args);

// run_portal_manual_backfill
export const runPortalManualBackfill = (b: Bridge): Promise<BackfillResult> => b.invoke<BackfillResult>("run_portal_manual_backfill");

// run_portal_sync_now (runs on the runtime)
export const runPortalSyncNow = (b: Bridge): Promise<number> => b.invoke<number>("run_portal_sync_now");

// run_qc_batch (runs on the runtime)
export type RunQcBatchArgs = {
  clipRefs: unknown[];
  profileId: string;
};
export const runQcBatch = (b: Bridge, args: RunQcBatchArgs): Promise<QcResult[]> => b.invoke<QcResult[]>("run_qc_batch", args);

// run_qc_clip (runs on the runtime)
export type RunQcClipArgs = {
  cardId: string;
  clipId: string;
  profileId: string;
};
export const runQcClip = (b: Bridge, args: RunQcClipArgs): Promise<QcResult> => b.invoke<QcResult>("run_qc_clip", args);

// search_sessions
export type SearchSessionsArgs = {
  query: string;
};
export const searchSessions = (b: Bridge, args: SearchSessionsArgs): Promise<IngestSession[]> => b.invoke<IngestSession[]>("search_sessions", args);

// set_active_schema
export type SetActiveSchemaArgs = {
  schemaId?: string | null;
};
export const setActiveSchema = (b: Bridge, args: SetActiveSchemaArgs): Promise<null> => b.invoke<null>("set_active_schema", args);

// set_audio_channel_state
export type SetAudioChannelStateArgs = {
  index: number;
  muted: boolean;
  soloed: boolean;
};
export const setAudioChannelState = (b: Bridge, args: SetAudioChannelStateArgs): Promise<null> => b.invoke<null>("set_audio_channel_state", args);

// set_card_write_protection (runs on the runtime)
export type SetCardWriteProtectionArgs = {
  cardId: string;
  enabled: boolean;
};
export const setCardWriteProtection = (b: Bridge, args: SetCardWriteProtectionArgs): Promise<null> => b.invoke<null>("set_card_write_protection", args);

// set_clip_circle_take
export type SetClipCircleTakeArgs = {
  cardId: string;
  clipId: string;
  circleTake: boolean;
};
export const setClipCircleTake = (b: Bridge, args: SetClipCircleTakeArgs): Promise<ClipMetadata> => b.invoke<ClipMetadata>("set_clip_circle_take", args);

// set_clip_color_label
export type SetClipColorLabelArgs = {
  cardId: string;
  clipId: string;
  colorLabel?: ColorLabel | null;
};
export const setClipColorLabel = (b: Bridge, args: SetClipColorLabelArgs): Promise<ClipMetadata> => b.invoke<ClipMetadata>("set_clip_color_label", args);

// set_clip_field_value
export type SetClipFieldValueArgs = {
  cardId: string;
  clipId: string;
  fieldId: string;
  value: string;
};
export const setClipFieldValue = (b: Bridge, args: SetClipFieldValueArgs): Promise<ClipFieldValue> => b.invoke<ClipFieldValue>("set_clip_field_value", args);

// set_clip_notes
export type SetClipNotesArgs = {
  cardId: string;
  clipId: string;
  notes: string;
};
export const setClipNotes = (b: Bridge, args: SetClipNotesArgs): Promise<ClipMetadata> => b.invoke<ClipMetadata>("set_clip_notes", args);

// set_clip_rating
export type SetClipRatingArgs = {
  cardId: string;
  clipId: string;
  rating: number;
};
export const setClipRating = (b: Bridge, args: SetClipRatingArgs): Promise<ClipMetadata> => b.invoke<ClipMetadata>("set_clip_rating", args);

// set_farm_config (runs on the runtime)
export type SetFarmConfigArgs = {
  config: RenderFarmConfig;
};
export const setFarmConfig = (b: Bridge, args: SetFarmConfigArgs): Promise<null> => b.invoke<null>("set_farm_config", args);

// set_job_priority
export type SetJobPriorityArgs = {
  jobId: string;
  priority: number;
};
export const setJobPriority = (b: Bridge, args: SetJobPriorityArgs): Promise<null> => b.invoke<null>("set_job_priority", args);

// set_portal_sync_config
export type SetPortalSyncConfigArgs = {
  config: PortalSyncSettings;
};
export const setPortalSyncConfig = (b: Bridge, args: SetPortalSyncConfigArgs): Promise<null> => b.invoke<null>("set_portal_sync_config", args);

// set_report_branding (runs on the runtime)
export type SetReportBrandingArgs = {
  companyName?: string | null;
  logoPath?: string | null;
};
export const setReportBranding = (b: Bridge, args: SetReportBrandingArgs): Promise<ReportBranding> => b.invoke<ReportBranding>("set_report_branding", args);

// set_upload_throttle
export type SetUploadThrottleArgs = {
  enabled: boolean;
  maxMbps: number;
};
export const setUploadThrottle = (b: Bridge, args: SetUploadThrottleArgs): Promise<null> => b.invoke<null>("set_upload_throttle", args);

// set_worker_count
export type SetWorkerCountArgs = {
  count: number;
};
export const setWorkerCount = (b: Bridge, args: SetWorkerCountArgs): Promise<null> => b.invoke<null>("set_worker_count", args);

// set_workflow_auto_trigger
export type SetWorkflowAutoTriggerArgs = {
  workflowId: string;
  enabled: boolean;
};
export const setWorkflowAutoTrigger = (b: Bridge, args: SetWorkflowAutoTriggerArgs): Promise<null> => b.invoke<null>("set_workflow_auto_trigger", args);

// set_workflow_schedule
export type SetWorkflowScheduleArgs = {
  workflowId: string;
  cronExpression?: string | null;
};
export const setWorkflowSchedule = (b: Bridge, args: SetWorkflowScheduleArgs): Promise<null> => b.invoke<null>("set_workflow_schedule", args);

// start_bucket_monitor
export const startBucketMonitor = (b: Bridge): Promise<null> => b.invoke<null>("start_bucket_monitor");

// start_cloud_upload (runs on the runtime)
export type StartCloudUploadArgs = {
  providerId: string;
  localPath: string;
  s3Key?: string | null;
  metadataJson?: string | null;
  mhlPath?: string | null;
};
export const startCloudUpload = (b: Bridge, args: StartCloudUploadArgs): Promise<CloudUpload> => b.invoke<CloudUpload>("start_cloud_upload", args);

// start_drive_watcher (runs on the runtime)
export const startDriveWatcher = (b: Bridge): Promise<null> => b.invoke<null>("start_drive_watcher");

// start_workflow
export type StartWorkflowArgs = {
  workflowId: string;
  triggerContext?: string | null;
};
export const startWorkflow = (b: Bridge, args: StartWorkflowArgs): Promise<WorkflowExecution> => b.invoke<WorkflowExecution>("start_workflow", args);

// stop_bucket_monitor
export const stopBucketMonitor = (b: Bridge): Promise<null> => b.invoke<null>("stop_bucket_monitor");

// stop_drive_watcher
export const stopDriveWatcher = (b: Bridge): Promise<null> => b.invoke<null>("stop_drive_watcher");

// submit_feedback (runs on the runtime)
export type SubmitFeedbackArgs = {
  subject: string;
  description: string;
  metadataJson: string;
};
export const submitFeedback = (b: Bridge, args: SubmitFeedbackArgs): Promise<null> => b.invoke<null>("submit_feedback", args);

// submit_job
export type SubmitJobArgs = {
  jobType: string;
  payloadJson: string;
  priority: number;
};
export const submitJob = (b: Bridge, args: SubmitJobArgs): Promise<Job> => b.invoke<Job>("submit_job", args);

// suggest_lut
export type SuggestLutArgs = {
  cameraModel?: string | null;
  codec?: string | null;
};
export const suggestLut = (b: Bridge, args: SuggestLutArgs): Promise<string | null> => b.invoke<string | null>("suggest_lut", args);

// test_cloud_connection (runs on the runtime)
export type TestCloudConnectionArgs = {
  id: string;
};
export const testCloudConnection = (b: Bridge, args: TestCloudConnectionArgs): Promise<boolean> => b.invoke<boolean>("test_cloud_connection", args);

// test_notification_channel (runs on the runtime)
export type TestNotificationChannelArgs = {
  id: string;
  message?: string | null;
};
export const testNotificationChannel = (b: Bridge, args: TestNotificationChannelArgs): Promise<null> => b.invoke<null>("test_notification_channel", args);

// update_bucket_watch
export type UpdateBucketWatchArgs = {
  id: string;
  prefix?: string | null;
  autoWorkflowId?: string | null;
  pollIntervalSecs?: number | null;
  enabled?: boolean | null;
};
export const updateBucketWatch = (b: Bridge, args: UpdateBucketWatchArgs): Promise<BucketWatch> => b.invoke<BucketWatch>("update_bucket_watch", args);

// update_cloud_provider (runs on the runtime)
export type UpdateCloudProviderArgs = {
  id: string;
  name?: string | null;
  credentialsJson?: string | null;
  bucket?: string | null;
  prefix?: string | null;
};
export const updateCloudProvider = (b: Bridge, args: UpdateCloudProviderArgs): Promise<CloudProvider> => b.invoke<CloudProvider>("update_cloud_provider", args);

// update_notification_channel
export type UpdateNotificationChannelArgs = {
  id: string;
  name?: string | null;
  configJson?: string | null;
  enabled?: boolean | null;
};
export const updateNotificationChannel = (b: Bridge, args: UpdateNotificationChannelArgs): Promise<NotificationChannel> => b.invoke<NotificationChannel>("update_notification_channel", args);

// update_report_template
export type UpdateReportTemplateArgs = {
  id: string;
  updates: unknown;
};
export const updateReportTemplate = (b: Bridge, args: UpdateReportTemplateArgs): Promise<ReportTemplate> => b.invoke<ReportTemplate>("update_report_template", args);

// update_schema
export type UpdateSchemaArgs = {
  id: string;
  name?: string | null;
  description?: string | null;
};
export const updateSchema = (b: Bridge, args: UpdateSchemaArgs): Promise<MetadataSchema> => b.invoke<MetadataSchema>("update_schema", args);

// update_schema_field
export type UpdateSchemaFieldArgs = {
  fieldId: string;
  name?: string | null;
  fieldType?: FieldType | null;
  required?: boolean | null;
  sortOrder?: number | null;
  options?: string[] | null;
  defaultValue?: string | null;
};
export const updateSchemaField = (b: Bridge, args: UpdateSchemaFieldArgs): Promise<SchemaField> => b.invoke<SchemaField>("update_schema_field", args);

// update_workflow
export type UpdateWorkflowArgs = {
  id: string;
  name?: string | null;
  description?: string | null;
  status?: string | null;
};
export const updateWorkflow = (b: Bridge, args: UpdateWorkflowArgs): Promise<Workflow> => b.invoke<Workflow>("update_workflow", args);

// update_workflow_step
export type UpdateWorkflowStepArgs = {
  stepId: string;
  name?: string | null;
  configJson?: string | null;
  onFailure?: string | null;
  enabled?: boolean | null;
};
export const updateWorkflowStep = (b: Bridge, args: UpdateWorkflowStepArgs): Promise<WorkflowStep> => b.invoke<WorkflowStep>("update_workflow_step", args);

// validate_clip_fields
export type ValidateClipFieldsArgs = {
  schemaId: string;
  cardId: string;
  clipId: string;
};
export const validateClipFields = (b: Bridge, args: ValidateClipFieldsArgs): Promise<FieldValidationError[]> => b.invoke<FieldValidationError[]>("validate_clip_fields", args);

// validate_gpu_encoder (runs on the runtime)
export type ValidateGpuEncoderArgs = {
  encoderName: string;
};
export const validateGpuEncoder = (b: Bridge, args: ValidateGpuEncoderArgs): Promise<boolean> => b.invoke<boolean>("validate_gpu_encoder", args);

// validate_integration_connector (runs on the runtime)
export type ValidateIntegrationConnectorArgs = {
  connectorKey: string;
  configJson: string;
};
export const validateIntegrationConnector = (b: Bridge, args: ValidateIntegrationConnectorArgs): Promise<IntegrationValidateResult> => b.invoke<IntegrationValidateResult>("validate_integration_connector", args);

// verify_mhl (runs on the runtime)
export type VerifyMhlArgs = {
  mhlPath: string;
  baseDir: string;
};
export const verifyMhl = (b: Bridge, args: VerifyMhlArgs): Promise<MhlVerifyResult> => b.invoke<MhlVerifyResult>("verify_mhl", args);

// write_relink_sidecar_cmd (runs on the runtime)
export type WriteRelinkSidecarCmdArgs = {
  outputPath: string;
  info: RelinkInfo;
};
export const writeRelinkSidecarCmd = (b: Bridge, args: WriteRelinkSidecarCmdArgs): Promise<null> => b.invoke<null>("write_relink_sidecar_cmd", args);
