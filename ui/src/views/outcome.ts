// The warnings of an offload that completed: no read-back (Verify off), a destination
// whose copies arrived but whose ASC MHL hash list could not be written, or one where the
// card's folder was passed over because its ASC MHL history is damaged.
import { t } from "../i18n/i18n";

export interface OffloadWarnings {
  general: string[];
  byDestination: Record<string, string>;
}

export function offloadWarnings(resultJson: string | null | undefined): OffloadWarnings {
  const out: OffloadWarnings = { general: [], byDestination: {} };
  let r: unknown;
  try {
    r = resultJson ? JSON.parse(resultJson) : null;
  } catch {
    return out;
  }
  if (typeof r !== "object" || r === null || Array.isArray(r)) return out;
  const o = r as { verified?: unknown; destinations?: unknown };
  if (o.verified === false) out.general.push(t("offload.notVerifiedByChoice"));
  for (const d of Array.isArray(o.destinations) ? o.destinations : []) {
    const dest = d as Record<string, unknown>;
    if (typeof dest.dest_dir !== "string") continue;
    const said: string[] = [];
    const passed = passedOverNote(dest);
    if (passed) said.push(t("offload.passedOver", passed));
    if (dest.ok === true && typeof dest.error === "string" && dest.error !== "")
      said.push(t("offload.noMhl", { error: dest.error }));
    if (said.length > 0) out.byDestination[dest.dest_dir] = said.join(" ");
  }
  return out;
}

// The folder passed over on a destination of the result, with the folder used and why.
export function passedOverNote(dest: Record<string, unknown>): { folder: string; root: string; reason: string } | null {
  if (typeof dest.passed_over !== "string" || dest.passed_over === "") return null;
  return {
    folder: dest.passed_over,
    root: typeof dest.root === "string" ? dest.root : "",
    reason: typeof dest.passed_over_reason === "string" ? dest.passed_over_reason : "",
  };
}

export function hasWarnings(w: OffloadWarnings): boolean {
  return w.general.length > 0 || Object.keys(w.byDestination).length > 0;
}
