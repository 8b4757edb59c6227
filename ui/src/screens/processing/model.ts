// The processing screen's choices turned into job configurations and payloads, and the
// dailies proxies an offload asks for once it has finished.
import type { Card, ClipInfo, OutputProfile, Timecode } from "../../bridge/commands";

export type ProcessingKind = "proxy" | "transcode";
export type GpuChoice = "Auto" | "SoftwareOnly" | "Nvenc" | "Qsv" | "Vaapi" | "VideoToolbox";
export const GPU_CHOICES: readonly GpuChoice[] = ["Auto", "SoftwareOnly", "Nvenc", "Qsv", "Vaapi", "VideoToolbox"];

// The proxy configuration the front end asks for by default, dailies included.
export const DEFAULT_PROXY_CONFIG = {
  codec: "h264",
  width: 1920,
  height: -2,
  crf: 23,
  audio_codec: "aac",
  audio_bitrate: "128k",
  container: "mp4",
} as const;

export const DEFAULT_PROFILE = "default";

// ffmpeg's height for "as the width and the picture's aspect ratio give it" (an even number).
const KEEP_ASPECT = -2;
const keepsAspect = (v: unknown) => v === -1 || v === -2 || v === "-1" || v === "-2";

export interface ProcessingForm {
  kind: ProcessingKind;
  profileId: string; // DEFAULT_PROFILE or an output profile's id
  codec: string;
  width: string;
  height: string;
  crf: string;
  container: string;
  gpu: GpuChoice;
  text: string; // empty: no text overlay
  logoPath: string; // empty: no logo
  timecode: boolean;
  destination: string;
}

// A transcode copies the camera's audio, which is often PCM: an MP4 cannot carry it.
export function defaultContainer(kind: ProcessingKind): string {
  return kind === "proxy" ? DEFAULT_PROXY_CONFIG.container : "mov";
}

export function defaultForm(kind: ProcessingKind = "proxy"): ProcessingForm {
  return {
    kind,
    profileId: DEFAULT_PROFILE,
    codec: kind === "proxy" ? DEFAULT_PROXY_CONFIG.codec : "prores_ks",
    width: kind === "proxy" ? String(DEFAULT_PROXY_CONFIG.width) : "",
    // Empty: the height follows the width, keeping the picture's aspect ratio.
    height: "",
    crf: kind === "proxy" ? String(DEFAULT_PROXY_CONFIG.crf) : "",
    container: defaultContainer(kind),
    gpu: "Auto",
    text: "",
    logoPath: "",
    timecode: false,
    destination: "",
  };
}

// The form's fields filled from a stored output profile's configuration.
export function applyProfile(form: ProcessingForm, profile: OutputProfile | undefined): ProcessingForm {
  if (!profile) return { ...defaultForm(form.kind), text: form.text, logoPath: form.logoPath, timecode: form.timecode,
    destination: form.destination, gpu: form.gpu };
  let config: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(profile.config_json);
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) config = parsed as Record<string, unknown>;
  } catch {
    config = {};
  }
  const text = (v: unknown, fallback: string) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : fallback);
  return {
    ...form,
    profileId: profile.id,
    codec: text(config.codec, form.codec),
    width: text(config.width, ""),
    height: keepsAspect(config.height) ? "" : text(config.height, ""),
    crf: text(config.crf, ""),
    container: text(config.container, form.container),
  };
}

export type FormProblem = "codec" | "container" | "destination" | "number";

function integer(text: string): number | undefined | null {
  const s = text.trim();
  if (s === "") return undefined;
  if (!/^-?\d+$/.test(s)) return null;
  const n = Number(s);
  return n >= -2147483648 && n <= 2147483647 ? n : null;
}

function gpuOption(choice: GpuChoice): unknown {
  return choice === "Auto" || choice === "SoftwareOnly" ? choice : { ForceBackend: choice };
}

export function watermarkConfig(form: ProcessingForm): Record<string, unknown> | undefined {
  const w: Record<string, unknown> = {};
  if (form.text !== "")
    w.text = { text: form.text, position: "BottomRight", font_size: 28, font_color: "ffffff", opacity: 1,
      background_box: true, background_opacity: 0.5 };
  if (form.logoPath !== "") w.logo = { file_path: form.logoPath, position: "TopRight", scale_width: 200, opacity: 1 };
  if (form.timecode)
    w.timecode = { source: "SourceTimecode", position: "BottomLeft", font_size: 28, font_color: "ffffff",
      background_box: true, background_opacity: 0.5 };
  return Object.keys(w).length > 0 ? w : undefined;
}

