// What the workflows screen works out without the native side: the step kinds, the failure
// policy as the editor shows it, and moves in the step order.

// The 22 step kinds, in the order the engine declares them.
export const STEP_TYPES = [
  "ingest",
  "mhl_verify",
  "qc_check",
  "metadata_check",
  "proxy",
  "transcode",
  "rewrap",
  "backup",
  "watermark",
  "lut_bake",
  "file_delivery",
  "report_generation",
  "notification",
  "conditional",
  "audio_extract",
  "s3_upload",
  "editorial_export",
  "mam_publish",
  "broadcast_dispatch",
  "lto_archive",
  "aspera_transfer",
  "masv_transfer",
] as const;
export type StepType = (typeof STEP_TYPES)[number];

export function isStepType(kind: string): kind is StepType {
  return (STEP_TYPES as readonly string[]).includes(kind);
}

export const WORKFLOW_STATUSES = ["draft", "active", "archived"] as const;

export type PolicyKind = "stop" | "skip" | "goto";
export interface Policy {
  kind: PolicyKind;
  target: string;
}

// As the engine reads it: exactly "skip", "goto:" and a step id, anything else stops.
export function policyOf(onFailure: string): Policy {
  if (onFailure === "skip") return { kind: "skip", target: "" };
  if (onFailure.startsWith("goto:")) return { kind: "goto", target: onFailure.slice(5) };
  return { kind: "stop", target: "" };
}

export function onFailureText(policy: Policy): string {
  if (policy.kind === "goto") return `goto:${policy.target}`;
  return policy.kind;
}

// The ids with the one at `index` moved by `delta` places; unchanged at either end.
export function moved(ids: readonly string[], index: number, delta: number): string[] {
  const out = [...ids];
  const to = index + delta;
  if (index < 0 || index >= out.length || to < 0 || to >= out.length) return out;
  const [id] = out.splice(index, 1);
  out.splice(to, 0, id);
  return out;
}

// A run that can still be paused, resumed or cancelled.
export function isLive(status: string): boolean {
  return status === "running" || status === "paused";
}

// Settings text that the editor may store: a JSON object, or empty for "{}".
export function settingsProblem(text: string): boolean {
  if (text.trim() === "") return false;
  try {
    const v: unknown = JSON.parse(text);
    return typeof v !== "object" || v === null || Array.isArray(v);
  } catch {
    return true;
  }
}

// What a step's stored result says happened, for a plain label beside its status word.
export type StepResult =
  | { kind: "skipped"; reason: string }
  | { kind: "recorded_only" }
  | { kind: "queued"; count: number }
  | { kind: "sent"; channelId: string }
  | { kind: "deferred"; count: number; deferred: number }
  | { kind: "warn"; summary: string }
  | { kind: "passed"; summary: string }
  | { kind: "other" };

export function stepResult(resultJson: string | null | undefined): StepResult {
  if (!resultJson) return { kind: "other" };
  let value: unknown;
  try {
    value = JSON.parse(resultJson);
  } catch {
    return { kind: "other" };
  }
  if (typeof value !== "object" || value === null) return { kind: "other" };
  const r = value as Record<string, unknown>;
  if (r.status === "skipped") return { kind: "skipped", reason: typeof r.reason === "string" ? r.reason : "" };
  if (r.status === "recorded_only") return { kind: "recorded_only" };
  const count = typeof r.files_queued === "number" ? r.files_queued : 0;
  if (r.status === "queued") return { kind: "queued", count };
  if (r.status === "deferred")
    return { kind: "deferred", count, deferred: typeof r.files_deferred === "number" ? r.files_deferred : count };
  const summary = typeof r.summary === "string" ? r.summary : "";
  // A notification's: the message went to the channel.
  if (r.status === "success" && typeof r.channel_id === "string" && r.channel_id !== "" && Object.keys(r).length === 2)
    return { kind: "sent", channelId: r.channel_id };
  if (r.status === "warn") return { kind: "warn", summary };
  if (r.status === "success" && summary !== "") return { kind: "passed", summary };
  return { kind: "other" };
}
