// What a QC check found, read from the detection lines it keeps as its details: the black
// or silent stretches with their times, or the stream lengths A/V sync compared. The raw
// text stays for the toggle beside the finding.
import type { QcCheckResult } from "../../bridge/commands";
import { t } from "../../i18n/i18n";
import { clockText, decimalText } from "../../views/format";

export interface Segment {
  start: number;
  end: number;
  length: number;
}

export type Finding =
  | { kind: "segments"; segments: Segment[]; more: number }
  | { kind: "streams"; video: number; audio: number }
  | { kind: "none" };

// At most this many stretches are listed; the rest are counted.
export const MAX_SEGMENTS = 50;
// Details longer than this are not read for a finding (they stay behind the toggle).
const MAX_DETAILS = 256 * 1024;

const NUMBER = String.raw`(-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)`;
const BLACK = new RegExp(String.raw`black_start:\s*${NUMBER}\s+black_end:\s*${NUMBER}\s+black_duration:\s*${NUMBER}`);
const SILENCE = new RegExp(String.raw`silence_end:\s*${NUMBER}\s*\|\s*silence_duration:\s*${NUMBER}`);
const STREAMS = new RegExp(String.raw`^Video: ${NUMBER}s, Audio: ${NUMBER}s$`);

function segment(start: number, end: number, length: number): Segment | undefined {
  if (![start, end, length].every(Number.isFinite) || length < 0) return undefined;
  return { start: Math.max(0, start), end: Math.max(0, end), length };
}

export function findingOf(check: Pick<QcCheckResult, "check_id" | "details">): Finding {
  const details = check.details;
  if (!details || details.length > MAX_DETAILS) return { kind: "none" };
  if (check.check_id === "av_sync") {
    const m = STREAMS.exec(details.trim());
    return m ? { kind: "streams", video: Number(m[1]), audio: Number(m[2]) } : { kind: "none" };
  }
  if (check.check_id !== "black_frame" && check.check_id !== "silence") return { kind: "none" };
  const segments: Segment[] = [];
  let more = 0;
  for (const line of details.split("\n")) {
    let s: Segment | undefined;
    if (check.check_id === "black_frame") {
      const m = BLACK.exec(line);
      if (m) s = segment(Number(m[1]), Number(m[2]), Number(m[3]));
    } else {
      const m = SILENCE.exec(line);
      // The filter names the end and the length; the start is the one before the other.
      if (m) s = segment(Number(m[1]) - Number(m[2]), Number(m[1]), Number(m[2]));
    }
    if (!s) continue;
    if (segments.length < MAX_SEGMENTS) segments.push(s);
    else more++;
  }
  return segments.length > 0 ? { kind: "segments", segments, more } : { kind: "none" };
}

// "0:00:00.5 – 0:00:00.9 (0.4 s)".
export function segmentText(s: Segment): string {
  return t("qc.finding.segment", { start: clockText(s.start, 1), end: clockText(s.end, 1), length: decimalText(s.length.toFixed(1)) });
}

export function streamsText(video: number, audio: number): string {
  return t("qc.finding.streams", { video: clockText(video, 3), audio: clockText(audio, 3) });
}
