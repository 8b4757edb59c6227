import { describe, expect, it } from "vitest";
import type { ConnectorJobResult } from "../../bridge/commands";
import { emptyDraft, pickCapability, replyText, runSummary } from "./model";

describe("integrations model", () => {
  it("a picked capability fills the key and the first action only while none is typed", () => {
    const cap = { id: "broadcast.mos", category: "broadcast", actions: ["mos_connect", "mos_send_object"] };
    const fresh = pickCapability(emptyDraft(), cap);
    expect(fresh).toMatchObject({ key: "broadcast.mos", action: "mos_connect", config: "{}", payload: "{}" });
    const typed = pickCapability({ ...emptyDraft(), action: "file_delivery", config: '{"a":1}' }, cap);
    expect(typed).toMatchObject({ key: "broadcast.mos", action: "file_delivery", config: '{"a":1}' });
    expect(pickCapability(emptyDraft(), { id: "x", category: "c", actions: [] }).action).toBe("");
  });

  it("a run is summed up by its paths and then its diagnostics", () => {
    const r: ConnectorJobResult = {
      success: true,
      connector_key: "storage.nfs",
      job_type: "file_delivery",
      output_path: "/mnt/share",
      manifest_path: "/mnt/share/delivery_20250101T000000Z.manifest.json",
      checksum: null,
      checksum_summary: {},
      external_job_id: null,
      external_asset_id: null,
      diagnostics: ["Delivered files to /mnt/share"],
      details: {},
    };
    expect(runSummary(r)).toEqual([
      "/mnt/share",
      "/mnt/share/delivery_20250101T000000Z.manifest.json",
      "Delivered files to /mnt/share",
    ]);
    expect(runSummary({ ...r, output_path: null, manifest_path: null, diagnostics: [] })).toEqual([]);
    expect(replyText({ valid: false, errors: ["a is required"] })).toBe('{\n  "valid": false,\n  "errors": [\n    "a is required"\n  ]\n}');
  });
});
