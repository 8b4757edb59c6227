// The job queue: status and progress of every job, its controls, and clearing finished jobs.
import { errorText } from "../../bridge/bridge";
import { on } from "../../bridge/events";
import { newestOnly, STALE } from "../../bridge/newest";
import {
  cancelJob,
  clearCompletedJobs,
  getAllJobs,
  getWorkerCount,
  MAX_WORKERS,
  pauseJob,
  resumeJob,
  setJobPriority,
  setWorkerCount,
  type Job,
} from "../../bridge/commands";
import { h, replaceChildren, timeCell } from "../../components/dom";
import { t } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import * as noticeStore from "../../state/notices";
import { clampPct, formatPct, isFinished, jobActions, jobStatusText, jobTypeText, type JobAction } from "../../views/format";
import { noticesView, offloadSubject } from "../notices";
import { jobNotes } from "./notes";

const ACTION_LABELS = {
  pause: "jobs.pause",
  resume: "jobs.resume",
  cancel: "jobs.cancel",
  priority: "jobs.priorityUp",
} as const;

// A backup is named by its card: two card readers offload two cards at once.
function jobTitle(job: Job): string {
  const card = job.job_type === "backup" ? offloadSubject(job) : undefined;
  return card ? `${jobTypeText(job.job_type)} — ${card}` : jobTypeText(job.job_type);
}

