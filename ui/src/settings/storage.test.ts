import { describe, expect, it } from "vitest";
import {
  DEFAULT_OFFLOAD_LAYOUT,
  getOffloadLayout,
  getOffloadProject,
  getUiMode,
  OFFLOAD_LAYOUT_KEY,
  OFFLOAD_PROJECT_KEY,
  setOffloadLayout,
  setOffloadProject,
  setUiMode,
  UI_MODE_KEY,
  type KeyValueStore,
} from "./storage";

function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
  };
}

const refusing: KeyValueStore = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
};

describe("local storage keys", () => {
  it("uses the fixed key names", () => {
    expect([UI_MODE_KEY, OFFLOAD_LAYOUT_KEY, OFFLOAD_PROJECT_KEY]).toEqual([
      "holvex.uiMode",
      "holvex.offload.layout",
      "holvex.offload.project",
    ]);
  });

  it.each([
    ["empty storage", memoryStore(), "dit", "{project}/{date}/{card}", ""],
    ["refusing storage", refusing, "dit", "{project}/{date}/{card}", ""],
    ["no storage", undefined, "dit", "{project}/{date}/{card}", ""],
    [
      "stored values",
      memoryStore({ "holvex.uiMode": "enterprise", "holvex.offload.layout": "{card}", "holvex.offload.project": "Nord" }),
      "enterprise",
      "{card}",
      "Nord",
    ],
    ["an unknown mode", memoryStore({ "holvex.uiMode": "ENTERPRISE" }), "dit", DEFAULT_OFFLOAD_LAYOUT, ""],
  ])("reads %s", (_name, store, mode, layout, project) => {
    expect(getUiMode(store)).toBe(mode);
    expect(getOffloadLayout(store)).toBe(layout);
    expect(getOffloadProject(store)).toBe(project);
  });

  it("writes under the same keys and reads back", () => {
    const s = memoryStore();
    setUiMode("enterprise", s);
    setOffloadLayout("{date}/{card}", s);
    setOffloadProject("Fjord", s);
    expect(Object.fromEntries(s.data)).toEqual({
      "holvex.uiMode": "enterprise",
      "holvex.offload.layout": "{date}/{card}",
      "holvex.offload.project": "Fjord",
    });
    expect(getUiMode(s)).toBe("enterprise");
  });

  it("does not throw when storage refuses a write", () => {
    expect(() => setUiMode("dit", refusing)).not.toThrow();
  });
});
