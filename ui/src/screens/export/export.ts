// Editorial export: a card's clips and subclips picked into a package and exported as an
// edit list, a log, a timeline or Avid media by an "editorial_export" job; the job's
// progress, then the file it wrote, its manifest and its messages.
import { errorText } from "../../bridge/bridge";
import { getAllJobs, getAllSubclips, listIntegrationCapabilities, submitJob, type ClipInfo, type Subclip }
  from "../../bridge/commands";
import { on } from "../../bridge/events";
import { openDialog } from "../../bridge/shell";
import { clipPicker, type ClipPickerState } from "../../components/clip-picker";
import { h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import { durationFramesText, durationText } from "../../views/format";
import type { Screen } from "../../router/router";
import * as cardStore from "../../state/cards";
import { subclipRangeText } from "../../views/format";
import {
  defaultForm,
  EXPORT_FORMATS,
  exportPayload,
  readOutcome,
  timecodeText,
  unavailableFormats,
  type ExportForm,
  type ExportFormat,
  type ExportOutcome,
  type ExportProblem,
} from "./model";

const PROBLEM_KEYS: Record<ExportProblem, MessageKey> = {
  clips: "export.problem.clips",
  folder: "export.problem.folder",
  aaf: "export.problem.aaf",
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
// The picked card's subclips (of clips it lists) and the picked ones.
let cardSubclips: Subclip[] = [];
const pickedSubclips = new Set<string>();
let tracked: Tracked | undefined;
let note: string | undefined;
// Formats this machine cannot export and why, as the integration capabilities say.
let unavailable = new Map<ExportFormat, string>();

const finished = (s: Tracked["status"]) => s === "completed" || s === "failed" || s === "cancelled";

export const exportScreen: Screen = {
  mount() {
    let submitting = false;
    let disposed = false;

    const picker = clipPicker({
      prefix: "export",
      state: pick,
      keys: { card: "export.card", noCard: "export.noCard", noClips: "export.noClips",
        columns: ["export.column.clip", "export.column.timecode", "clips.column.duration"] },
      cells: (clip) => {
        const fps = clip.fps ?? clip.timecode_in?.fps;
        return [clip.timecode_in ? timecodeText(clip.timecode_in) : "",
          h("span", { class: "duration", title: durationFramesText(clip.duration_frames, fps) },
            durationText(clip.duration_frames, fps))];
      },
      redraw: () => draw(),
      disposed: () => disposed,
      loaded: async (cardId, clips) => {
        // Without the list the clips can still be exported whole.
        const all = await getAllSubclips().catch(() => [] as Subclip[]);
        cardSubclips = all.filter((s) => s.source_card_id === cardId && clips.some((c) => c.id === s.source_clip_id));
        for (const id of [...pickedSubclips]) if (!cardSubclips.some((s) => s.id === id)) pickedSubclips.delete(id);
      },
      below: () => subclipTable(picker.clips() ?? []),
    });

    function subclipTable(clips: ClipInfo[]): Node | null {
      if (cardSubclips.length === 0) return null;
      const rows = cardSubclips.map((s) => {
        const clip = clips.find((c) => c.id === s.source_clip_id);
        const box = h("input", { type: "checkbox", class: "export-subclip-pick", "data-subclip-id": s.id, "aria-label": s.name });
        box.checked = pickedSubclips.has(s.id);
        box.addEventListener("change", () => (box.checked ? pickedSubclips.add(s.id) : pickedSubclips.delete(s.id)));
        return h("tr", { "data-subclip-id": s.id }, h("td", {}, box), h("td", { class: "name" }, s.name),
          h("td", {}, clip?.name ?? ""), h("td", { class: "range" }, clip ? subclipRangeText(clip, s) : ""));
      });
      return h("div", { id: "export-subclips" },
        h("h3", {}, t("export.subclips")),
        h("p", { class: "hint" }, t("export.subclipsHint")),
        h("table", { class: "grid", id: "export-subclip-table" },
          h("thead", {}, h("tr", {}, h("th", {}), h("th", {}, t("export.column.subclip")), h("th", {}, t("export.column.clip")),
            h("th", {}, t("export.column.range")))),
          h("tbody", {}, ...rows)));
    }
    const formatSelect = h("select", { id: "export-format", "aria-label": t("export.format") },
      ...EXPORT_FORMATS.map((f) => h("option", { value: f.id }, t(`export.format.${f.id}` as MessageKey))));
    const videoSelect = h("select", { id: "export-video", "aria-label": t("export.video") },
      h("option", { value: "copy" }, t("export.video.copy")),
      h("option", { value: "transcode" }, t("export.video.transcode")));
    const videoField = h("label", { class: "field", id: "export-video-field" }, h("span", {}, t("export.video")), videoSelect);
    const availabilityBody = h("div", { id: "export-availability" });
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
    videoSelect.value = form.videoCopy ? "copy" : "transcode";
    formatSelect.addEventListener("change", () => {
      form = { ...form, format: formatSelect.value as ExportFormat };
      drawOptions();
      void loadAvailability();
    });
    videoSelect.addEventListener("change", () => (form = { ...form, videoCopy: videoSelect.value === "copy" }));

    async function loadAvailability(): Promise<void> {
      try {
        unavailable = unavailableFormats(await listIntegrationCapabilities());
      } catch {
        // Without the list every format stays offered; the job still refuses what cannot run.
      }
      if (!disposed) drawOptions();
    }
    browse.addEventListener("click", async () => {
      const chosen = await openDialog({ directory: true, multiple: false, title: t("export.outputDir") });
      if (typeof chosen === "string") {
        form = { ...form, outputDir: chosen };
        outputDir.value = chosen;
      }
    });

    // A job that ended while the screen was away (or before its id came back) is read from the
    // queue. An event that told of its end while the list was being read is newer than the list.
    async function refreshTracked(): Promise<void> {
      if (!tracked || finished(tracked.status)) return;
      const id = tracked.jobId;
      try {
        const job = (await getAllJobs()).find((j) => j.id === id);
        if (!job || !tracked || tracked.jobId !== id || finished(tracked.status)) return;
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
      } finally {
        // The button takes a click again once the job is seen finished.
        if (!disposed) draw();
      }
    }

    submit.addEventListener("click", async () => {
      const clips = picker.clips();
      if (submitting || !clips) return;
      const built = exportPayload(form, pick.cardId, clips, pick.picked, new Set(unavailable.keys()), cardSubclips,
        pickedSubclips);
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
      videoField.hidden = form.format !== "opatom";
      for (const option of Array.from(formatSelect.options)) {
        const id = option.value as ExportFormat;
        const name = t(`export.format.${id}` as MessageKey);
        option.textContent = unavailable.has(id) ? t("export.format.unavailable", { format: name }) : name;
      }
      const reason = unavailable.get(form.format);
      replaceChildren(availabilityBody, reason !== undefined
        ? h("p", { class: "error", id: "export-unavailable" }, t("export.unavailable", { reason })) : null);
    }

    function drawStatus(): void {
      if (!tracked) return replaceChildren(statusBody, h("p", { class: "empty" }, t("export.status.none")));
      const tr = tracked;
      const line = tr.status === "completed" && tr.outcome?.success === false
        ? h("p", { class: "error", id: "export-state", "data-state": "incomplete" }, t("export.status.incomplete"))
        : tr.status === "completed" ? h("p", { class: "ok", id: "export-state", "data-state": tr.status }, t("export.status.done"))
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
        availabilityBody,
        videoField,
        field("export.sequence", sequence),
        field("export.outputDir", h("span", {}, outputDir, " ", browse)),
        h("div", { class: "buttons" }, submit),
        noteBody),
      h("section", { class: "panel", id: "export-job" },
        h("header", {}, h("h2", {}, t("export.status"))),
        statusBody));

    draw();
    void refreshTracked();
    void loadAvailability();
    return { element, dispose: () => { disposed = true; offs.forEach((off) => off()); } };
  },
};
