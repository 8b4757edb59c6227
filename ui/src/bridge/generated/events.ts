// Written by holvex-bridge-gen from the native declarations: do not edit.
import type { BucketNewFiles, Card, CardDrive, CardError, CloudConnectionStatus, DiskSpaceWarning, EjectBlocked, IngestDuplicate, JobCancelled, JobCompleted, JobFailed, JobProgress, JobRef, LanInstanceDiscovered, LanInstanceLost, OffloadProgress, ParseWarnings, PlaybackPosition, ThumbnailReady, UploadProgress, WorkflowCronTriggered, WorkflowExecutionComplete, WorkflowExecutionRef, WorkflowExecutionStarted, WorkflowStepCompleted, WorkflowStepStarted, WriteProtected } from "./records";

// Each native event's name and payload.
export interface EventMap {
  "card-identified": Card;
  "card-updated": Card;
  "drive-mounted": CardDrive;
  "drive-unmounted": string;
  "job-failed": JobFailed;
  "job-completed": JobCompleted;
  "job-cancelled": JobCancelled;
  "card-eject-blocked": EjectBlocked;
  "card-ejected": string;
  "card-eject-failed": CardError;
  "card-write-protect-failed": CardError;
  "card-write-protected": WriteProtected;
  "ingest-duplicate-warning": IngestDuplicate;
  "card-parse-warnings": ParseWarnings;
  "player-state-changed": "Stopped" | "Loading" | "Paused" | "Playing" | "Seeking" | "Buffering";
  "player-position": PlaybackPosition;
  "thumbnail-ready": ThumbnailReady;
  "job-progress": JobProgress;
  "offload-progress": OffloadProgress;
  "job-paused": JobRef;
  "job-resumed": JobRef;
  "disk-space-warning": DiskSpaceWarning;
  "workflow-execution-started": WorkflowExecutionStarted;
  "workflow-execution-complete": WorkflowExecutionComplete;
  "workflow-execution-paused": WorkflowExecutionRef;
  "workflow-execution-resumed": WorkflowExecutionRef;
  "workflow-step-started": WorkflowStepStarted;
  "workflow-step-completed": WorkflowStepCompleted;
  "workflow-cron-triggered": WorkflowCronTriggered;
  "plugin-changed": string;
  "plugin-removed": string;
  "integration-plugin-changed": string;
  "integration-plugin-removed": string;
  "upload-progress": UploadProgress;
  "cloud-connection-status": CloudConnectionStatus;
  "bucket-new-files": BucketNewFiles;
  "lan-instance-discovered": LanInstanceDiscovered;
  "lan-instance-lost": LanInstanceLost;
}
