// The provider form's values and the credentials text they make, and the merge of an
// "upload-progress" event into the listed uploads.
import type { CloudUpload, UploadProgress } from "../../bridge/commands";

export const PROVIDER_TYPES = ["AwsS3", "MinIO", "BackblazeB2", "Wasabi", "Gcs", "Custom"] as const;

export interface ProviderForm {
  name: string;
  type: string;
  bucket: string;
  prefix: string;
  accessKey: string;
  secretKey: string;
  region: string;
  endpoint: string;
  pathStyle: boolean;
}

export function emptyProviderForm(): ProviderForm {
  return {
    name: "",
    type: "AwsS3",
    bucket: "",
    prefix: "",
    accessKey: "",
    secretKey: "",
    region: "",
    endpoint: "",
    pathStyle: false,
  };
}

// The credentials as the native side reads them; empty region and endpoint are left out
// (null), so the defaults of the provider type apply. Null when a required field is empty.
export function credentialsJson(form: ProviderForm): string | null {
  if (!form.name.trim() || !form.bucket.trim() || !form.accessKey.trim() || !form.secretKey) return null;
  return JSON.stringify({
    access_key: form.accessKey.trim(),
    secret_key: form.secretKey,
    region: form.region.trim() === "" ? null : form.region.trim(),
    endpoint_url: form.endpoint.trim() === "" ? null : form.endpoint.trim(),
    force_path_style: form.pathStyle,
  });
}

// The upload list with one progress report applied (unknown ids leave it unchanged).
export function applyProgress(uploads: CloudUpload[], p: UploadProgress): CloudUpload[] {
  return uploads.map((u) =>
    u.id === p.upload_id
      ? { ...u, status: p.status, bytes_uploaded: p.bytes_uploaded, parts_completed: p.parts_completed, parts_total: p.parts_total }
      : u,
  );
}

// Which controls an upload in a state offers.
export function uploadActions(status: string): { pause: boolean; resume: boolean; cancel: boolean } {
  const running = status === "pending" || status === "uploading";
  return { pause: running, resume: status === "paused", cancel: running || status === "paused" };
}
