// View logic of the card, offload and job screens: how native records turn into the texts
// and states the page shows. Kept free of the DOM so it can be tested on its own.
import type {
  Card,
  CardFormat,
  CardStatus,
  ClipInfo,
  DestinationCheck,
  Job,
  OffloadProgress,
  PreflightResult,
  Subclip,
  Timecode,
} from "../bridge/commands";
import { language, t, type Language, type MessageKey } from "../i18n/i18n";
import { en } from "../i18n/messages/en";

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"] as const;

function finite(n: unknown): number {
  return typeof n === "number" && Number.isFinite(n) ? n : 0;
}

// The languages that write a decimal comma (5,8 MB); the others write a point.
const DECIMAL_COMMA: ReadonlySet<Language> = new Set<Language>(["de", "nb"]);

// A number's text as written in the chosen language: its decimal sign.
export function decimalText(text: string, lang: Language = language()): string {
  return DECIMAL_COMMA.has(lang) ? text.replace(".", ",") : text;
}

// A number with at most `digits` decimals, as the chosen language writes it: 0,01 in German.
export function numberText(n: number, digits = 3): string {
  if (!Number.isFinite(n)) return String(n);
  return decimalText(String(Math.round(n * 10 ** digits) / 10 ** digits));
}

// Decimal units, as drives are labelled: 1.5 GB, 250 MB, 999 B (1,5 GB in German).
export function formatBytes(bytes: number): string {
  let value = Math.max(0, finite(bytes));
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  // 999.96 MB would round to "1000.0 MB": show it in the next unit instead.
  let text = value < 100 ? value.toFixed(1) : value.toFixed(0);
  if (Number(text) >= 1000 && unit < UNITS.length - 1) {
    unit++;
    text = (value / 1000).toFixed(1);
  }
  return `${decimalText(text)} ${UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return t("offload.progress.speedValue", { value: formatBytes(bytesPerSecond) });
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

// A duration or a position in media as h:mm:ss, whole seconds cut off, or with `digits`
// decimals of a second ("0:00:04", "1:02:03.5"). Nothing known reads as 0:00:00.
export function clockText(seconds: number, digits = 0): string {
  const places = Math.min(3, Math.max(0, Math.floor(digits)));
  const scale = 10 ** places;
  // Held below a century, so a wild value cannot make a text of many digits.
  const total = Math.min(Math.max(0, finite(seconds)), 100 * 366 * 86400);
  const scaled = places === 0 ? Math.floor(total) : Math.round(total * scale);
  const whole = Math.floor(scaled / scale);
  const text = `${Math.floor(whole / 3600)}:${two(Math.floor((whole % 3600) / 60))}:${two(whole % 60)}`;
  return places === 0 ? text : `${text}.${String(scaled % scale).padStart(places, "0")}`;
}

// Time left as h:mm:ss; an unknown time (first report, no speed yet) says so.
export function formatEta(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0)
    return t("offload.progress.etaUnknown");
  return clockText(Math.round(seconds));
}

const STAMP = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:[.,](\d+))?\s*(Z|[+-]\d{2}(?::?\d{2})?)?$/i;

// How each language writes a date: the year, month and day in its order with its marks.
const DATE_FORMS: Record<Language, (y: string, m: string, d: string) => string> = {
  en: (y, m, d) => `${y}-${m}-${d}`,
  nb: (y, m, d) => `${d}.${m}.${y}`,
  de: (y, m, d) => `${d}.${m}.${y}`,
  ja: (y, m, d) => `${y}/${m}/${d}`,
  zh: (y, m, d) => `${y}/${m}/${d}`,
};

// A calendar day as the chosen language writes it ("2026-12-27", "27.12.2026", "2026/12/27").
export function dateText(year: number, month: number, day: number, lang: Language = language()): string {
  return DATE_FORMS[lang](String(year).padStart(4, "0"), two(month), two(day));
}

// A day typed in the chosen language's date form, or as YYYY-MM-DD: its "YYYY-MM-DD" text;
// "" for an empty field, null for a text that names no day.
export function parseDateText(text: string, lang: Language = language()): string | null {
  const s = text.trim();
  if (s === "") return "";
  let m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(s);
  let ymd: [string, string, string] | null = m ? [m[1], m[2], m[3]] : null;
  if (!ymd && (lang === "de" || lang === "nb")) {
    m = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/.exec(s);
    if (m) ymd = [m[3], m[2], m[1]];
  }
  if (!ymd && (lang === "ja" || lang === "zh")) {
    m = /^(\d{4})\/(\d{1,2})\/(\d{1,2})$/.exec(s);
    if (m) ymd = [m[1], m[2], m[3]];
  }
  if (!ymd) return null;
  const [y, mo, d] = ymd.map(Number);
  const at = new Date(Date.UTC(y, mo - 1, d));
  if (at.getUTCFullYear() !== y || at.getUTCMonth() !== mo - 1 || at.getUTCDate() !== d) return null;
  return `${ymd[0]}-${two(mo)}-${two(d)}`;
}

// A stored time as the station's local date and time to the second ("2026-12-19 04:57:19",
// in German "19.12.2026 04:57:19").
// Stored times are RFC 3339 with any number of fractional digits, or SQLite's
// "YYYY-MM-DD HH:MM:SS", which is UTC. A text that is not such a time comes back as it was.
export function localTimeText(stamp: string | null | undefined): string {
  if (stamp === null || stamp === undefined) return "";
  const m = STAMP.exec(stamp.trim());
  if (!m) return stamp;
  const [, y, mo, d, hh, mi, ss, , zone] = m;
  let offsetMinutes = 0;
  if (zone && zone.toUpperCase() !== "Z") {
    const digits = zone.slice(1).replace(":", "");
    offsetMinutes = (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2) || "0")) * (zone[0] === "-" ? -1 : 1);
  }
  const utc = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(hh), Number(mi), Number(ss)) - offsetMinutes * 60000;
  const at = new Date(utc);
  if (Number.isNaN(at.getTime())) return stamp;
  return `${dateText(at.getFullYear(), at.getMonth() + 1, at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

// Percent shown rounded down, so a copy that is not finished never reads 100 %.
export function clampPct(pct: number): number {
  return Math.min(100, Math.max(0, finite(pct)));
}

export function formatPct(pct: number): string {
  return `${Math.floor(clampPct(pct))} %`;
}

export interface ProgressView {
  pct: number;
  pctText: string;
  copiedText: string;
  verifiedText: string;
  filesText: string;
  currentFile: string;
  speedText: string;
  etaText: string;
}

export function progressView(p: OffloadProgress): ProgressView {
  return {
    pct: clampPct(p.pct),
    pctText: formatPct(p.pct),
    copiedText: t("offload.progress.ofTotal", { done: formatBytes(p.bytes_copied), total: formatBytes(p.copy_total) }),
    verifiedText: t("offload.progress.ofTotal", {
      done: formatBytes(p.bytes_verified),
      total: formatBytes(p.verify_total),
    }),
    filesText: t("offload.progress.files", { done: finite(p.files_done), total: finite(p.files_total) }),
    currentFile: p.current_file ?? "",
    speedText: formatSpeed(p.speed_bps),
    // Every file done: nothing is left to wait for, whatever the last speed was.
    etaText: finite(p.files_total) > 0 && finite(p.files_done) >= finite(p.files_total) ? clockText(0) : formatEta(p.eta_secs),
  };
}

// ---- cards and clips ----

export function timecodeText(tc: Timecode | null | undefined): string {
  if (!tc) return "";
  // ";" before the frames: counted drop frame.
  return `${two(tc.hours)}:${two(tc.minutes)}:${two(tc.seconds)}${tc.drop_frame ? ";" : ":"}${two(tc.frames)}`;
}

// A clip's length as h:mm:ss at its rate; without a rate, its frame count.
export function durationText(frames: number, fps: number | null | undefined): string {
  const rate = finite(fps);
  const total = Math.max(0, Math.floor(finite(frames)));
  // No frames and no rate is a length the catalogue does not know (sound recorded apart).
  if (rate <= 0) return total === 0 ? "" : t("clips.frames", { count: total });
  return clockText(total / rate);
}

// A frame count as hh:mm:ss:ff at the clip's nominal rate (23.976 counts in 24s): the
// frame-exact length beside durationText, for its tooltip.
export function durationFramesText(frames: number, fps: number | null | undefined): string {
  const rate = Math.round(finite(fps));
  const total = Math.max(0, Math.floor(finite(frames)));
  if (rate <= 0) return total === 0 ? "" : t("clips.frames", { count: total });
  const seconds = Math.floor(total / rate);
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}:${two(total % rate)}`;
}

// Frames a second as a whole number, as the writers count: 25 without a rate.
export function wholeRate(rate: number | null): number {
  return rate !== null && rate > 0 ? Math.max(1, Math.round(rate)) : 25;
}

// Numbers skipped each minute but every tenth when counting drop frame: 2 at 29.97, 4 at 59.94.
const droppedPerMinute = (rate: number, drop: boolean) => (drop ? Math.floor(rate / 15) : 0);

// A frame count at a whole rate as "HH:MM:SS:FF", or "HH:MM:SS;FF" counted drop frame.
export function framesToTimecode(frames: number, rate: number, drop = false): string {
  const skip = droppedPerMinute(rate, drop);
  let n = frames;
  if (skip > 0) {
    const perTen = rate * 600 - skip * 9;
    const perMinute = rate * 60 - skip;
    const rest = frames % perTen;
    n += skip * 9 * Math.floor(frames / perTen) + (rest > skip ? skip * Math.floor((rest - skip) / perMinute) : 0);
  }
  const seconds = Math.floor(n / rate);
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}${drop ? ";" : ":"}${two(n % rate)}`;
}

// The frame a timecode names at a whole rate.
export function timecodeFrames(tc: Timecode, rate: number, drop: boolean): number {
  const minutes = tc.hours * 60 + tc.minutes;
  return (minutes * 60 + tc.seconds) * rate + tc.frames - droppedPerMinute(rate, drop) * (minutes - Math.floor(minutes / 10));
}

// How a clip counts its frames: its rate, the whole rate, drop frame or not, and the frame
// its first timecode names (null without timecode).
export interface ClipClock {
  rate: number | null;
  whole: number;
  drop: boolean;
  start: number | null;
}

export function clipClock(clip: Pick<ClipInfo, "fps" | "timecode_in">): ClipClock {
  const tc = clip.timecode_in;
  const rate = clip.fps && clip.fps > 0 ? clip.fps : tc?.fps && tc.fps > 0 ? tc.fps : null;
  const whole = wholeRate(rate);
  // Drop frame only exists at 29.97 and 59.94.
  const drop = !!tc?.drop_frame && (whole === 30 || whole === 60) && rate !== null && !Number.isInteger(rate);
  return { rate, whole, drop, start: tc ? timecodeFrames(tc, whole, drop) : null };
}

// The timecode of the clip's frame `frame` (0 is its first), or its frame number in words for
// a clip without timecode.
export function clipFrameText(clip: Pick<ClipInfo, "fps" | "timecode_in">, frame: number): string {
  const c = clipClock(clip);
  return c.start === null ? t("player.frame", { frame }) : framesToTimecode(c.start + frame, c.whole, c.drop);
}

// A subclip's range in its clip's timecode, and its length.
export function subclipRangeText(clip: Pick<ClipInfo, "fps" | "timecode_in">, s: Pick<Subclip, "mark_in" | "mark_out">): string {
  return t("catalogue.subclipRangeText", {
    in: clipFrameText(clip, s.mark_in),
    out: clipFrameText(clip, s.mark_out),
    length: durationFramesText(s.mark_out - s.mark_in, clip.fps ?? clip.timecode_in?.fps),
  });
}

export function resolutionText(res: [number, number] | null | undefined): string {
  return res ? `${res[0]}×${res[1]}` : "";
}

export function fpsText(fps: number | null | undefined): string {
  if (fps === null || fps === undefined || !Number.isFinite(fps)) return "";
  return numberText(fps);
}

export function colourText(clip: ClipInfo): string {
  const c = clip.color_info;
  if (!c) return "";
  return [c.color_space, c.transfer_function].filter(Boolean).join(" / ");
}

const FORMAT_KEYS: Record<string, MessageKey> = {
  SonyXdcamFam: "card.format.SonyXdcamFam",
  SonyXdcamSam: "card.format.SonyXdcamSam",
  PanasonicP2: "card.format.PanasonicP2",
  CanonXf: "card.format.CanonXf",
  Arri: "card.format.Arri",
  Red: "card.format.Red",
  Blackmagic: "card.format.Blackmagic",
  Generic: "card.format.Generic",
  Unknown: "card.format.Unknown",
};

export function cardFormatText(format: CardFormat): string {
  if (typeof format === "object" && format !== null && "Plugin" in format)
    return t("card.format.Plugin", { name: format.Plugin });
  const key = typeof format === "string" ? FORMAT_KEYS[format] : undefined;
  return key ? t(key) : t("card.format.Unknown");
}

// A format as a session stored it: the English display name the card's format had then, shown
// in the user's words; one this front end does not know as stored.
export function storedFormatText(text: string): string {
  for (const key of Object.values(FORMAT_KEYS)) if (en[key] === text) return t(key);
  const plugin = /^Plugin \((.*)\)$/.exec(text);
  return plugin ? t("card.format.Plugin", { name: plugin[1] }) : text;
}

const STATUS_KEYS: Record<string, MessageKey> = {
  Detected: "card.status.Detected",
  Identified: "card.status.Identified",
  Loading: "card.status.Loading",
  Ready: "card.status.Ready",
  Verified: "card.status.Verified",
  SafeToEject: "card.status.SafeToEject",
  Ejecting: "card.status.Ejecting",
};

export interface StatusView {
  kind: string;
  text: string;
  // The message of an Error status, shown as it came.
  error?: string;
}

export function cardStatusView(status: CardStatus): StatusView {
  if (typeof status === "object" && status !== null && "Error" in status)
    return { kind: "Error", text: t("card.status.Error"), error: String(status.Error) };
  const key = typeof status === "string" ? STATUS_KEYS[status] : undefined;
  return key ? { kind: String(status), text: t(key) } : { kind: "Error", text: t("card.status.Error"), error: String(status) };
}

// The card list keyed by id, updated by the watcher's events.
export function upsertCard(cards: readonly Card[], card: Card): Card[] {
  const i = cards.findIndex((c) => c.id === card.id);
  if (i < 0) return [...cards, card];
  const next = cards.slice();
  next[i] = card;
  return next;
}

export function removeCardsAt(cards: readonly Card[], mountPoint: string): Card[] {
  return cards.filter((c) => c.drive.mount_point !== mountPoint);
}

// ---- preflight ----

export type CheckState = "ok" | "warning" | "error";

export interface DestinationRow {
  dest: string;
  state: CheckState;
  error: string | null;
  warning: string | null;
  spaceText: string;
  volumeText: string;
}

export interface PreflightView {
  sourceText: string;
  rows: DestinationRow[];
  errors: string[];
  warnings: string[];
  canStart: boolean;
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

function destinationRow(dest: string, check: DestinationCheck | undefined): DestinationRow {
  if (!check)
    return { dest, state: "error", error: t("preflight.notChecked"), warning: null, spaceText: "", volumeText: "" };
  const state: CheckState = check.error ? "error" : check.warning ? "warning" : "ok";
  return {
    dest,
    state,
    error: check.error,
    warning: check.warning,
    spaceText: t("preflight.space", { free: formatBytes(check.free_bytes), required: formatBytes(check.required_bytes) }),
    volumeText: check.volume ? [check.volume, check.filesystem].filter(Boolean).join(" · ") : t("preflight.noVolume"),
  };
}

// Rows follow the destinations the user has now; Start needs `ok` for exactly that list, so a
// destination added or removed after the check has to be checked again.
export function preflightView(result: PreflightResult, destinations: readonly string[]): PreflightView {
  const checked = result.destinations.map((d) => d.dest_dir);
  const rows = destinations.map((dest, i) =>
    destinationRow(dest, checked[i] === dest ? result.destinations[i] : result.destinations.find((d) => d.dest_dir === dest)),
  );
  return {
    sourceText: t("preflight.source", {
      files: finite(result.file_count),
      size: formatBytes(result.total_source_bytes),
      required: formatBytes(result.required_bytes),
    }),
    rows,
    errors: result.errors ?? [],
    warnings: result.warnings ?? [],
    canStart: result.ok === true && sameList(checked, destinations) && rows.every((r) => r.state !== "error"),
  };
}

// ---- jobs ----

export interface OffloadOutcome {
  done: boolean;
  folder: string;
  failedFiles: number;
}

// A finished backup counts as done only when every destination copied and verified.
export function offloadOutcome(resultJson: string | null | undefined): OffloadOutcome {
  let r: unknown;
  try {
    r = resultJson ? JSON.parse(resultJson) : null;
  } catch {
    r = null;
  }
  if (typeof r !== "object" || r === null) return { done: false, folder: "", failedFiles: 0 };
  const o = r as { all_ok?: unknown; verified?: unknown; folder?: unknown; failed_file_count?: unknown };
  return {
    done: o.all_ok === true && o.verified !== false,
    folder: typeof o.folder === "string" ? o.folder : "",
    failedFiles: finite(o.failed_file_count),
  };
}

const JOB_STATUS_KEYS: Record<string, MessageKey> = {
  queued: "jobs.status.queued",
  running: "jobs.status.running",
  paused: "jobs.status.paused",
  completed: "jobs.status.completed",
  failed: "jobs.status.failed",
  cancelled: "jobs.status.cancelled",
};

export function jobStatusText(status: string): string {
  const key = JOB_STATUS_KEYS[status];
  return key ? t(key) : status;
}

// A job's type in the user's words (the workflow step of the same work names it); an unknown
// type is shown as stored.
const JOB_TYPE_KEYS: Record<string, MessageKey> = {
  backup: "workflows.kind.backup",
  proxy: "workflows.kind.proxy",
  transcode: "workflows.kind.transcode",
  rewrap: "workflows.kind.rewrap",
  audio_extract: "workflows.kind.audio_extract",
  qc: "workflows.kind.qc_check",
  mhl_verify: "workflows.kind.mhl_verify",
  watermark: "workflows.kind.watermark",
  editorial_export: "workflows.kind.editorial_export",
  mam_publish: "workflows.kind.mam_publish",
  broadcast_dispatch: "workflows.kind.broadcast_dispatch",
  lto_archive: "workflows.kind.lto_archive",
  aspera_transfer: "workflows.kind.aspera_transfer",
  masv_transfer: "workflows.kind.masv_transfer",
};

export function jobTypeText(type: string): string {
  const key = JOB_TYPE_KEYS[type];
  return key ? t(key) : type;
}

export type JobAction = "pause" | "resume" | "cancel" | "priority";

// What the queue accepts for a job in each state.
export function jobActions(job: Pick<Job, "status">): JobAction[] {
  switch (job.status) {
    case "queued":
      return ["pause", "cancel", "priority"];
    case "paused":
      return ["resume", "cancel", "priority"];
    case "running":
      return ["cancel"];
    default:
      return [];
  }
}

export function isFinished(status: string): boolean {
  return status === "completed" || status === "failed" || status === "cancelled";
}
