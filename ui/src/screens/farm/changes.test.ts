import { describe, expect, it } from "vitest";
import { createBridge, type NativeBridge } from "../../bridge/bridge";
import type { RenderFarmConfig } from "../../bridge/commands";
import { FarmChanges } from "./changes";

const DEFAULTS: RenderFarmConfig = {
  enabled: true, mode: "Coordinator", cluster_name: "holvex-farm", port: 9847, psk: "", max_concurrent_jobs: 2,
  auto_discovery: true, heartbeat_interval_secs: 1, heartbeat_timeout_secs: 30, psk_set: true,
};

// A station whose commands each take as long as the test lets them: one is answered when the
// test releases it, the others at once. Calls are recorded as they start.
function station() {
  let config: RenderFarmConfig = { ...DEFAULTS };
  const started: string[] = [];
  const held = new Map<string, () => void>();
  const hold = new Set<string>();
  const native: NativeBridge = {
    invoke(cmd, args) {
      started.push(cmd);
      const a = args as { mode?: RenderFarmConfig["mode"]; config?: RenderFarmConfig };
      const apply = () => {
        if (cmd === "enable_render_farm") config = { ...config, enabled: true, mode: a.mode! };
        if (cmd === "disable_render_farm") config = { ...config, enabled: false, mode: "Standalone" };
        if (cmd === "set_farm_config") config = { ...a.config!, psk_set: a.config!.psk !== null };
        return cmd === "get_farm_config" ? { ...config } : null;
      };
      if (!hold.has(cmd)) return Promise.resolve(apply());
      return new Promise((resolve) => held.set(cmd, () => resolve(apply())));
    },
    listen: () => () => undefined,
  };
  return { native, started, hold, held, config: () => config };
}

describe("the farm screen's changes", () => {
  it("a save pressed while a role change is on its way keeps the new role", async () => {
    const s = station();
    s.hold.add("enable_render_farm");
    const changes = new FarmChanges(createBridge(s.native));
    // The form as the screen had it, in the coordinator days, with a new cluster name.
    const form = { ...DEFAULTS, cluster_name: "nobody-coordinates" };
    const enabled = changes.enable("Worker");
    const saved = changes.save(form);
    await Promise.resolve();
    expect(s.started).toEqual(["enable_render_farm"]);
    s.held.get("enable_render_farm")!();
    await Promise.all([enabled, saved]);
    expect(s.started).toEqual(["enable_render_farm", "get_farm_config", "set_farm_config"]);
    expect(s.config()).toMatchObject({ enabled: true, mode: "Worker", cluster_name: "nobody-coordinates" });
  });

  it("a role change pressed while a save is on its way waits for it", async () => {
    const s = station();
    s.hold.add("set_farm_config");
    const changes = new FarmChanges(createBridge(s.native));
    const saved = changes.save({ ...DEFAULTS, cluster_name: "renamed" });
    const disabled = changes.disable();
    await new Promise((r) => setTimeout(r, 0));
    expect(s.started).toEqual(["get_farm_config", "set_farm_config"]);
    s.held.get("set_farm_config")!();
    await Promise.all([saved, disabled]);
    expect(s.started[s.started.length - 1]).toBe("disable_render_farm");
    expect(s.config()).toMatchObject({ enabled: false, mode: "Standalone", cluster_name: "renamed" });
  });

  it("a refused change does not stop the next, and clearing sends a null key", async () => {
    const s = station();
    const native: NativeBridge = {
      invoke: (cmd, args) =>
        cmd === "enable_render_farm" ? Promise.reject("Render farm error: refused") : s.native.invoke(cmd, args),
      listen: s.native.listen,
    };
    const changes = new FarmChanges(createBridge(native));
    await expect(changes.enable("Worker")).rejects.toBeDefined();
    await changes.save({ ...DEFAULTS, psk: "typed-but-cleared" }, true);
    expect(s.config()).toMatchObject({ psk: null, mode: "Coordinator", enabled: true });
  });
});
