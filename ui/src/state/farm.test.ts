import { afterEach, describe, expect, it, vi } from "vitest";
import type { NativeBridge } from "../bridge/bridge";
import type { FarmStatus, RenderFarmConfig } from "../bridge/commands";
import { badgeText, farmState, refreshFarm } from "./farm";

// The station behind the page: its role, and the answers to get_farm_status the test holds.
const station = { config: undefined as RenderFarmConfig | undefined, held: [] as Array<() => void> };
const native: NativeBridge = {
  invoke(cmd) {
    if (cmd === "get_farm_config") return Promise.resolve(station.config);
    const now = station.config?.mode === "Coordinator" ? status(1, 1) : status(0, 0);
    return new Promise((resolve) => station.held.push(() => resolve(now)));
  },
  listen: () => () => undefined,
};
vi.stubGlobal("window", { __HOLVEX__: native });

const config = (enabled: boolean): RenderFarmConfig => ({
  enabled, mode: "Coordinator", cluster_name: "holvex-farm", port: 9847, psk: "", max_concurrent_jobs: 2,
  auto_discovery: true, heartbeat_interval_secs: 10, heartbeat_timeout_secs: 30, psk_set: false,
});
const status = (online: number, total: number) => ({ online_workers: online, total_workers: total }) as FarmStatus;

describe("farm badge", () => {
  it.each([
    ["not loaded", undefined, undefined, undefined],
    ["disabled", config(false), status(1, 1), undefined],
    ["enabled, no status yet", config(true), undefined, "Farm: 0/0 workers"],
    ["one of two online", config(true), status(1, 2), "Farm: 1/2 workers"],
  ])("%s", (_name, c, s, text) => expect(badgeText(c, s)).toBe(text));
});

describe("farm state", () => {
  afterEach(() => vi.useRealTimers());

  it("a refresh begun before a change of role does not draw the station as it was", async () => {
    vi.useFakeTimers();
    station.config = config(true);
    const before = refreshFarm();
    await vi.waitFor(() => expect(station.held.length).toBe(1));
    station.config = { ...config(true), mode: "Worker" };
    const after = refreshFarm();
    await vi.waitFor(() => expect(station.held.length).toBe(2));
    station.held[1]();
    await after;
    station.held[0]();
    await before;
    expect(badgeText(farmState().config, farmState().status)).toBe("Farm: 0/0 workers");
    expect(farmState().config?.mode).toBe("Worker");
  });
});
