// The settings form of each step kind: which members of the step's settings object it shows,
// and as what (text, folder, list, switch, choice, or a picker among the things the program
// holds: channels, storage providers, QC and output profiles, clips, connectors). The form
// edits the object in place: members it does not show are kept as they are.
import type { StepType } from "./model";

export type StepFieldKind =
  | "text"
  | "longtext"
  | "folder"
  | "file"
  | "lines" // one path a line, stored as an array of texts
  | "words" // comma-separated, stored as an array of texts
  | "bool"
  | "choice"
  | "channel"
  | "provider"
  | "qcProfile"
  | "outputProfile"
  | "clip"
  | "connector";

export interface StepField {
  key: string;
  kind: StepFieldKind;
  options?: readonly string[];
  // A switch's value when the member is missing (what the step reads then).
  fallback?: boolean;
  // A choice's value when the member is missing; without one the choice starts unmade.
  fallbackChoice?: string;
  // A picker's first choice in a new step (a built-in thing's id).
  initial?: string;
  // Clip pickers: which members the chosen clip fills.
  clipMembers?: ClipMembers;
  // Output profiles and connectors: the job kind they are for.
  jobType?: string;
  // Lists of paths: what their chooser adds (files, with a card's clips, or folders).
  adds?: "files" | "folders";
}

export type ClipMembers = "processing" | "qc";

export const CONDITION_OPERATORS = ["eq", "ne", "gt", "lt", "ge", "le", "contains", "not_contains"] as const;
export const REWRAP_CONTAINERS = ["mov", "mxf", "mp4", "mkv"] as const;
export const REPORT_FORMATS = ["pdf", "html", "csv"] as const;

function processing(jobType: string, extra: StepField[] = []): StepField[] {
  return [
    { key: "clip", kind: "clip", clipMembers: "processing" },
    { key: "dest_dir", kind: "folder" },
    ...extra,
    { key: "config", kind: "outputProfile", jobType },
  ];
}

function integration(jobType: string): StepField[] {
  return [
    { key: "source_paths", kind: "lines", adds: "files" },
    { key: "connector_key", kind: "connector", jobType },
  ];
}

export const STEP_FORMS: Record<StepType, readonly StepField[]> = {
  ingest: [
    { key: "source_path", kind: "folder" },
    { key: "dest_path", kind: "folder" },
  ],
  mhl_verify: [
    { key: "mhl_path", kind: "file" },
    { key: "base_dir", kind: "folder" },
  ],
  qc_check: [
    { key: "clip", kind: "clip", clipMembers: "qc" },
    { key: "profile_id", kind: "qcProfile", initial: "standard" },
  ],
  metadata_check: [
    { key: "schema_id", kind: "text" },
    { key: "required_fields", kind: "words" },
  ],
  proxy: processing("proxy"),
  transcode: processing("transcode"),
  lut_bake: processing("transcode"),
  rewrap: [
    { key: "clip", kind: "clip", clipMembers: "processing" },
    { key: "dest_dir", kind: "folder" },
    { key: "target_container", kind: "choice", options: REWRAP_CONTAINERS, fallbackChoice: "mov" },
  ],
  audio_extract: processing("audio_extract"),
  watermark: processing("watermark"),
  backup: [
    { key: "source_root", kind: "folder" },
    { key: "dest_dirs", kind: "lines", adds: "folders" },
    { key: "verify", kind: "bool", fallback: true },
  ],
  file_delivery: [
    { key: "source_paths", kind: "lines", adds: "files" },
    { key: "destination_path", kind: "folder" },
    { key: "verify_checksum", kind: "bool", fallback: true },
  ],
  report_generation: [{ key: "format", kind: "choice", options: REPORT_FORMATS, fallbackChoice: "pdf" }],
  notification: [
    { key: "channel_id", kind: "channel" },
    { key: "subject", kind: "text" },
    { key: "body", kind: "longtext" },
  ],
  conditional: [
    { key: "field", kind: "text" },
    { key: "actual", kind: "text" },
    { key: "operator", kind: "choice", options: CONDITION_OPERATORS, fallbackChoice: "eq" },
    { key: "value", kind: "text" },
  ],
  s3_upload: [
    { key: "provider_id", kind: "provider" },
    { key: "source_paths", kind: "lines", adds: "files" },
    { key: "s3_key_pattern", kind: "text" },
    { key: "include_metadata", kind: "bool", fallback: true },
    { key: "include_mhl", kind: "bool", fallback: true },
  ],
  editorial_export: integration("editorial_export"),
  mam_publish: integration("mam_publish"),
  broadcast_dispatch: integration("broadcast_dispatch"),
  lto_archive: integration("lto_archive"),
  aspera_transfer: integration("aspera_transfer"),
  masv_transfer: integration("masv_transfer"),
};

export type Settings = Record<string, unknown>;

