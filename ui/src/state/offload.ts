// The offload the user started from this page: its job, the newest progress and the outcome.
// Kept outside the screen so switching tabs loses nothing.
import { type Unlisten } from "../bridge/bridge";
import { on } from "../bridge/events";
import { submitJob, type Card, type OffloadProgress } from "../bridge/commands";
import { dailiesPayloads } from "../screens/processing/model";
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
  // The card whose clips get dailies proxies once every file is copied and verified.
  dailiesCard?: Card;
  dailiesSubmitted?: number;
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

export function beginRun(jobId: string, dailiesCard?: Card): void {
  run = { jobId, state: "waiting", dailiesCard };
  changed();
}

// One proxy job per clip; a refused submission is passed over.
async function submitDailies(jobId: string, card: Card, resultJson: string | undefined): Promise<void> {
  let count = 0;
  for (const payload of dailiesPayloads(card, resultJson)) {
    try {
      await submitJob("proxy", payload, 0);
      count += 1;
    } catch {
      // passed over without a message
    }
  }
  if (run && run.jobId === jobId) {
    run = { ...run, dailiesSubmitted: count };
    changed();
  }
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
    if (run.dailiesCard && outcome.done && outcome.failedFiles === 0)
      void submitDailies(run.jobId, run.dailiesCard, p.result_json);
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
