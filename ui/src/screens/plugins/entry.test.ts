import { describe, expect, it } from "vitest";
import { offeredEntry, readPastedEntry } from "./entry";

describe("pasted registry entry", () => {
  it.each([
    ["", { ok: false, reason: "empty" }],
    ["  \n ", { ok: false, reason: "empty" }],
    ["{name:", { ok: false, reason: "json" }],
    ['"text"', { ok: false, reason: "shape" }],
    ["null", { ok: false, reason: "shape" }],
    ["42", { ok: false, reason: "shape" }],
    ['{"name":"barcam","description":"d","download_url":"https://h/x","signature":"ab"}',
      { ok: false, reason: "missing", member: "version" }],
    ['{"name":"barcam","version":2,"description":"d","download_url":"https://h/x","signature":"ab"}',
      { ok: false, reason: "missing", member: "version" }],
    ['{"version":"1","description":"d","download_url":"https://h/x"}', { ok: false, reason: "missing", member: "name" }],
  ])("refuses %j", (text, want) => {
    expect(readPastedEntry(text)).toEqual(want);
  });

  it("passes objects and arrays on unchanged for the native reader", () => {
    const obj = { name: "barcam", version: "2.0.0", description: "d", download_url: "https://h/x", signature: "ab", extra: 1 };
    expect(readPastedEntry(JSON.stringify(obj))).toEqual({ ok: true, entry: obj });
    expect(readPastedEntry('["n","1","d","https://h/x","s"]')).toEqual({ ok: true, entry: ["n", "1", "d", "https://h/x", "s"] });
  });
});

describe("the entry behind an offered update", () => {
  const entry = (version: string, channel?: string, url = "https://m/barcam.so") =>
    ({ name: "barcam", version, description: "d", download_url: url, signature: "ab", ...(channel ? { channel } : {}) });
  const update = { name: "barcam", installed_version: "1.2.9", available_version: "2.0.0",
    download_url: "https://m/barcam.so", channel: "stable" };

  it("takes the entry of the same name, version, address and channel, a missing channel being stable", () => {
    const entries = [entry("2.0.0", "beta"), entry("1.9.0"), entry("2.0.0")];
    expect(offeredEntry(entries, update)).toBe(entries[2]);
    expect(offeredEntry(entries, { ...update, channel: "beta" })).toBe(entries[0]);
  });

  it.each([
    ["withdrawn", [entry("1.9.0")]],
    ["moved to another address", [entry("2.0.0", undefined, "https://m/other.so")]],
    ["renamed", [{ ...entry("2.0.0"), name: "Barcam" }]],
  ])("finds none when the update was %s", (_why, entries) => expect(offeredEntry(entries, update)).toBeUndefined());
});
