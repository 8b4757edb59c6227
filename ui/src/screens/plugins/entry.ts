// Reading a registry entry the user pasted: one JSON object or array, checked by the native
// side when it is installed.
import type { PluginRegistryEntry } from "../../bridge/commands";

export type PastedEntry = { ok: true; entry: PluginRegistryEntry } | { ok: false; reason: "empty" | "json" | "shape" };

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
  return { ok: true, entry: value as PluginRegistryEntry };
}