// The job's configuration, or what is missing from the form.
export function jobConfig(form: ProcessingForm): { config: Record<string, unknown> } | { problem: FormProblem } {
  if (form.codec.trim() === "") return { problem: "codec" };
  if (form.container.trim() === "") return { problem: "container" };
  if (form.destination.trim() === "") return { problem: "destination" };
  const width = integer(form.width);
  const height = integer(form.height);
  const crf = integer(form.crf);
  if (width === null || height === null || crf === null) return { problem: "number" };
  const config: Record<string, unknown> = { codec: form.codec.trim() };
  if (width !== undefined) config.width = width;
  if (height !== undefined && !keepsAspect(height)) config.height = height;
  else if (width !== undefined) config.height = KEEP_ASPECT;
  if (crf !== undefined) config.crf = crf;
  if (form.kind === "proxy") {
    config.audio_codec = DEFAULT_PROXY_CONFIG.audio_codec;
    config.audio_bitrate = DEFAULT_PROXY_CONFIG.audio_bitrate;
  }
  config.container = form.container.trim();
  if (form.kind === "transcode") config.extra_args = ["-c:a", "copy"];
  const watermark = watermarkConfig(form);
  if (watermark) config.watermark = watermark;
  config.gpu_encode = gpuOption(form.gpu);
  return { config };
}

export function timecodeText(tc: Timecode | null): string | null {
  if (!tc) return null;
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(tc.hours)}:${p(tc.minutes)}:${p(tc.seconds)}:${p(tc.frames)}`;
}

// One job's payload: the clip's file and what the relink sidecar records of it.
export function clipPayload(card: Card, clip: ClipInfo, sourceFile: string, destDir: string,
  config: Record<string, unknown>): Record<string, unknown> {
  return {
    source_file: sourceFile,
    dest_dir: destDir,
    config,
    source_card_id: card.id,
    source_clip_id: clip.id,
    source_timecode_start: timecodeText(clip.timecode_in),
    source_frame_rate: clip.fps,
    source_resolution: clip.resolution,
    source_codec: clip.codec,
  };
}

function joinPath(folder: string, rel: string): string {
  return folder.endsWith("/") ? folder + rel : `${folder}/${rel}`;
}

// The clip's path inside the card, or undefined when it lies elsewhere.
export function pathUnderMount(mountPoint: string, file: string): string | undefined {
  const root = mountPoint.endsWith("/") ? mountPoint : mountPoint + "/";
  return file.startsWith(root) && file.length > root.length ? file.slice(root.length) : undefined;
}

interface OffloadDestination {
  dest_dir?: unknown;
  root?: unknown;
  ok?: unknown;
}

// The dailies proxies of a finished offload: one payload per clip under the card's mount
// point, read from the first destination that succeeded, written to its "Proxies" folder.
export function dailiesPayloads(card: Card, resultJson: string | null | undefined): Record<string, unknown>[] {
  let result: { folder?: unknown; destinations?: unknown } = {};
  try {
    const parsed: unknown = resultJson ? JSON.parse(resultJson) : null;
    if (typeof parsed === "object" && parsed !== null) result = parsed as typeof result;
  } catch {
    return [];
  }
  const dests = Array.isArray(result.destinations) ? (result.destinations as OffloadDestination[]) : [];
  const first = dests.find((d) => d.ok === true && typeof d.dest_dir === "string" && typeof d.root === "string");
  if (!first) return [];
  const folder = typeof result.folder === "string" && result.folder !== "" ? result.folder : card.drive.name;
  const destDir = joinPath(joinPath(first.dest_dir as string, "Proxies"), folder);
  const out: Record<string, unknown>[] = [];
  for (const clip of card.clips) {
    const rel = pathUnderMount(card.drive.mount_point, clip.file_path);
    if (rel === undefined) continue;
    out.push(clipPayload(card, clip, joinPath(first.root as string, rel), destDir, { ...DEFAULT_PROXY_CONFIG }));
  }
  return out;
}
