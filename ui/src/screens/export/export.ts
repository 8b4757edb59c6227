// Editorial export: a card's clips picked into a package and exported as an edit list, a
// log, a timeline or Avid media by an "editorial_export" job; the job's progress, then the
// file it wrote, its manifest and its messages.
import { errorText } from "../../bridge/bridge";
import { getAllJobs, submitJob } from "../../bridge/commands";
import { on } from "../../bridge/events";
import { openDialog } from "../../bridge/shell";
import { clipPicker, type ClipPickerState } from "../../components/clip-picker";
import { h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import * as cardStore from "../../state/cards";
import {
  defaultForm,
  EXPORT_FORMATS,
  exportPayload,
  readOutcome,
  timecodeText,
  type ExportForm,
  type ExportFormat,
  type ExportOutcome,
  type ExportProblem,
} from "./model";

const PROBLEM_KEYS: Record<ExportProblem, MessageKey> = {
  clips: "export.problem.clips",
  folder: "export.problem.folder",
};

interface Tracked {
  jobId: string;
  clipCount: number;
  status: "queued" | "running" | "completed" | "failed" | "cancelled";
  pct: number;
  outcome?: ExportOutcome;
  error?: string;
}

// Kept across tab switches and redraws: the form as typed, the picks, the last export.
let form: ExportForm = defaultForm();
const pick: ClipPickerState = { cardId: "", picked: new Set<string>() };
let tracked: Tracked | undefined;
let note: string | undefined;

const finished = (s: Tracked["status"]) => s === "completed" || s === "failed" || s === "cancelled";

export const exportScreen: Screen = {
  mount() {
    let submitting = false;
    let disposed = false;

    const picker = clipPicker({
      prefix: "export",
      state: pick,
      keys: { card: "export.card", noCard: "export.noCard", noClips: "export.noClips",
        columns: ["export.column.clip", "export.column.timecode", "export.column.duration"] },
      cells: (clip) => [clip.timecode_in ? timecodeText(clip.timecode_in) : "", String(clip.duration_frames)],
      redraw: () => draw(),
      disposed: () => disposed,
    });
    const formatSelect = h("select", { id: "export-format", "aria-label": t("export.format") },
      ...EXPORT_FORMATS.map((f) => h("option", { value: f.id }, t(`export.format.${f.id}` as MessageKey))));
    const sequence = h("input", { type: "text", id: "export-sequence", "aria-label": t("export.sequence") });
    const outputDir = h("input", { type: "text", id: "export-output", "aria-label": t("export.outputDir") });
    const browse = h("button", { type: "button", id: "export-output-browse" }, t("export.browse"));
    const submit = h("button", { type: "button", id: "export-submit", class: "primary" }, t("export.submit"));
    const noteBody = h("div", { id: "export-note" });
    const statusBody = h("div", { class: "section-body", id: "export-status" });

    sequence.value = form.sequenceName;
    outputDir.value = form.outputDir;
    formatSelect.value = form.format;
    sequence.addEventListener("input", () => (form = { ...form, sequenceName: sequence.value }));
    outputDir.addEventListener("input", () => (form = { ...form, outputDir: outputDir.value }));
    formatSelect.addEventListener("change", () => (form = { ...form, format: formatSelect.value as ExportFormat }));
    browse.addEventListener("click", async () => {
      const chosen = await openDialog({ directory: true, multiple: false, title: t("export.outputDir") });
      if (typeof chosen === "string") {
        form = { ...form, outputDir: chosen };
        outputDir.value = chosen;
      }
    });

    // A job that ended while the screen was away is read from the queue.
    async function refreshTracked(): Promise<void> {
      if (!tracked || finished(tracked.status)) return;
      try {
        const job = (await getAllJobs()).find((j) => j.id === tracked?.jobId);
        if (!job || !tracked) return;
        tracked.pct = job.progress_pct;
        if (job.status === "completed") {
          tracked.status = "completed";
          tracked.outcome = readOutcome(job.result_json);
        } else if (job.status === "failed" || job.status === "cancelled") {
          tracked.status = job.status;
          tracked.error = job.error_message ?? undefined;
        } else if (job.status === "running") {
          tracked.status = "running";
        }
      } catch {
        // The events still tell.
      }
      if (!disposed) drawStatus();
    }

    submit.addEventListener("click", async () => {
      const clips = picker.clips();
      if (submitting || !clips) return;
      const built = exportPayload(form, pick.cardId, clips, pick.picked);
      if ("problem" in built) {
        note = t(PROBLEM_KEYS[built.problem]);
        return drawOptions();
      }
      submitting = true;
      note = undefined;
      drawOptions();
      try {
        const job = await submitJob("editorial_export", built.payload);
        tracked = { jobId: job.id, clipCount: built.payload.assets.length, status: "queued", pct: 0 };
      } catch (reason) {
        note = t("export.submitFailed", { error: errorText(reason) });
      }
      submitting = false;
      if (disposed) return;
      drawOptions();
      drawStatus();
      await refreshTracked();
    });

    function drawOptions(): void {
      submit.disabled = submitting || (tracked !== undefined && !finished(tracked.status));
      replaceChildren(noteBody, note ? h("p", { class: "error", id: "export-problem" }, note) : null);
    }

    function drawStatus(): void {
      if (!tracked) return replaceChildren(statusBody, h("p", { class: "empty" }, t("export.status.none")));
      const tr = tracked;
      const line = tr.status === "completed" ? h("p", { class: "ok", id: "export-state", "data-state": tr.status }, t("export.status.done"))
        : tr.status === "failed" ? h("p", { class: "error", id: "export-state", "data-state": tr.status },
          t("export.status.failed", { error: tr.error ?? t("common.unknownError") }))
        : tr.status === "cancelled" ? h("p", { class: "error", id: "export-state", "data-state": tr.status }, t("export.status.cancelled"))
        : h("p", { id: "export-state", "data-state": tr.status }, t("export.status.running", { count: tr.clipCount, pct: Math.round(tr.pct) }));
      const o = tr.outcome;
      replaceChildren(statusBody, line,
        o ? h("dl", { id: "export-result" },
          h("dt", {}, t("export.outputPath")), h("dd", { class: "path", id: "export-output-path" }, o.outputPath ?? ""),
          h("dt", {}, t("export.manifestPath")), h("dd", { class: "path", id: "export-manifest-path" }, o.manifestPath ?? ""),
          h("dt", {}, t("export.diagnostics")),
          h("dd", {}, h("ul", { id: "export-diagnostics" }, ...o.diagnostics.map((d) => h("li", {}, d))))) : null);
    }

    function draw(): void {
      picker.draw();
      drawOptions();
      drawStatus();
    }

    const mine = (jobId: string) => tracked !== undefined && tracked.jobId === jobId;
    const offs = [
      on("job-progress", (p) => {
        if (!mine(p.job_id) || !tracked || finished(tracked.status)) return;
        tracked.pct = p.progress_pct;
        tracked.status = "running";
        drawStatus();
      }),
      on("job-completed", (p) => {
        if (!mine(p.job_id) || !tracked) return;
        tracked.status = "completed";
        tracked.pct = 100;
        tracked.outcome = readOutcome(p.result_json);
        draw();
      }),
      on("job-failed", (p) => {
        if (!mine(p.job_id) || !tracked) return;
        tracked.status = "failed";
        tracked.error = p.error;
        draw();
      }),
      on("job-cancelled", (p) => {
        if (!mine(p.job_id) || !tracked) return;
        tracked.status = "cancelled";
        draw();
      }),
      cardStore.subscribe(draw),
    ];

    const field = (label: MessageKey, control: Node) => h("label", { class: "field" }, h("span", {}, t(label)), control);
    const element = h("div", { class: "screen export wide" },
      h("section", { class: "panel", id: "export" },
        h("header", {}, h("h2", {}, t("export.title"))),
        field("export.card", picker.select),
        picker.body),
      h("section", { class: "panel", id: "export-options" },
        h("header", {}, h("h2", {}, t("export.options"))),
        field("export.format", formatSelect),
        field("export.sequence", sequence),
        field("export.outputDir", h("span", {}, outputDir, " ", browse)),
        h("div", { class: "buttons" }, submit),
        noteBody),
      h("section", { class: "panel", id: "export-job" },
        h("header", {}, h("h2", {}, t("export.status"))),
        statusBody));

    draw();
    void refreshTracked();
    return { element, dispose: () => { disposed = true; offs.forEach((off) => off()); } };
  },
};
