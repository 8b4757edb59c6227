// The export screen's choices turned into the payload of an "editorial_export" job, and the
// job's result read back for the page.
import type { ClipInfo, IntegrationCapability, Subclip, Timecode } from "../../bridge/commands";
import { clipClock, framesToTimecode, wholeRate } from "../../views/format";

export { framesToTimecode, wholeRate };

export const EXPORT_FORMATS = [
  { id: "edl", connectorKey: "editorial.edl" },
  { id: "ale", connectorKey: "editorial.ale" },
  { id: "fcpxml", connectorKey: "editorial.fcpxml" },
  { id: "premiere", connectorKey: "editorial.premiere_xml" },
  { id: "resolve", connectorKey: "editorial.resolve" },
  { id: "aaf", connectorKey: "editorial.aaf" },
  { id: "opatom", connectorKey: "editorial.opatom_mxf" },
] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number]["id"];

export interface ExportForm {
  format: ExportFormat;
  sequenceName: string;
  outputDir: string;
  // Op-Atom picture: the camera's stream copied, or transcoded.
  videoCopy: boolean;
}

export const defaultForm = (): ExportForm => ({ format: "edl", sequenceName: "", outputDir: "", videoCopy: true });

// One clip as the exports read it.
export interface EditorialAsset {
  card_id: string;
  clip_id: string;
  clip_name: string;
  source_path: string;
  reel_name: string | null;
  timecode_in: string | null;
  timecode_out: string | null;
  frame_rate: number | null;
  duration_frames: number | null;
  metadata: Record<string, string> | null;
  audio_channels?: number;
  // Whether the media has picture; left out when the catalogue cannot tell.
  has_video?: boolean;
  // Picked whole (an event of its own), or only the source of picked subclips.
  whole_clip?: boolean;
}

// A picked subclip as the exports read it: frames counted from its clip's first frame.
export interface EditorialSubclipRef {
  subclip_id: string;
  name: string;
  source_clip_id: string;
  source_card_id: string;
  mark_in: number;
  mark_out: number;
}

export interface ExportPayload {
  connector_key: string;
  card_id: string;
  output_dir: string;
  sequence_name?: string;
  video_copy?: boolean;
  assets: EditorialAsset[];
  subclips?: EditorialSubclipRef[];
}

const two = (n: number) => String(n).padStart(2, "0");

// ";" before the frames marks drop-frame counting.
export function timecodeText(tc: Timecode): string {
  return `${two(tc.hours)}:${two(tc.minutes)}:${two(tc.seconds)}${tc.drop_frame ? ";" : ":"}${two(tc.frames)}`;
}

const SOUND_FILE = /\.(wav|bwf|w64|rf64|aif|aiff|flac|mp3|m4a|aac|ogg|opus)$/i;

// Picture as the catalogue knows it: a sound file by its name has none; facts of a video
// stream (codec, size, rate) say it has; sound and no such facts say it has not.
function hasVideo(clip: ClipInfo): boolean | undefined {
  if (SOUND_FILE.test(clip.file_path)) return false;
  if (clip.codec !== null || clip.resolution !== null || (clip.fps !== null && clip.fps > 0)) return true;
  if (clip.audio_channels !== null && clip.audio_channels > 0) return false;
  return undefined;
}

export function clipAsset(cardId: string, clip: ClipInfo): EditorialAsset {
  const tc = clip.timecode_in;
  const { rate, whole, drop, start } = clipClock(clip);
  const ext = clip.extended_metadata ?? null;
  const asset: EditorialAsset = {
    card_id: cardId,
    clip_id: clip.id,
    clip_name: clip.name,
    source_path: clip.file_path,
    reel_name: ext?.reel ?? ext?.reel_name ?? null,
    timecode_in: tc ? timecodeText(tc) : null,
    timecode_out: start !== null && clip.duration_frames > 0 ? framesToTimecode(start + clip.duration_frames, whole, drop) : null,
    frame_rate: rate,
    duration_frames: clip.duration_frames > 0 ? clip.duration_frames : null,
    metadata: ext,
  };
  if (clip.audio_channels !== null && clip.audio_channels > 0) asset.audio_channels = clip.audio_channels;
  const picture = hasVideo(clip);
  if (picture !== undefined) asset.has_video = picture;
  return asset;
}

export type ExportProblem = "clips" | "folder" | "aaf";

// The job's payload, or what the form still lacks. Clips keep the card's order.
// The picked subclips' clips go into the package with them, as their source; a clip also
// picked itself is marked whole, so that it is an event beside them.
export function exportPayload(form: ExportForm, cardId: string, clips: ClipInfo[], picked: ReadonlySet<string>,
  unavailable: ReadonlySet<ExportFormat> = new Set(), subclips: readonly Subclip[] = [],
  pickedSubclips: ReadonlySet<string> = new Set()): { payload: ExportPayload } | { problem: ExportProblem } {
  const parts = subclips.filter((s) => pickedSubclips.has(s.id) && s.source_card_id === cardId
    && clips.some((c) => c.id === s.source_clip_id));
  const chosen = clips.filter((c) => picked.has(c.id) || parts.some((s) => s.source_clip_id === c.id));
  if (chosen.length === 0) return { problem: "clips" };
  if (form.format === "aaf" && unavailable.has("aaf")) return { problem: "aaf" };
  if (form.outputDir.trim() === "") return { problem: "folder" };
  const format = EXPORT_FORMATS.find((f) => f.id === form.format) ?? EXPORT_FORMATS[0];
  const payload: ExportPayload = {
    connector_key: format.connectorKey,
    card_id: cardId,
    output_dir: form.outputDir.trim(),
    assets: chosen.map((c) => ({ ...clipAsset(cardId, c), whole_clip: picked.has(c.id) })),
  };
  if (parts.length > 0)
    payload.subclips = parts.map((s) => ({ subclip_id: s.id, name: s.name, source_clip_id: s.source_clip_id,
      source_card_id: cardId, mark_in: s.mark_in, mark_out: s.mark_out }));
  if (form.sequenceName.trim() !== "") payload.sequence_name = form.sequenceName.trim();
  if (form.format === "opatom") payload.video_copy = form.videoCopy;
  return { payload };
}

// The formats this machine cannot export, with the reason, from the integration capabilities.
export function unavailableFormats(caps: readonly IntegrationCapability[]): Map<ExportFormat, string> {
  const out = new Map<ExportFormat, string>();
  for (const f of EXPORT_FORMATS) {
    const cap = caps.find((c) => c.id === f.connectorKey);
    if (cap?.available === false) out.set(f.id, cap.unavailable_reason ?? "");
  }
  return out;
}

// What the page shows of a finished export: the connector result's paths and messages.
export interface ExportOutcome {
  // False when the export ran but did not do all of it (a clip left without media).
  success: boolean;
  outputPath: string | null;
  manifestPath: string | null;
  diagnostics: string[];
}

export function readOutcome(resultJson: string | null): ExportOutcome | undefined {
  if (!resultJson) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(resultJson);
  } catch {
    return undefined;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return undefined;
  const r = parsed as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  return {
    success: r.success !== false,
    outputPath: text(r.output_path),
    manifestPath: text(r.manifest_path),
    diagnostics: Array.isArray(r.diagnostics) ? r.diagnostics.filter((d): d is string => typeof d === "string") : [],
  };
}
