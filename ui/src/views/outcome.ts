// The warnings of an offload that completed: no read-back (Verify off), a destination
// whose copies arrived but whose ASC MHL hash list could not be written, or one where the
// card's folder was passed over because its ASC MHL history is damaged (each said here in
// the screen's words); and every other sentence of the result's warnings as the offload
// wrote it (a report that could not be written, something taken away at a name of ours).
import { t } from "../i18n/i18n";

export interface OffloadWarnings {
  general: string[];
  byDestination: Record<string, string>;
  // Every copy verified and every hash list written: what is said is a note beside that
  // (a report not written, something taken away at a name of ours), not a gap in the proof.
  proven: boolean;
}

// The offload's own sentence for Verify off, which the screen says in its words.
const NOT_VERIFIED_WARNING = "Not verified: ";

// The offload's own sentences that leave its proof whole.
function isNote(w: string): boolean {
  return w.startsWith("Report not written to ") || (w.startsWith("Removed ") && w.endsWith(", a name Holvex keeps for its own file"));
}

export function offloadWarnings(resultJson: string | null | undefined): OffloadWarnings {
  const out: OffloadWarnings = { general: [], byDestination: {}, proven: true };
  let r: unknown;
  try {
    r = resultJson ? JSON.parse(resultJson) : null;
  } catch {
    return out;
  }
  if (typeof r !== "object" || r === null || Array.isArray(r)) return out;
  const o = r as { verified?: unknown; destinations?: unknown; warnings?: unknown };
  if (o.verified === false) {
    out.general.push(t("offload.notVerifiedByChoice"));
    out.proven = false;
  }
  const destinations = Array.isArray(o.destinations) ? o.destinations : [];
  const destDirs = destinations
    .map((d) => (d as Record<string, unknown>).dest_dir)
    .filter((d): d is string => typeof d === "string");
  for (const w of Array.isArray(o.warnings) ? o.warnings : []) {
    if (typeof w !== "string" || w === "") continue;
    // Said above in the screen's own words: Verify off, and each destination's own note.
    if (w.startsWith(NOT_VERIFIED_WARNING) || destDirs.some((d) => w.startsWith(`${d}: `))) continue;
    out.general.push(w);
    if (!isNote(w)) out.proven = false;
  }
  for (const d of destinations) {
    const dest = d as Record<string, unknown>;
    if (typeof dest.dest_dir !== "string") continue;
    const said: string[] = [];
    const passed = passedOverNote(dest);
    if (passed) said.push(t("offload.passedOver", passed));
    if (dest.ok === true && typeof dest.error === "string" && dest.error !== "")
      said.push(t("offload.noMhl", { error: dest.error }));
    if (said.length > 0) {
      out.byDestination[dest.dest_dir] = said.join(" ");
      out.proven = false;
    }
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
