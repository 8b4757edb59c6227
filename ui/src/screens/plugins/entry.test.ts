import { describe, expect, it } from "vitest";
import { readPastedEntry } from "./entry";

describe("pasted registry entry", () => {
  it.each([
    ["", { ok: false, reason: "empty" }],
    ["  \n ", { ok: false, reason: "empty" }],
    ["{name:", { ok: false, reason: "json" }],
    ['"text"', { ok: false, reason: "shape" }],
    ["null", { ok: false, reason: "shape" }],
    ["42", { ok: false, reason: "shape" }],
  ])("refuses %j", (text, want) => {
    expect(readPastedEntry(text)).toEqual(want);
  });

  it("passes objects and arrays on unchanged for the native reader", () => {
    const obj = { name: "barcam", version: "2.0.0", description: "d", download_url: "https://h/x", signature: "ab", extra: 1 };
    expect(readPastedEntry(JSON.stringify(obj))).toEqual({ ok: true, entry: obj });
    expect(readPastedEntry('["n","1","d","https://h/x","s"]')).toEqual({ ok: true, entry: ["n", "1", "d", "https://h/x", "s"] });
  });
});
