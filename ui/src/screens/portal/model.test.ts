import { describe, expect, it } from "vitest";
import type { PortalSyncConfig } from "../../bridge/commands";
import { configFromForm, formFromConfig } from "./model";

const stored: PortalSyncConfig = {
  enabled: true,
  admin_api_url: "https://portal.example",
  station_id: "st 1",
  station_secret: null,
  auth_token: "",
  org_id: "org",
  site_id: null,
  max_batch_size: 100,
  poll_interval_secs: 10,
  backoff_initial_secs: 5,
  backoff_max_secs: 300,
  deployment_poll_interval_secs: 30,
  telemetry_enabled: true,
};

describe("portal settings form", () => {
  it("saves back what it was given, a stored secret as null", () => {
    const f = formFromConfig(stored);
    expect(f.secret).toBe("");
    expect(f.secretStored).toBe(true);
    expect(f.tokenStored).toBe(false);
    expect(configFromForm(f)).toEqual({ config: stored });
  });

  it.each([
    ["typed secret replaces the stored one", { secret: "new" }, { station_secret: "new" }],
    ["typed token", { token: " t " }, { auth_token: " t " }],
    ["site trimmed", { siteId: " s1 " }, { site_id: "s1" }],
    ["blank site is none", { siteId: "  " }, { site_id: null }],
  ])("%s", (_name, change, expected) => {
    const r = configFromForm({ ...formFromConfig(stored), ...change });
    expect(r).toEqual({ config: { ...stored, ...expected } });
  });

  it.each([["-1"], ["1.5"], [""], ["1e3"], ["99999999999999999999"]])("refuses %j as a number", (text) => {
    const f = formFromConfig(stored);
    f.numbers.poll_interval_secs = text;
    expect(configFromForm(f)).toEqual({ invalid: ["poll_interval_secs"] });
  });
});
