// What a finished job's result says that its status alone does not: an offload completed
// without read-back or without an ASC MHL hash list somewhere, a hash-list verification
// that found mismatched or missing files.
import type { Job } from "../../bridge/commands";
import { t } from "../../i18n/i18n";
import { passedOverNote } from "../../views/outcome";

export interface JobNote {
  kind: "warning" | "error";
  text: string;
}

function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

function parsed(text: string | null): Record<string, unknown> | undefined {
  if (!text) return undefined;
  try {
    const v: unknown = JSON.parse(text);
    return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}

export function jobNotes(job: Pick<Job, "job_type" | "status" | "result_json">): JobNote[] {
  if (job.status !== "completed") return [];
  const r = parsed(job.result_json);
  if (!r) return [];
  const notes: JobNote[] = [];
  if (job.job_type === "backup") {
    if (r.verified === false) notes.push({ kind: "warning", text: t("jobs.note.notVerified") });
    for (const d of Array.isArray(r.destinations) ? r.destinations : []) {
      const dest = d as { dest_dir?: unknown; ok?: unknown; error?: unknown } & Record<string, unknown>;
      const passed = passedOverNote(dest);
      if (passed) notes.push({ kind: "warning", text: t("jobs.note.passedOver", { dest: String(dest.dest_dir ?? ""), ...passed }) });
      if (dest.ok === true && typeof dest.error === "string" && dest.error !== "")
        notes.push({ kind: "warning", text: t("jobs.note.noMhl", { dest: String(dest.dest_dir ?? ""), error: dest.error }) });
    }
  } else if (job.job_type === "mhl_verify" && r.passed === false) {
    notes.push({
      kind: "error",
      text: t("jobs.note.mhlFailed", {
        mismatches: count(r.mismatches),
        missing: count(r.missing),
        errors: Array.isArray(r.errors) ? r.errors.length : 0,
        total: count(r.total_files),
      }),
    });
  }
  return notes;
}
