// The provider form's values and the credentials text they make (new or edited), and the
// merge of an "upload-progress" event into the listed uploads.
import type { CloudProvider, CloudUpload, UploadProgress } from "../../bridge/commands";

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

interface StoredCredentials {
  access_key: string;
  region: string | null;
  endpoint_url: string | null;
  force_path_style: boolean;
}

function storedCredentials(p: CloudProvider): StoredCredentials {
  try {
    const c = JSON.parse(p.credentials_json) as Partial<StoredCredentials>;
    return {
      access_key: typeof c.access_key === "string" ? c.access_key : "",
      region: typeof c.region === "string" ? c.region : null,
      endpoint_url: typeof c.endpoint_url === "string" ? c.endpoint_url : null,
      force_path_style: c.force_path_style === true,
    };
  } catch {
    return { access_key: "", region: null, endpoint_url: null, force_path_style: false };
  }
}

// The form of a listed provider; its secret key is never listed, so that field stays empty.
export function providerFormFrom(p: CloudProvider): ProviderForm {
  const c = storedCredentials(p);
  return {
    name: p.name,
    type: p.provider_type,
    bucket: p.bucket,
    prefix: p.prefix,
    accessKey: c.access_key,
    secretKey: "",
    region: c.region ?? "",
    endpoint: c.endpoint_url ?? "",
    pathStyle: c.force_path_style,
  };
}

// The credentials to send for an edited provider, merged into what is stored: an empty access
// key keeps the stored one, an empty secret key keeps the stored secret (the native side fills
// it in). Null when the key fields say what is stored already.
export function editedCredentialsJson(p: CloudProvider, form: ProviderForm): string | null {
  const stored = storedCredentials(p);
  const next = {
    access_key: form.accessKey.trim() === "" ? stored.access_key : form.accessKey.trim(),
    secret_key: form.secretKey,
    region: form.region.trim() === "" ? null : form.region.trim(),
    endpoint_url: form.endpoint.trim() === "" ? null : form.endpoint.trim(),
    force_path_style: form.pathStyle,
  };
  const same = next.secret_key === "" && next.access_key === stored.access_key && next.region === stored.region &&
    next.endpoint_url === stored.endpoint_url && next.force_path_style === stored.force_path_style;
  return same ? null : JSON.stringify(next);
}

// The upload list with one progress report applied (unknown ids leave it unchanged).
export function applyProgress(uploads: CloudUpload[], p: UploadProgress): CloudUpload[] {
  return uploads.map((u) =>
    u.id === p.upload_id
      ? { ...u, status: p.status, bytes_uploaded: p.bytes_uploaded, parts_completed: p.parts_completed, parts_total: p.parts_total }
      : u,
  );
}

// Which controls an upload in a state offers: a failed one carries on from what the storage
// holds, and a deferred one ("paused", "offline") starts once its storage answers.
export function uploadActions(status: string): { pause: boolean; resume: boolean; cancel: boolean } {
  const running = status === "pending" || status === "uploading";
  const stopped = status === "paused" || status === "failed";
  return { pause: running, resume: stopped, cancel: running || stopped };
}

// A deferred upload waits for its provider's storage, not for the user.
export const isDeferred = (u: CloudUpload): boolean => u.status === "paused" && u.error_message === "offline";
