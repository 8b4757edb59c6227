// Notices shown on the offload and jobs screens: offloads the last close interrupted, and
// disk-space warnings with the destination and the bytes.
import type { DiskSpaceWarning, Job } from "../bridge/commands";
import { h } from "../components/dom";
import { t } from "../i18n/i18n";
import * as notices from "../state/notices";
import { formatBytes } from "../views/format";

// What an offload is about in the user's words: its card, else its source folder.
export function offloadSubject(job: Pick<Job, "payload_json">): string | undefined {
  try {
    const p: unknown = JSON.parse(job.payload_json);
    if (typeof p === "object" && p !== null) {
      const o = p as { layout_context?: { card?: unknown }; source_root?: unknown };
      if (typeof o.layout_context?.card === "string" && o.layout_context.card !== "") return o.layout_context.card;
      if (typeof o.source_root === "string" && o.source_root !== "") return o.source_root;
    }
  } catch {
    // a payload that is not JSON names nothing
  }
  return undefined;
}

// What an interrupted offload is called: its card, else its source folder, else its id.
function offloadName(job: Job): string {
  return offloadSubject(job) ?? job.id;
}

// One text per interrupted offload, with the message its recovery stored.
export function interruptedOffloadTexts(jobs: readonly Job[]): string[] {
  return jobs
    .filter((j) => j.job_type === "backup" && j.status === "failed" && j.error_message)
    .map((j) => t("notices.interrupted", { name: offloadName(j), message: j.error_message ?? "" }));
}

export function diskWarningText(w: DiskSpaceWarning): string {
  return t(w.level === "critical" ? "notices.diskCritical" : "notices.diskWarning", {
    dest: w.dest_path,
    available: formatBytes(w.available),
    required: formatBytes(w.required),
  });
}

// The notices block; empty when there is nothing to say.
export function noticesView(): HTMLElement {
  const box = h("div", { class: "notices", id: "notices" });
  const interrupted = interruptedOffloadTexts(notices.recoveredJobs());
  if (interrupted.length > 0) {
    const dismiss = h("button", { type: "button", id: "notices-dismiss" }, t("notices.dismiss"));
    dismiss.addEventListener("click", () => notices.dismissRecovered());
    box.append(
      h("div", { class: "alert warning", id: "notice-interrupted" },
        ...interrupted.map((text) => h("p", { class: "interrupted" }, text)), dismiss),
    );
  }
  for (const w of notices.diskWarnings())
    box.append(
      h("p", { class: `alert disk-space ${w.level === "critical" ? "error" : "warning"}`, "data-job-id": w.job_id,
        "data-level": w.level }, diskWarningText(w)),
    );
  return box;
}
