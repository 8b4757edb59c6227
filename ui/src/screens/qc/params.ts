// The parameters each QC check reads, as the profile form shows them: a labelled field of the
// JSON type the check reads, with its unit and, as placeholder, what the check uses when the
// field is left empty.
import type { QcCheckId } from "./controller";
import { typedNumberText } from "../../views/format";

export type ParamType = "integer" | "number" | "text" | "flag";
export type ParamUnit = "px" | "fps" | "ms" | "frames" | "luma" | "db" | "seconds" | "share";

export interface ParamField {
  key: string;
  type: ParamType;
  unit?: ParamUnit;
  // What the check uses when the member is missing; undefined: that comparison is not made.
  fallback?: string;
}

export const QC_PARAMS: Record<QcCheckId, readonly ParamField[]> = {
  integrity: [{ key: "corrupt_data_fails", type: "flag" }],
  resolution: [
    { key: "expected_width", type: "integer", unit: "px" },
    { key: "expected_height", type: "integer", unit: "px" },
    { key: "expected_fps", type: "number", unit: "fps" },
  ],
  color: [
    { key: "expected_color_space", type: "text" },
    { key: "expected_transfer", type: "text" },
  ],
  av_sync: [{ key: "max_drift_ms", type: "number", unit: "ms", fallback: "40" }],
  timecode: [],
  black_frame: [
    { key: "black_threshold_frames", type: "integer", unit: "frames", fallback: "3" },
    { key: "black_pix_threshold", type: "number", unit: "luma", fallback: "0.01" },
    { key: "max_total_ratio", type: "number", unit: "share" },
    { key: "max_segment_secs", type: "number", unit: "seconds" },
  ],
  silence: [
    { key: "silence_noise_db", type: "number", unit: "db", fallback: "-60" },
    { key: "silence_duration", type: "number", unit: "seconds", fallback: "1" },
    { key: "max_total_ratio", type: "number", unit: "share" },
    { key: "max_segment_secs", type: "number", unit: "seconds" },
  ],
};

export type ParamProblem = "integer" | "number";

// A field's text as the JSON value the check reads; undefined leaves the member out.
export function paramValue(param: ParamField, text: string): { value: unknown } | { problem: ParamProblem } | undefined {
  const s = text.trim();
  if (param.type === "flag") return s === "true" ? { value: true } : undefined;
  if (s === "") return undefined;
  if (param.type === "text") return { value: s };
  // A decimal comma is read as a point, as many keyboards type it.
  const n = typedNumberText(s).replace(",", ".");
  if (param.type === "integer") {
    if (!/^[-+]?\d+$/.test(n) || !Number.isSafeInteger(Number(n))) return { problem: "integer" };
    return { value: Number(n) };
  }
  if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(n) || !Number.isFinite(Number(n))) return { problem: "number" };
  return { value: Number(n) };
}

// A stored member as its field shows it, or "" when the check would not read it.
export function paramText(param: ParamField, params: unknown): string {
  if (typeof params !== "object" || params === null || Array.isArray(params)) return "";
  const v = (params as Record<string, unknown>)[param.key];
  if (param.type === "flag") return v === true ? "true" : "";
  if (param.type === "text") return typeof v === "string" ? v : "";
  if (typeof v !== "number") return "";
  if (param.type === "integer" && !Number.isInteger(v)) return "";
  return String(v);
}
