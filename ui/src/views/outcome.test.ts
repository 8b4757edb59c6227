import { describe, expect, it } from "vitest";
import { hasWarnings, offloadWarnings } from "./outcome";

describe("offloadWarnings", () => {
  it.each([
    ["a clean offload", { all_ok: true, verified: true, destinations: [{ dest_dir: "/d1", ok: true, error: null }] }, [], {}],
    ["Verify off", { all_ok: true, verified: false, destinations: [] },
      ["Not verified: Verify was off, so the copies were not read back."], {}, false],
    ["no ASC MHL on one destination", { all_ok: true, verified: true,
      destinations: [{ dest_dir: "/d1", ok: true, error: null }, { dest_dir: "/d2", ok: true, error: "ASC MHL could not be written: x" }] },
      [], { "/d2": "No ASC MHL hash list written here: ASC MHL could not be written: x" }, false],
    ["the card's folder passed over on one destination", { all_ok: true, verified: true,
      destinations: [{ dest_dir: "/d1", root: "/d1/A001_2", ok: true, error: null, passed_over: "/d1/A001",
        passed_over_reason: "generation 0001_x.mhl listed in the chain is missing" },
      { dest_dir: "/d2", root: "/d2/A001_2", ok: true, error: null }] },
      [], { "/d1": "Copied into /d1/A001_2 instead of /d1/A001, whose ASC MHL history is damaged: generation 0001_x.mhl listed in the chain is missing" }, false],
    ["passed over and no ASC MHL", { all_ok: false, verified: true,
      destinations: [{ dest_dir: "/d1", root: "/d1/A001_2", ok: true, error: "e", passed_over: "/d1/A001", passed_over_reason: "r" }] },
      [], { "/d1": "Copied into /d1/A001_2 instead of /d1/A001, whose ASC MHL history is damaged: r No ASC MHL hash list written here: e" }, false],
    ["a failed destination is not a warning", { all_ok: false, verified: true,
      destinations: [{ dest_dir: "/d1", ok: false, error: null }] }, [], {}],
    ["the result's own sentences, but those said per destination or for Verify off", { all_ok: true, verified: false,
      destinations: [{ dest_dir: "/d1", ok: true, error: "ASC MHL could not be written: x" }],
      warnings: ["Not verified: the copies were not read back (Verify was off)",
        "/d1: every file arrived, but no ASC MHL generation was written: x",
        "Report not written to /d1/A001: /d1/A001/_Holvex is a FIFO, not a folder",
        "Removed a FIFO at /d1/A001/.holvex-offload.json.tmp-holvex, a name Holvex keeps for its own file", 7, ""] },
      ["Not verified: Verify was off, so the copies were not read back.",
        "Report not written to /d1/A001: /d1/A001/_Holvex is a FIFO, not a folder",
        "Removed a FIFO at /d1/A001/.holvex-offload.json.tmp-holvex, a name Holvex keeps for its own file"],
      { "/d1": "No ASC MHL hash list written here: ASC MHL could not be written: x" }, false],
    ["notes beside a whole proof: a report not written, what was taken away at our names", { all_ok: true, verified: true,
      destinations: [{ dest_dir: "/d1", ok: true, error: null }],
      warnings: ["Report not written to /d1/A001: /d1/A001/_Holvex is a FIFO, not a folder",
        "Removed a symbolic link at /d1/A001/ascmhl/ascmhl_chain.tmp-holvex, a name Holvex keeps for its own file"] },
      ["Report not written to /d1/A001: /d1/A001/_Holvex is a FIFO, not a folder",
        "Removed a symbolic link at /d1/A001/ascmhl/ascmhl_chain.tmp-holvex, a name Holvex keeps for its own file"], {}, true],
    ["any other sentence of the result is a gap in the proof", { all_ok: true, verified: true,
      destinations: [{ dest_dir: "/d1", ok: true, error: null }], warnings: ["CLIP/a\u0001.mov cannot be named in a hash list"] },
      ["CLIP/a\u0001.mov cannot be named in a hash list"], {}, false],
  ])("%s", (_name, result, general, byDestination, proven = true) => {
    const w = offloadWarnings(JSON.stringify(result));
    expect(w).toEqual({ general, byDestination, proven });
    expect(hasWarnings(w)).toBe(general.length > 0 || Object.keys(byDestination).length > 0);
  });

  it.each([["not json"], [null], ["[1]"]])("reads nothing from %s", (text) =>
    expect(offloadWarnings(text)).toEqual({ general: [], byDestination: {}, proven: true }),
  );
});
