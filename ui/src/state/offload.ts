// The offloads the user started from this page, the newest of each card: its job, the newest
// progress and the outcome. Two card readers offload two cards at once, so each card has its
// own. Kept outside the screen so switching tabs loses nothing.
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
  cardId: string;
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

const runs = new Map<string, OffloadRun>();  // by card id
const subscribers = new Set<() => void>();
let started = false;

function changed(): void {
  for (const fn of subscribers) fn();
}

// The newest offload of the card.
export function runFor(cardId: string): OffloadRun | undefined {
  return runs.get(cardId);
}

export function beginRun(cardId: string, jobId: string, dailiesCard?: Card): void {
  runs.set(cardId, { cardId, jobId, state: "waiting", dailiesCard });
  changed();
}

function runOfJob(jobId: string): OffloadRun | undefined {
  for (const r of runs.values()) if (r.jobId === jobId) return r;
  return undefined;
}

function update(next: OffloadRun): void {
  runs.set(next.cardId, next);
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
  const run = runOfJob(jobId);
  if (run) update({ ...run, dailiesSubmitted: count });
}

export function subscribe(fn: () => void): Unlisten {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function startOffloadTracking(): void {
  if (started) return;
  started = true;
  on("offload-progress", (p) => {
    const run = runOfJob(p.job_id);
    if (!run || (run.state !== "waiting" && run.state !== "running")) return;
    update({ ...run, state: "running", progress: p });
  });
  on("job-completed", (p) => {
    const run = runOfJob(p.job_id);
    if (!run) return;
    const outcome = offloadOutcome(p.result_json);
    const state: RunState =
      outcome.failedFiles > 0 ? "unverified" : outcome.done && !hasWarnings(offloadWarnings(p.result_json)) ? "done" : "warning";
    update({ ...run, state, failedFiles: outcome.failedFiles, result: p.result_json });
    if (run.dailiesCard && outcome.done && outcome.failedFiles === 0)
      void submitDailies(run.jobId, run.dailiesCard, p.result_json);
  });
  on("job-failed", (p) => {
    const run = runOfJob(p.job_id);
    if (run) update({ ...run, state: "failed", message: p.error });
  });
  on("job-cancelled", (p) => {
    const run = runOfJob(p.job_id);
    if (run) update({ ...run, state: "cancelled" });
  });
}
