import { describe, expect, it } from "vitest";
import type { FarmStatus, RenderFarmConfig } from "../bridge/commands";
import { badgeText } from "./farm";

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