export const jobsScreen: Screen = {
  mount() {
    let jobs: Job[] = [];
    let loadError: string | undefined;
    const actionErrors: Record<string, string> = {};
    const body = h("div", { class: "section-body", id: "jobs-body" });
    const clear = h("button", { type: "button", id: "jobs-clear" }, t("jobs.clearFinished"));
    const refresh = h("button", { type: "button", class: "refresh" }, t("common.refresh"));

    // How many jobs run at once: read when the screen opens, set with its button.
    const workers = h("input", { type: "text", id: "jobs-workers", inputmode: "numeric", size: "3", autocomplete: "off",
      "aria-label": t("jobs.workers") });
    const setWorkers = h("button", { type: "button", id: "jobs-workers-set" }, t("jobs.workersSet"));
    const workersNote = h("span", { id: "jobs-workers-note", class: "muted" });
    void getWorkerCount().then((n) => {
      if (workers.value === "") workers.value = String(n);
    }).catch((reason) => console.error("get_worker_count", errorText(reason)));
    setWorkers.addEventListener("click", async () => {
      const n = /^\s*\d+\s*$/.test(workers.value) ? Number(workers.value) : NaN;
      if (!Number.isInteger(n) || n < 1 || n > MAX_WORKERS) {
        workersNote.className = "error";
        workersNote.textContent = t("jobs.workersInvalid", { max: MAX_WORKERS });
        return;
      }
      try {
        await setWorkerCount(n);
        workersNote.className = "ok";
        workersNote.textContent = t("jobs.workersSaved", { count: n });
      } catch (reason) {
        workersNote.className = "error";
        workersNote.textContent = t("jobs.workersFailed", { error: errorText(reason) });
      }
    });

    const readJobs = newestOnly(getAllJobs);
    async function reload(): Promise<void> {
      try {
        const all = await readJobs();
        if (all === STALE) return;
        jobs = all;
        loadError = undefined;
      } catch (reason) {
        loadError = errorText(reason);
      }
      draw();
    }

    async function act(job: Job, action: JobAction): Promise<void> {
      try {
        if (action === "pause") await pauseJob(job.id);
        else if (action === "resume") await resumeJob(job.id);
        else if (action === "cancel") await cancelJob(job.id);
        else await setJobPriority(job.id, job.priority + 1);
        delete actionErrors[job.id];
      } catch (reason) {
        actionErrors[job.id] = errorText(reason);
      }
      await reload();
    }

    function row(job: Job): Node[] {
      const pct = job.status === "completed" ? 100 : clampPct(job.progress_pct);
      const bar = h("progress", { max: "100" });
      bar.value = pct;
      const buttons = jobActions(job).map((a) => {
        const b = h("button", { type: "button", class: `job-${a}` }, t(ACTION_LABELS[a]));
        b.addEventListener("click", () => void act(job, a));
        return b;
      });
      const out: Node[] = [
        h(
          "tr",
          { "data-job-id": job.id, "data-status": job.status },
          h("td", { title: job.job_type, class: "job-type" }, jobTitle(job)),
          h("td", { class: "job-status" }, jobStatusText(job.status)),
          h("td", { class: "job-progress" }, bar, " ", h("span", { class: "pct" }, formatPct(pct))),
          h("td", {}, String(job.priority)),
          timeCell(job.created_at),
          h("td", { class: "actions" }, ...buttons),
        ),
      ];
      const message = job.status === "failed" || job.status === "cancelled" ? job.error_message : null;
      if (message) out.push(h("tr", { class: "job-note" }, h("td", { colspan: "6", class: "error job-error" }, message)));
      for (const note of jobNotes(job))
        out.push(h("tr", { class: "job-note" }, h("td", { colspan: "6", class: `${note.kind} job-result-note` }, note.text)));
      if (actionErrors[job.id])
        out.push(
          h("tr", { class: "job-note" }, h("td", { colspan: "6", class: "error" }, t("jobs.actionFailed", { error: actionErrors[job.id] }))),
        );
      return out;
    }

    const noticesBox = h("div", { id: "jobs-notices" });

    // The jobs the last close interrupted, listed once per start until dismissed.
    function drawNotices(): void {
      const recovered = noticeStore.recoveredJobs();
      const parts: Node[] = [noticesView()];
      if (recovered.length > 0)
        parts.push(
          h("div", { class: "panel-note", id: "jobs-recovered" },
            h("h3", {}, t("jobs.recovered")),
            h("ul", {},
              ...recovered.map((j) =>
                h("li", { "data-job-id": j.id }, `${jobTypeText(j.job_type)} — ${jobStatusText(j.status)}`,
                  j.error_message ? h("div", { class: "error" }, j.error_message) : null),
              ),
            ),
          ),
        );
      replaceChildren(noticesBox, ...parts);
    }

    function draw(): void {
      drawNotices();
      clear.disabled = !jobs.some((j) => isFinished(j.status));
      if (loadError) {
        replaceChildren(body, h("p", { class: "error" }, t("common.error", { error: loadError })));
        return;
      }
      if (jobs.length === 0) {
        replaceChildren(body, h("p", { class: "empty" }, t("jobs.none")));
        return;
      }
      const head = h(
        "tr",
        {},
        ...(
          ["jobs.column.type", "jobs.column.status", "jobs.column.progress", "jobs.column.priority",
            "jobs.column.created", "jobs.column.actions"] as const
        ).map((k) => h("th", {}, t(k))),
      );
      replaceChildren(body, h("table", { class: "grid", id: "jobs-table" }, h("thead", {}, head), h("tbody", {}, ...jobs.flatMap(row))));
    }

    clear.addEventListener("click", async () => {
      try {
        await clearCompletedJobs();
      } catch (reason) {
        loadError = errorText(reason);
      }
      await reload();
    });
    refresh.addEventListener("click", () => void reload());

    const offs = [
      on("job-progress", (p) => {
        const job = jobs.find((j) => j.id === p.job_id);
        if (!job) return void reload();
        job.progress_pct = p.progress_pct;
        if (job.status === "queued") job.status = "running";
        draw();
      }),
      ...(["job-completed", "job-failed", "job-cancelled", "job-paused"] as const).map((name) => on(name, () => void reload())),
      noticeStore.subscribe(() => drawNotices()),
    ];
    void reload();

    const element = h(
      "div",
      { class: "screen jobs wide" },
      noticesBox,
      h("section", { class: "panel", id: "jobs" }, h("header", {}, h("h2", {}, t("jobs.title")), h("div", {}, clear, refresh)),
        h("div", { class: "field", id: "jobs-workers-field" }, h("label", { for: "jobs-workers" }, t("jobs.workers")), workers, setWorkers,
          workersNote),
        body),
    );
    return { element, dispose: () => offs.forEach((off) => off()) };
  },
};