// A new step's settings: what its form shows before anything is chosen (the switches and
// choices as the step reads them when missing, the standard QC profile), written out, so that
// the step runs as its form reads. What only the user can name (a clip, a folder, a channel)
// is left for them; encoder settings left out are the program's defaults.
export function defaultSettings(kind: StepType): Settings {
  const out: Settings = {};
  for (const field of STEP_FORMS[kind]) {
    if (field.kind === "bool" && field.fallback !== undefined) out[field.key] = field.fallback;
    else if (field.kind === "choice" && field.fallbackChoice !== undefined) out[field.key] = field.fallbackChoice;
    else if (field.initial !== undefined) out[field.key] = field.initial;
  }
  return out;
}

// The stored settings as an object, or null when the text is not one (the form then stays
// away and the JSON view shows what is there).
export function settingsObject(text: string): Settings | null {
  if (text.trim() === "") return {};
  try {
    const v: unknown = JSON.parse(text);
    return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Settings) : null;
  } catch {
    return null;
  }
}

// A member as its field shows it.
export function fieldText(settings: Settings, field: StepField): string {
  const v = settings[field.key];
  if (field.kind === "lines" || field.kind === "words") {
    const list = Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
    return list.join(field.kind === "lines" ? "\n" : ", ");
  }
  return typeof v === "string" ? v : "";
}

export function fieldFlag(settings: Settings, field: StepField): boolean {
  const v = settings[field.key];
  return typeof v === "boolean" ? v : (field.fallback ?? false);
}

// The settings with one field's entry in place: an emptied text or list leaves the member out,
// so the step reads its own default.
export function withFieldText(settings: Settings, field: StepField, text: string): Settings {
  const out = { ...settings };
  if (field.kind === "lines" || field.kind === "words") {
    const parts = text
      .split(field.kind === "lines" ? /\r?\n/ : ",")
      .map((s) => s.trim())
      .filter((s) => s !== "");
    if (parts.length === 0) delete out[field.key];
    else out[field.key] = parts;
    return out;
  }
  const kept = field.kind === "longtext" ? text : text.trim();
  if (kept === "") delete out[field.key];
  else out[field.key] = kept;
  return out;
}

// The list with more paths at its end, each once.
export function withAddedLines(settings: Settings, field: StepField, paths: readonly string[]): Settings {
  const have = fieldText(settings, field).split("\n").filter((l) => l !== "");
  for (const p of paths) if (p !== "" && !have.includes(p)) have.push(p);
  return withFieldText(settings, field, have.join("\n"));
}

export function withFieldFlag(settings: Settings, field: StepField, on: boolean): Settings {
  return { ...settings, [field.key]: on };
}

// The members a chosen clip fills: the processing jobs read the source file and the catalogue
// facts that name their output; a QC job reads the card, the clip and the file.
export interface ClipRef {
  cardId: string;
  clipId: string;
  filePath: string;
  timecode?: string | null;
  fps?: number | null;
  resolution?: [number, number] | null;
}

const CLIP_KEYS: Record<ClipMembers, { card: string; clip: string; file: string }> = {
  processing: { card: "source_card_id", clip: "source_clip_id", file: "source_file" },
  qc: { card: "card_id", clip: "clip_id", file: "file_path" },
};

export function clipOf(settings: Settings, members: ClipMembers): { cardId: string; clipId: string; filePath: string } {
  const k = CLIP_KEYS[members];
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return { cardId: text(settings[k.card]), clipId: text(settings[k.clip]), filePath: text(settings[k.file]) };
}

export function withClip(settings: Settings, members: ClipMembers, clip: ClipRef | null): Settings {
  const k = CLIP_KEYS[members];
  const out = { ...settings };
  const extra = ["source_timecode_start", "source_frame_rate", "source_resolution"];
  for (const key of [k.card, k.clip, k.file, ...(members === "processing" ? extra : [])]) delete out[key];
  if (!clip) return out;
  out[k.card] = clip.cardId;
  out[k.clip] = clip.clipId;
  out[k.file] = clip.filePath;
  if (members === "processing") {
    if (clip.timecode) out.source_timecode_start = clip.timecode;
    if (typeof clip.fps === "number") out.source_frame_rate = clip.fps;
    if (clip.resolution) out.source_resolution = clip.resolution;
  }
  return out;
}

// Key order does not matter when a profile's settings are compared with the step's.
export function sameValue(a: unknown, b: unknown): boolean {
  return canonical(a) === canonical(b);
}

function canonical(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonical).join(",")}]`;
  if (typeof v === "object" && v !== null) {
    const o = v as Record<string, unknown>;
    return `{${Object.keys(o)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(o[k])}`)
      .join(",")}}`;
  }
  return JSON.stringify(v) ?? "null";
}

// The settings as stored: compact, members in their order.
export function settingsText(settings: Settings): string {
  return JSON.stringify(settings);
}
