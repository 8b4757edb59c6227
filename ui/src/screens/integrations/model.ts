// The integrations screen's pure parts: the form a connector's declared fields make, the
// JSON object it sends, the check of a configuration typed as text, and the texts its
// replies are shown as.
import type { ConnectorJobResult, IntegrationCapability, IntegrationField } from "../../bridge/commands";

// What the user has entered, by field name: texts (a list one entry a line), and switches
// left unset (the adapter's own default) until they are changed.
export type FieldValues = Record<string, string | boolean>;

export interface IntegrationDraft {
  key: string;
  action: string;
  // By connector key, so settings of one connector never reach another.
  config: Record<string, FieldValues>;
  payload: Record<string, FieldValues>;
  // The texts typed for a connector that declares no fields.
  configText: Record<string, string>;
  payloadText: Record<string, string>;
}

export function emptyDraft(): IntegrationDraft {
  return { key: "", action: "", config: {}, payload: {}, configText: {}, payloadText: {} };
}

// Choosing a capability picks its key and, unless the chosen action is one it offers, its
// first action.
export function pickCapability(draft: IntegrationDraft, cap: IntegrationCapability): IntegrationDraft {
  const action = cap.actions.includes(draft.action) ? draft.action : (cap.actions[0] ?? "");
  return { ...draft, key: cap.id, action };
}

// The first capability listed under a key (a library announcing a built-in key comes after it).
export function capabilityOf(caps: readonly IntegrationCapability[], key: string): IntegrationCapability | undefined {
  return caps.find((c) => c.id === key);
}

export type Problem =
  | { kind: "required"; field: string }
  | { kind: "number"; field: string }
  | { kind: "notJson" }
  | { kind: "notObject" };

export function listLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

// A number as typed: digits with an optional fraction, nothing else (so "1e3", "0x10" and
// "12 s" are refused rather than read some other way).
export function numberOf(text: string): number | null {
  const s = text.trim();
  if (!/^-?\d+(\.\d+)?$/.test(s)) return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}

function put(target: Record<string, unknown>, name: string, value: unknown): void {
  const parts = name.split(".");
  let at = target;
  for (const part of parts.slice(0, -1)) {
    const next = at[part];
    if (typeof next !== "object" || next === null || Array.isArray(next)) at[part] = {};
    at = at[part] as Record<string, unknown>;
  }
  at[parts[parts.length - 1]] = value;
}

// The object a form sends: only what was entered (an empty field leaves the adapter's own
// default or the deployed record's value in force). With `requireAll`, a required field left
// empty is a problem; a number that does not read always is.
export function objectFromFields(
  fields: readonly IntegrationField[],
  values: FieldValues,
  requireAll: boolean,
): { value: Record<string, unknown> } | { problems: Problem[] } {
  const out: Record<string, unknown> = {};
  const problems: Problem[] = [];
  for (const f of fields) {
    const v = values[f.name];
    if (f.kind === "boolean") {
      if (typeof v === "boolean") put(out, f.name, v);
      else if (requireAll && f.required) problems.push({ kind: "required", field: f.name });
      continue;
    }
    const text = typeof v === "string" ? v : "";
    if (f.kind === "list") {
      const lines = listLines(text);
      if (lines.length > 0) put(out, f.name, lines);
      else if (requireAll && f.required) problems.push({ kind: "required", field: f.name });
      continue;
    }
    // A secret is sent as typed; other texts without the white space around them.
    const entered = f.kind === "secret" ? text : text.trim();
    if (entered === "") {
      if (requireAll && f.required) problems.push({ kind: "required", field: f.name });
      continue;
    }
    if (f.kind === "number") {
      const n = numberOf(entered);
      if (n === null) problems.push({ kind: "number", field: f.name });
      else put(out, f.name, n);
      continue;
    }
    put(out, f.name, entered);
  }
  return problems.length > 0 ? { problems } : { value: out };
}

// A configuration or payload typed as JSON text: it must be one JSON object. The reason is
// given in words, never as the parser's exception.
export function objectFromText(text: string): { value: Record<string, unknown> } | { problems: Problem[] } {
  const s = text.trim();
  if (s === "") return { value: {} };
  let parsed: unknown;
  try {
    parsed = JSON.parse(s);
  } catch {
    return { problems: [{ kind: "notJson" }] };
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return { problems: [{ kind: "notObject" }] };
  return { value: parsed as Record<string, unknown> };
}

// A reply as the page shows it: indented JSON.
export function replyText(value: unknown): string {
  return JSON.stringify(value, null, 2);
}

// The lines that matter to the operator after a run: where the output went, then what the
// adapter said.
export function runSummary(r: ConnectorJobResult): string[] {
  const lines: string[] = [];
  if (r.output_path) lines.push(r.output_path);
  if (r.manifest_path) lines.push(r.manifest_path);
  return lines.concat(r.diagnostics);
}
