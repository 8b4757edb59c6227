// The warnings of an offload that completed: no read-back (Verify off), or a destination
// whose copies arrived but whose ASC MHL hash list could not be written.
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
    const dest = d as { dest_dir?: unknown; ok?: unknown; error?: unknown };
    if (typeof dest.dest_dir === "string" && dest.ok === true && typeof dest.error === "string" && dest.error !== "")
      out.byDestination[dest.dest_dir] = t("offload.noMhl", { error: dest.error });
  }
  return out;
}

export function hasWarnings(w: OffloadWarnings): boolean {
  return w.general.length > 0 || Object.keys(w.byDestination).length > 0;
}
