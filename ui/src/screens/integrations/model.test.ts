import { describe, expect, it } from "vitest";
import type { ConnectorJobResult, IntegrationField } from "../../bridge/commands";
import { emptyDraft, numberOf, objectFromFields, objectFromText, pickCapability, replyText, runSummary } from "./model";

describe("integrations model", () => {
  it("a picked capability sets the key, and the first action unless the chosen one is offered", () => {
    const cap = { id: "broadcast.mos", category: "broadcast", actions: ["mos_connect", "mos_send_object"] };
    const fresh = pickCapability(emptyDraft(), cap);
    expect(fresh).toMatchObject({ key: "broadcast.mos", action: "mos_connect" });
    expect(pickCapability({ ...fresh, action: "mos_send_object" }, cap).action).toBe("mos_send_object");
    expect(pickCapability({ ...emptyDraft(), action: "file_delivery" }, cap).action).toBe("mos_connect");
    expect(pickCapability(emptyDraft(), { id: "x", category: "c", actions: [] }).action).toBe("");
  });

  const field = (name: string, kind: string, extra: Partial<IntegrationField> = {}): IntegrationField => ({
    name, kind, required: false, unit: null, choices: [], ...extra,
  });

  it("a form sends only what was entered, each value of its kind", () => {
    const fields = [
      field("host", "text", { required: true }),
      field("port", "number"),
      field("rate_limit_mbps", "number", { unit: "Mbit/s" }),
      field("create_remote_dir", "boolean"),
      field("verify", "boolean"),
      field("api_key", "secret"),
      field("metadata.source_paths", "list"),
      field("message_type", "choice", { choices: ["content", "as_run"] }),
      field("profile_id", "profile"),
    ];
    expect(objectFromFields(fields, {
      host: "  ingest.example ", port: "22", rate_limit_mbps: "", create_remote_dir: false, api_key: " k ",
      "metadata.source_paths": "/a.mov\n\n  /b.mov \n", message_type: "as_run", profile_id: "",
    }, false)).toEqual({
      value: { host: "ingest.example", port: 22, create_remote_dir: false, api_key: " k ",
        metadata: { source_paths: ["/a.mov", "/b.mov"] }, message_type: "as_run" },
    });
    // Required fields are asked for only when the form is to be run; a bad number always.
    expect(objectFromFields(fields, {}, false)).toEqual({ value: {} });
    expect(objectFromFields(fields, { port: "22 s" }, true)).toEqual({
      problems: [{ kind: "required", field: "host" }, { kind: "number", field: "port" }],
    });
    for (const bad of ["1e3", "0x10", "12 s", "", "-", "1."]) expect(numberOf(bad)).toBeNull();
    expect(numberOf(" 2.5 ")).toBe(2.5);
    expect(numberOf("-3")).toBe(-3);
  });

  it("a configuration typed as text is one JSON object, or a problem in words", () => {
    expect(objectFromText("")).toEqual({ value: {} });
    expect(objectFromText(' { "a": 1 } ')).toEqual({ value: { a: 1 } });
    expect(objectFromText('{"a": 1,}')).toEqual({ problems: [{ kind: "notJson" }] });
    for (const notObject of ["[1]", "null", "7", '"x"']) expect(objectFromText(notObject)).toEqual({ problems: [{ kind: "notObject" }] });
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
