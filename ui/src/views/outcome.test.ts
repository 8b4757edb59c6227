import { describe, expect, it } from "vitest";
import { hasWarnings, offloadWarnings } from "./outcome";

describe("offloadWarnings", () => {
  it.each([
    ["a clean offload", { all_ok: true, verified: true, destinations: [{ dest_dir: "/d1", ok: true, error: null }] }, [], {}],
    ["Verify off", { all_ok: true, verified: false, destinations: [] },
      ["Not verified: Verify was off, so the copies were not read back."], {}],
    ["no ASC MHL on one destination", { all_ok: true, verified: true,
      destinations: [{ dest_dir: "/d1", ok: true, error: null }, { dest_dir: "/d2", ok: true, error: "ASC MHL could not be written: x" }] },
      [], { "/d2": "No ASC MHL hash list written here: ASC MHL could not be written: x" }],
    ["the card's folder passed over on one destination", { all_ok: true, verified: true,
      destinations: [{ dest_dir: "/d1", root: "/d1/A001_2", ok: true, error: null, passed_over: "/d1/A001",
        passed_over_reason: "generation 0001_x.mhl listed in the chain is missing" },
      { dest_dir: "/d2", root: "/d2/A001_2", ok: true, error: null }] },
      [], { "/d1": "Copied into /d1/A001_2 instead of /d1/A001, whose ASC MHL history is damaged: generation 0001_x.mhl listed in the chain is missing" }],
    ["passed over and no ASC MHL", { all_ok: false, verified: true,
      destinations: [{ dest_dir: "/d1", root: "/d1/A001_2", ok: true, error: "e", passed_over: "/d1/A001", passed_over_reason: "r" }] },
      [], { "/d1": "Copied into /d1/A001_2 instead of /d1/A001, whose ASC MHL history is damaged: r No ASC MHL hash list written here: e" }],
    ["a failed destination is not a warning", { all_ok: false, verified: true,
      destinations: [{ dest_dir: "/d1", ok: false, error: null }] }, [], {}],
  ])("%s", (_name, result, general, byDestination) => {
    const w = offloadWarnings(JSON.stringify(result));
    expect(w).toEqual({ general, byDestination });
    expect(hasWarnings(w)).toBe(general.length > 0 || Object.keys(byDestination).length > 0);
  });

  it.each([["not json"], [null], ["[1]"]])("reads nothing from %s", (text) =>
    expect(offloadWarnings(text)).toEqual({ general: [], byDestination: {} }),
  );
});
