// Reading a registry entry the user pasted: one JSON object or array, checked by the native
// side when it is installed; and finding the entry of an offered update.
import type { PluginRegistryEntry, PluginUpdateInfo } from "../../bridge/commands";

export type EntryMember = "name" | "version" | "description" | "download_url" | "signature";
export const ENTRY_MEMBERS: readonly EntryMember[] = ["name", "version", "description", "download_url", "signature"];

export type PastedEntry =
  | { ok: true; entry: PluginRegistryEntry }
  | { ok: false; reason: "empty" | "json" | "shape" }
  | { ok: false; reason: "missing"; member: EntryMember };

export function readPastedEntry(text: string): PastedEntry {
  if (text.trim() === "") return { ok: false, reason: "empty" };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, reason: "json" };
  }
  // The native reader names what is missing or mistyped; only the outer shape is seen here.
  if (typeof value !== "object" || value === null) return { ok: false, reason: "shape" };
  // An object without one of the texts an install needs is said so by name, before it is sent.
  if (!Array.isArray(value)) {
    const o = value as Record<string, unknown>;
    const member = ENTRY_MEMBERS.find((k) => typeof o[k] !== "string");
    if (member) return { ok: false, reason: "missing", member };
  }
  return { ok: true, entry: value as PluginRegistryEntry };
}

// The registry's entry behind an update the check reported: same name, version, address and
// channel. None when the marketplace no longer offers it.
export function offeredEntry(entries: readonly PluginRegistryEntry[], u: PluginUpdateInfo): PluginRegistryEntry | undefined {
  return entries.find((e) => e.name === u.name && e.version === u.available_version && e.download_url === u.download_url
    && (e.channel ?? "stable") === u.channel);
}
