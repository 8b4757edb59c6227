import { describe, expect, it } from "vitest";
import { createBridge, type NativeBridge } from "./bridge";
import { downloadAndInstallUpdate, openDialog, RESTART_REFUSED, restartApp, thumbnailSrc, UPDATE_REFUSED } from "./shell";

function recorder(activeOffloads: number | "fails") {
  const calls: string[] = [];
  const native: NativeBridge = {
    invoke(cmd, args) {
      calls.push(cmd + (args && Object.keys(args).length ? " " + JSON.stringify(args) : ""));
      if (cmd === "get_busy_state")
        return activeOffloads === "fails" ? Promise.reject("Database error") : Promise.resolve({ active_offloads: activeOffloads });
      return Promise.resolve(null);
    },
    listen: () => () => {},
  };
  return { calls, b: createBridge(native) };
}

describe("shell operations", () => {
  it.each([
    [0, null, ["get_busy_state", "plugin:process|restart"]],
    ["fails", null, ["get_busy_state", "plugin:process|restart"]],
    [2, RESTART_REFUSED, ["get_busy_state"]],
  ] as const)("restart with %s offloads running", async (running, refusal, calls) => {
    const r = recorder(running);
    if (refusal) await expect(restartApp(r.b)).rejects.toBe(refusal);
    else await expect(restartApp(r.b)).resolves.toBeUndefined();
    expect(r.calls).toEqual(calls);
  });

  it("refuses to install an update while an offload runs", async () => {
    const r = recorder(1);
    await expect(downloadAndInstallUpdate(r.b)).rejects.toBe(UPDATE_REFUSED);
    expect(r.calls).toEqual(["get_busy_state"]);
  });

  it("sends the dialog options under `options`", async () => {
    const r = recorder(0);
    await openDialog({ directory: true, title: "Destination" }, r.b);
    expect(r.calls).toEqual(['plugin:dialog|open {"options":{"directory":true,"title":"Destination"}}']);
  });

  it.each([
    ["/data/thumbnails/a.jpg", "holvex-asset://localhost/data/thumbnails/a.jpg"],
    ["/data/thumb nails/#1?x%.jpg", "holvex-asset://localhost/data/thumb%20nails/%231%3Fx%25.jpg"],
    ["/d/日.png", "holvex-asset://localhost/d/%E6%97%A5.png"],
  ])("thumbnail URL for %s", (path, url) => {
    expect(thumbnailSrc(path)).toBe(url);
  });
});
