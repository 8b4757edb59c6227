import { describe, expect, it } from "vitest";
import { BRIDGE_MISSING, createBridge, errorText } from "./bridge";
import { activeOffloads, disabledMessage, removableMediaEnabled } from "./commands";
import { fakeNative } from "./fake";

describe("invoke", () => {
  it("passes the command and its arguments and resolves with the reply", async () => {
    const f = fakeNative({ get_busy_state: { ok: { active_offloads: 2 } } });
    const b = createBridge(f.native);
    await expect(b.invoke("get_busy_state")).resolves.toEqual({ active_offloads: 2 });
    await b.invoke("get_busy_state", { cardId: "card-1" });
    expect(f.calls).toEqual([
      { cmd: "get_busy_state", args: {} },
      { cmd: "get_busy_state", args: { cardId: "card-1" } },
    ]);
  });

  it.each([
    ["a native message string", "Command nope not found", "Command nope not found"],
    ["an Error", new Error("boom"), "boom"],
    ["an object it cannot read", { code: 3 }, "Unknown error"],
    ["undefined", undefined, "Unknown error"],
  ])("rejects with a plain string for %s", async (_name, reason, text) => {
    const b = createBridge(fakeNative({ x_command: { err: reason } }).native);
    await expect(b.invoke("x_command")).rejects.toBe(text);
  });

  it("rejects every call when the page has no native bridge", async () => {
    await expect(createBridge(undefined).invoke("get_cards")).rejects.toBe(BRIDGE_MISSING);
  });
});

describe("errorText", () => {
  const fallback = "Failed to read the card.";
  it.each([
    ["a string that is not blank, unchanged", "  Eject error: busy ", "  Eject error: busy "],
    ["a blank string", "  \n", fallback],
    ["an empty string", "", fallback],
    ["an Error's message", new Error("boom"), "boom"],
    ["a card status in error", { Error: "Card removed" }, "Card removed"],
    ["one member under any name", { reason: "Disk full" }, "Disk full"],
    ["one member that is an empty string", { Error: "" }, fallback],
    ["one member that is not a string", { code: 3 }, fallback],
    ["a text member message among others", { code: 3, message: "Not found" }, "Not found"],
    ["a message that is not text", { code: 3, message: 42 }, fallback],
    ["two members, neither message", { a: "x", b: "y" }, fallback],
    ["an empty object", {}, fallback],
    ["an array", ["x"], fallback],
    ["null", null, fallback],
    ["undefined", undefined, fallback],
    ["a number", 7, fallback],
  ])("%s", (_name, reason, text) => {
    expect(errorText(reason, fallback)).toBe(text);
  });

  it("falls back to the interface language's unknown error", () => {
    expect(errorText(undefined)).toBe("Unknown error");
  });
});

describe("listen", () => {
  it("delivers events until unlistened, and unlisten is idempotent", () => {
    const f = fakeNative({});
    const b = createBridge(f.native);
    const seen: unknown[] = [];
    const off = b.listen<{ n: number }>("job-progress", (p) => seen.push(p.n));
    f.emit("job-progress", { n: 1 });
    f.emit("other", { n: 9 });
    off();
    off();
    f.emit("job-progress", { n: 2 });
    expect(seen).toEqual([1]);
    expect(f.listeners.get("job-progress")?.size).toBe(0);
  });

  it("is a no-op without a native bridge", () => {
    const off = createBridge(undefined).listen("x", () => {
      throw new Error("never called");
    });
    expect(() => off()).not.toThrow();
  });
});

describe("command helpers", () => {
  it.each([
    [{ removable_media_enabled: false, admin_required_at_launch: false, launch_mode: "normal" }, false],
    [{ removable_media_enabled: true, admin_required_at_launch: false, launch_mode: "normal" }, true],
    [{ admin_required_at_launch: false, launch_mode: "normal" }, true],
  ] as const)("removable media for %j is %s", (caps, enabled) => {
    expect(removableMediaEnabled(caps)).toBe(enabled);
  });

  it.each([
    ["windows_limited_uac_declined", "Card ingest is disabled because the Windows administrator prompt was declined at launch."],
    ["windows_limited_elevation_failed", "Card ingest is disabled because Holvex could not relaunch with Windows administrator rights."],
    ["normal", "Card ingest is disabled because Windows administrator rights are required at launch."],
  ])("explains launch mode %s", (mode, text) => {
    expect(disabledMessage(mode)).toBe(text);
  });

  it.each([
    [{ err: "Database error: locked" }, 0],
    [{ ok: { active_offloads: 3 } }, 3],
  ])("reads the running offloads from %j as %d", async (answer, count) => {
    const b = createBridge(fakeNative({ get_busy_state: answer }).native);
    await expect(activeOffloads(b)).resolves.toBe(count);
  });
});
