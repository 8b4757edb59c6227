// What the reports screen sends and shows, apart from the page itself.
import type { ClipInfo, IngestClip, Report, SessionFilter } from "../../bridge/commands";
import { formatBytes } from "../../views/format";

export interface FilterControls {
  search: string;
  status: string; // "" for all
  from: string; // YYYY-MM-DD or ""
  to: string;
}

// The statuses the filter offers besides "all"; offloads also record "cancelled".
export const SESSION_STATUSES = ["in_progress", "completed", "failed", "cancelled"] as const;

// The last instant of a day, so that a "to" date keeps the sessions of that day.
export const END_OF_DAY = "T23:59:59.999999999+00:00";

// Only the controls that are set; an empty object when none is.
export function filterFromControls(c: FilterControls): SessionFilter {
  const f: SessionFilter = {};
  if (c.search !== "") f.search_query = c.search;
  if (c.status !== "") f.status = c.status;
  if (c.from !== "") f.date_from = c.from;
  if (c.to !== "") f.date_to = c.to + END_OF_DAY;
  return f;
}

export function anyControlSet(c: FilterControls): boolean {
  return c.search !== "" || c.status !== "" || c.from !== "" || c.to !== "";
}

export function datePart(stamp: string): string {
  const i = stamp.indexOf("T");
  return i < 0 ? stamp : stamp.slice(0, i);
}

// In the units drives are labelled in, as every other size on the screens.
export function sizeText(bytes: number): string {
  return formatBytes(bytes);
}

// "<Downloads>/holvex-<session>-<date>.pdf|html".
export function exportPath(downloads: string, r: Report): string {
  const dir = downloads.endsWith("/") ? downloads.slice(0, -1) : downloads;
  const ext = r.format === "pdf" ? "pdf" : "html";
  return `${dir}/holvex-${r.session_id}-${datePart(r.generated_at)}.${ext}`;
}

export function baseName(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

export interface FileLength {
  frames: number;
  fps: number | null;
}

// A session file's length: as recorded, else that of the catalogued clip whose file it is (a
// backup recorded before its card's clips were read); none for a file that is no clip.
export function fileLength(
  file: Pick<IngestClip, "file_path" | "duration_frames" | "fps">,
  catalogue: readonly Pick<ClipInfo, "file_path" | "duration_frames" | "fps">[],
): FileLength | null {
  if (file.duration_frames > 0) return { frames: file.duration_frames, fps: file.fps };
  const clip = catalogue.find((c) => c.file_path === file.file_path && c.duration_frames > 0);
  return clip ? { frames: clip.duration_frames, fps: clip.fps } : null;
}

export interface SessionCounts {
  clips: number;
  files: number;
  bytes: number;
}

// A session lists every file it copied; the clips among them are the files the card's reader
// took for a clip (any other file keeps its own path as its clip id).
export function sessionCounts(files: readonly Pick<IngestClip, "clip_id" | "clip_name" | "file_size_bytes">[]): SessionCounts {
  let clips = 0;
  let bytes = 0;
  for (const f of files) {
    if (f.clip_id !== f.clip_name) clips++;
    bytes += f.file_size_bytes;
  }
  return { clips, files: files.length, bytes };
}

// A chosen file's path inside a folder ("XDROOT/Clip/C0001.MXF"), or null when it lies elsewhere.
export function relativeTo(folder: string, file: string): string | null {
  const root = folder.endsWith("/") ? folder : `${folder}/`;
  if (!file.startsWith(root) || file.length === root.length) return null;
  const rest = file.slice(root.length);
  return rest.split("/").some((part) => part === ".." || part === "") ? null : rest;
}
