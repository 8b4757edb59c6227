// The integrations screen's pure parts: the drafts of its panel and the texts its replies
// are shown as.
import type { ConnectorJobResult, IntegrationCapability } from "../../bridge/commands";

export interface IntegrationDraft {
  key: string;
  config: string;
  action: string;
  payload: string;
}

export function emptyDraft(): IntegrationDraft {
  return { key: "", config: "{}", action: "", payload: "{}" };
}

// Choosing a capability fills the key and, while none is typed, its first action.
export function pickCapability(draft: IntegrationDraft, cap: IntegrationCapability): IntegrationDraft {
  return { ...draft, key: cap.id, action: draft.action.trim() === "" ? (cap.actions[0] ?? "") : draft.action };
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
