// What the user must hear about without asking: the jobs the last close interrupted (handed
// over once per start) and the disk-space warnings of running jobs. Kept outside the screens
// so switching tabs loses nothing.
import { type Unlisten } from "../bridge/bridge";
import { on } from "../bridge/events";
import { getRecoveredJobs, type DiskSpaceWarning, type Job } from "../bridge/commands";

let recovered: Job[] = [];
let dismissed = false;
const warnings = new Map<string, DiskSpaceWarning>();
const subscribers = new Set<() => void>();
let started = false;

function changed(): void {
  for (const fn of subscribers) fn();
}

export function recoveredJobs(): readonly Job[] {
  return dismissed ? [] : recovered;
}

export function dismissRecovered(): void {
  dismissed = true;
  changed();
}

// The newest warning per job and destination.
export function diskWarnings(): DiskSpaceWarning[] {
  return [...warnings.values()];
}

export function subscribe(fn: () => void): Unlisten {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function startNoticeTracking(): void {
  if (started) return;
  started = true;
  on("disk-space-warning", (w) => {
    warnings.set(`${w.job_id}\n${w.dest_path}`, w);
    changed();
  });
  // A job that ended no longer needs its space.
  for (const name of ["job-completed", "job-failed", "job-cancelled"] as const)
    on(name, (p) => {
      let removed = false;
      for (const [key, w] of warnings)
        if (w.job_id === p.job_id) removed = warnings.delete(key) || removed;
      if (removed) changed();
    });
  // The list is handed over once: a later call answers nothing.
  getRecoveredJobs().then(
    (jobs) => {
      recovered = jobs;
      changed();
    },
    () => {},
  );
}
