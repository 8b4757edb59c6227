// The deliver form as the screen edits it, the job it submits, and what a finished job's
// result tells the user.
import type { DeployedRecordName } from "../../bridge/commands";

// The job kinds that hand material on, each with the connector it runs without a choice.
export const DELIVER_ACTIONS = ["lto_archive", "aspera_transfer", "masv_transfer", "mam_publish", "broadcast_dispatch"] as const;
export type DeliverAction = (typeof DELIVER_ACTIONS)[number];

export const DEFAULT_CONNECTOR: Record<DeliverAction, string> = {
  lto_archive: "archive.lto",
  aspera_transfer: "transfer.aspera",
  masv_transfer: "transfer.masv",
  mam_publish: "mam.mediacentral",
  broadcast_dispatch: "broadcast.vantage",
};

// The capability categories whose connectors deliver.
export const DELIVER_CATEGORIES = ["archive", "transfer", "broadcast", "mam"];

export function isDeliverAction(kind: string): kind is DeliverAction {
  return (DELIVER_ACTIONS as readonly string[]).includes(kind);
}

export interface DeliverForm {
  sources: string; // one path a line
  action: DeliverAction;
  connectorKey: string;
  connectorId: string;
  profileId: string;
  mappingId: string;
  label: string;
  // The BXF document's body form and the material it tells the traffic system about.
  bxfMessageType: BxfMessageType;
  bxfAssetId: string;
  bxfTitle: string;
}

export const BXF_CONNECTOR = "broadcast.bxf";
// The two body forms a form can fill: a content description, or one as-run event. (A schedule
// is a list of events, which this form does not take.)
export const BXF_MESSAGE_TYPES = ["content", "as_run"] as const;
export type BxfMessageType = (typeof BXF_MESSAGE_TYPES)[number];

export function emptyForm(): DeliverForm {
  return {
    sources: "",
    action: "lto_archive",
    connectorKey: "archive.lto",
    connectorId: "",
    profileId: "",
    mappingId: "",
    label: "",
    bxfMessageType: "content",
    bxfAssetId: "",
    bxfTitle: "",
  };
}

export function isBxf(f: DeliverForm): boolean {
  return f.connectorKey.trim() === BXF_CONNECTOR;
}

// The connector keys to offer: those of the delivering categories, in the order given, once each.
export function deliverKeys(capabilities: { id: string; category: string }[]): string[] {
  const keys: string[] = [];
  for (const c of capabilities) if (DELIVER_CATEGORIES.includes(c.category) && !keys.includes(c.id)) keys.push(c.id);
  return keys;
}

export type DeployedName = DeployedRecordName;

export interface Choice {
  value: string;
  label: string;
}

export type DeployedKind = "connectors" | "profiles" | "mappings";

// The deployed records a picker offers for the form's connector: connectors of its key;
// profiles and mappings that belong to the chosen connector or key, or to none. Each is
// shown by its name (its id beside it when two share one, the id alone when it has none).
export function deployedChoices(
  records: Record<DeployedKind, DeployedName[]>,
  kind: DeployedKind,
  f: Pick<DeliverForm, "connectorKey" | "connectorId">,
): Choice[] {
  const key = f.connectorKey.trim();
  const fits = (r: DeployedName) => {
    if (kind === "connectors") return r.connector_key === key;
    if (r.connector_id === null && r.connector_key === null) return true;
    return (r.connector_id !== null && r.connector_id === f.connectorId) || r.connector_key === key;
  };
  const offered = records[kind].filter(fits);
  return offered.map((r) => {
    const shared = r.name !== "" && offered.some((o) => o !== r && o.name === r.name);
    return { value: r.id, label: r.name === "" ? r.id : shared ? `${r.name} (${r.id})` : r.name };
  });
}

// The form with each deployed choice that its pickers no longer offer (the connector key
// or connector changed) cleared, so nothing hidden is sent.
export function keepOffered(f: DeliverForm, records: Record<DeployedKind, DeployedName[]>): void {
  const offered = (kind: DeployedKind, value: string) =>
    value === "" || deployedChoices(records, kind, f).some((c) => c.value === value);
  if (!offered("connectors", f.connectorId)) f.connectorId = "";
  if (!offered("profiles", f.profileId)) f.profileId = "";
  if (!offered("mappings", f.mappingId)) f.mappingId = "";
}

export function sourceLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

// The job's payload; `missing` names what the form still needs.
export type Missing = "sources" | "connector" | "bxfAssetId" | "bxfTitle";

export function payloadFromForm(f: DeliverForm): { payload: Record<string, unknown> } | { missing: Missing } {
  const sources = sourceLines(f.sources);
  if (sources.length === 0) return { missing: "sources" };
  const key = f.connectorKey.trim();
  if (key === "") return { missing: "connector" };
  const payload: Record<string, unknown> = { source_paths: sources, connector_key: key };
  const optional: [string, string][] = [
    ["connector_id", f.connectorId],
    ["profile_id", f.profileId],
    ["mapping_id", f.mappingId],
  ];
  for (const [name, value] of optional) if (value.trim() !== "") payload[name] = value.trim();
  if (f.label.trim() !== "") payload[f.action === "lto_archive" ? "archive_label" : "package_label"] = f.label;
  // A BXF document without the material's id and title tells playout nothing.
  if (isBxf(f)) {
    if (f.bxfAssetId.trim() === "") return { missing: "bxfAssetId" };
    if (f.bxfTitle.trim() === "") return { missing: "bxfTitle" };
    payload.message_type = f.bxfMessageType;
    payload.asset_id = f.bxfAssetId.trim();
    payload.title = f.bxfTitle.trim();
  }
  return { payload };
}

export interface DeliveryOutcome {
  outputPath: string | null;
  externalJobId: string | null;
  diagnostics: string[];
}

// What a finished job's result says; null while there is none or it cannot be read.
export function outcomeOf(resultJson: string | null): DeliveryOutcome | null {
  if (!resultJson) return null;
  let r: unknown;
  try {
    r = JSON.parse(resultJson);
  } catch {
    return null;
  }
  if (typeof r !== "object" || r === null || Array.isArray(r)) return null;
  const o = r as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  const diagnostics = Array.isArray(o.diagnostics) ? o.diagnostics.filter((d): d is string => typeof d === "string") : [];
  // A receiver that refused the message made no job: the id the result carries then names nothing.
  const externalJobId = o.success === false ? null : text(o.external_job_id);
  return { outputPath: text(o.output_path), externalJobId, diagnostics };
}
