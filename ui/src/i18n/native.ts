// The fixed names the native side sends in English (built-in profiles and templates, check
// names, connector keys, action ids, modes), shown in the user's language by their id. A name
// this front end does not know (a plug-in's, a user's own) is shown as it came.
import { isMessageKey, t } from "./i18n";

// The text of `${prefix}.${id}` where the catalogues have it, else the fallback.
export function byId(prefix: string, id: string, fallback: string = id): string {
  const key = `${prefix}.${id}`;
  return isMessageKey(key) ? t(key) : fallback;
}

// A template's id as the catalogues key it: "News Quick Turnaround" -> "news_quick_turnaround".
export function nameId(name: string): string {
  return name.trim().toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_|_$/g, "");
}

export interface BuiltinNamed {
  id: string;
  name: string;
  description?: string | null;
}

// The built-in QC profiles keep their ids; a profile the user added shows its own words.
export function qcProfileName(p: Pick<BuiltinNamed, "id" | "name">): string {
  return byId("qc.profileName", p.id, p.name);
}

export function qcProfileDescription(p: BuiltinNamed): string {
  return byId("qc.profileDescription", p.id, p.description ?? "");
}

export function qcCheckName(id: string, fallback: string = id): string {
  return byId("qc.check", id, fallback);
}

export function workflowTemplateName(name: string): string {
  return byId("workflows.templateName", nameId(name), name);
}

export function workflowTemplateDescription(name: string, description: string | null | undefined): string {
  return byId("workflows.templateDescription", nameId(name), description ?? "");
}

export function schemaTemplateName(name: string): string {
  return byId("schemas.templateName", nameId(name), name);
}

// "editorial.edl" -> "EDL (CMX 3600)"; the key itself for a connector of a plug-in.
export function connectorLabel(key: string): string {
  return byId("connector.label", key.replace(/\./g, "_"), key);
}

export function connectorCategoryLabel(category: string): string {
  return byId("connector.category", category);
}

// What a connector does, as the workflow step or the delivery of the same work names it.
export function connectorActionLabel(action: string): string {
  return byId("workflows.kind", action, byId("connector.action", action));
}

export function channelTypeLabel(type: string): string {
  return byId("channels.type", type);
}
