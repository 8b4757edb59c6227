// The integrations screen's pure parts: the form a connector's declared fields make, the
// JSON object it sends, the check of a configuration typed as text, and the texts its
// replies are shown as.
import type {
  ConnectorJobResult,
  IntegrationCapability,
  IntegrationField,
  IntegrationHealthResult,
} from "../../bridge/commands";
import { t, type MessageKey } from "../../i18n/i18n";
import { clockText, decimalText, formatBytes } from "../../views/format";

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

// The full reply, kept behind a toggle: indented JSON.
export function replyText(value: unknown): string {
  return JSON.stringify(value, null, 2);
}

// One line of a reply in words: what it is and its value. A line without a label is the
// connector's own words (its message or a diagnostic).
export interface ReplyLine {
  label: string | null;
  value: string;
}

const HEALTH_TITLES: Record<string, MessageKey> = {
  healthy: "integrations.status.healthy",
  degraded: "integrations.status.degraded",
  unhealthy: "integrations.status.unhealthy",
  failed: "integrations.status.failed",
};

// A library may answer a word of its own: that is shown as it came.
export function healthTitle(status: string): string {
  const key = Object.prototype.hasOwnProperty.call(HEALTH_TITLES, status) ? HEALTH_TITLES[status] : undefined;
  return key ? t(key) : status;
}

// "HTTP <code> <reason>", as an endpoint probe words its message.
const HTTP_MESSAGE = /^HTTP (\d{3})(?: (.*))?$/;

// A response time: milliseconds below a second, then seconds, then h:mm:ss.
export function responseTimeText(ms: number): string {
  const v = Number.isFinite(ms) ? Math.round(Math.max(0, ms)) : 0;
  if (v < 1000) return `${v} ms`;
  // Rounded to tenths first, so 59.96 s reads 0:01:00 rather than "60.0 s".
  if (Math.round(v / 100) < 600) return `${decimalText((v / 1000).toFixed(1))} s`;
  return clockText(Math.round(v / 1000));
}

export function healthLines(r: IntegrationHealthResult): ReplyLine[] {
  const lines: ReplyLine[] = [];
  const http = r.message ? HTTP_MESSAGE.exec(r.message) : null;
  if (http) lines.push({ label: t("integrations.reply.httpStatus"), value: http[2] ? `${http[1]} ${http[2]}` : http[1] });
  else if (r.message) lines.push({ label: null, value: r.message });
  // The local checks answer 0 for a time they never measured; a probe's time is real even when 0.
  if (r.latency_ms !== null && (r.latency_ms > 0 || http))
    lines.push({ label: t("integrations.reply.responseTime"), value: responseTimeText(r.latency_ms) });
  return lines;
}

// Checksum summaries can list every file of a delivery: the screen shows the first ones.
const SUMMARY_LINES = 20;

function scalarText(v: unknown): string | null {
  if (typeof v === "string") return v;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  if (typeof v === "boolean") return t(v ? "common.yes" : "common.no");
  return null;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// A checksum summary in words: a flat object as one line per member; the file list the
// transfer, archive and Op-Atom adapters write ({ files: [{ path, sha256 }], total_bytes })
// as one line per file and the total size. Any other shape is left to the full reply.
export function summaryLines(summary: unknown, checksum: string | null): ReplyLine[] {
  if (!isObject(summary)) return [];
  const entries: ReplyLine[] = [];
  const files = summary.files;
  if (Array.isArray(files)) {
    for (const f of files) {
      const path = isObject(f) && typeof f.path === "string" ? f.path : null;
      const sha = isObject(f) && typeof f.sha256 === "string" ? f.sha256 : null;
      if (path && sha) entries.push({ label: path, value: sha });
    }
  } else {
    const members = Object.entries(summary);
    if (members.some(([, v]) => v !== null && scalarText(v) === null)) return [];
    for (const [name, v] of members) {
      const text = scalarText(v);
      // The main output's checksum is already its own line.
      if (text !== null && text !== checksum) entries.push({ label: name, value: text });
    }
  }
  const lines = entries.slice(0, SUMMARY_LINES);
  if (entries.length > SUMMARY_LINES)
    lines.push({ label: null, value: t("integrations.reply.more", { count: entries.length - SUMMARY_LINES }) });
  const total = summary.total_bytes;
  if (Array.isArray(files) && typeof total === "number" && Number.isFinite(total))
    lines.push({ label: t("integrations.reply.totalSize"), value: formatBytes(total) });
  return lines;
}

// What a run left and where, each labelled and only when set; then what the adapter said.
export function runLines(r: ConnectorJobResult): ReplyLine[] {
  const lines: ReplyLine[] = [];
  const put = (key: MessageKey, value: string | null) => {
    if (value !== null && value !== "") lines.push({ label: t(key), value });
  };
  put("integrations.reply.output", r.output_path);
  put("integrations.reply.manifest", r.manifest_path);
  put("integrations.reply.checksum", r.checksum);
  put("integrations.reply.externalJob", r.external_job_id);
  put("integrations.reply.externalAsset", r.external_asset_id);
  lines.push(...summaryLines(r.checksum_summary, r.checksum));
  return lines.concat(r.diagnostics.map((d) => ({ label: null, value: d })));
}
