// The offload the user started from this page: its job, the newest progress and the outcome.
// Kept outside the screen so switching tabs loses nothing.
import { type Unlisten } from "../bridge/bridge";
import { on } from "../bridge/events";
import type { OffloadProgress } from "../bridge/commands";
import { hasWarnings, offloadWarnings } from "../views/outcome";
import { offloadOutcome } from "../views/format";

// "warning": every file arrived, but the result says what is not proven (no read-back, a
// destination without its ASC MHL hash list).
export type RunState = "waiting" | "running" | "done" | "warning" | "unverified" | "failed" | "cancelled";

export interface OffloadRun {
  jobId: string;
  state: RunState;
  progress?: OffloadProgress;
  message?: string;
  failedFiles?: number;
  result?: string;
}

let run: OffloadRun | undefined;
const subscribers = new Set<() => void>();
let started = false;

function changed(): void {
  for (const fn of subscribers) fn();
}

export function currentRun(): OffloadRun | undefined {
  return run;
}

export function beginRun(jobId: string): void {
  run = { jobId, state: "waiting" };
  changed();
}

export function subscribe(fn: () => void): Unlisten {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function startOffloadTracking(): void {
  if (started) return;
  started = true;
  const mine = (id: string) => run !== undefined && run.jobId === id;
  on("offload-progress", (p) => {
    if (!run || !mine(p.job_id) || (run.state !== "waiting" && run.state !== "running")) return;
    run = { ...run, state: "running", progress: p };
    changed();
  });
  on("job-completed", (p) => {
    if (!run || !mine(p.job_id)) return;
    const outcome = offloadOutcome(p.result_json);
    const state: RunState =
      outcome.failedFiles > 0 ? "unverified" : outcome.done && !hasWarnings(offloadWarnings(p.result_json)) ? "done" : "warning";
    run = { ...run, state, failedFiles: outcome.failedFiles, result: p.result_json };
    changed();
  });
  on("job-failed", (p) => {
    if (!run || !mine(p.job_id)) return;
    run = { ...run, state: "failed", message: p.error };
    changed();
  });
  on("job-cancelled", (p) => {
    if (!run || !mine(p.job_id)) return;
    run = { ...run, state: "cancelled" };
    changed();
  });
}
