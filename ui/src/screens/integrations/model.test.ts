import { describe, expect, it } from "vitest";
import type { ConnectorJobResult, IntegrationField, IntegrationHealthResult } from "../../bridge/commands";
import {
  emptyDraft,
  healthLines,
  healthTitle,
  numberOf,
  objectFromFields,
  objectFromText,
  pickCapability,
  replyText,
  responseTimeText,
  runLines,
} from "./model";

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

  const line = (label: string | null, value: string) => ({ label, value });
  const health = (status: string, message: string | null, latency_ms: number | null): IntegrationHealthResult => ({
    status, message, latency_ms,
  });

  it.each([
    ["an endpoint that answers", health("healthy", "HTTP 200 OK", 42), "Healthy",
      [line("HTTP status", "200 OK"), line("Response time", "42 ms")]],
    ["an endpoint that answers an error", health("degraded", "HTTP 503 Service Unavailable", 1250), "Degraded",
      [line("HTTP status", "503 Service Unavailable"), line("Response time", "1.3 s")]],
    // A probe on loopback can take under a millisecond; that is still its time.
    ["a quick probe", health("healthy", "HTTP 204 No Content", 0), "Healthy",
      [line("HTTP status", "204 No Content"), line("Response time", "0 ms")]],
    // The local checks answer 0 for a time they never measured.
    ["a local adapter", health("healthy", "local builtin adapter", 0), "Healthy", [line(null, "local builtin adapter")]],
    ["a missing program", health("unhealthy", "ffmpeg not found: ffmpeg", null), "Unhealthy",
      [line(null, "ffmpeg not found: ffmpeg")]],
    ["a setting missing", health("failed", "endpoint_url missing", null), "Failed", [line(null, "endpoint_url missing")]],
    ["a library's own word", health("ok", null, 5), "ok", [line("Response time", "5 ms")]],
    ["a word that is an Object member", health("constructor", null, null), "constructor", []],
  ] as const)("health: %s", (_name, r, title, lines) => {
    expect(healthTitle(r.status)).toBe(title);
    expect(healthLines(r)).toEqual(lines);
  });

  it.each([
    [0, "0 ms"], [999.4, "999 ms"], [999.6, "1.0 s"], [1250, "1.3 s"], [59_949, "59.9 s"], [59_960, "0:01:00"],
    [61_000, "0:01:01"], [Number.NaN, "0 ms"], [-5, "0 ms"],
  ])("a response time of %s ms reads %s", (ms, text) => expect(responseTimeText(ms)).toBe(text));

  const run: ConnectorJobResult = {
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
  const digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const many = Object.fromEntries(Array.from({ length: 23 }, (_, i) => [`C${String(i).padStart(3, "0")}.mov`, digest]));

  it.each([
    ["paths, then the adapter's words", run, [
      line("Output", "/mnt/share"),
      line("Manifest", "/mnt/share/delivery_20250101T000000Z.manifest.json"),
      line(null, "Delivered files to /mnt/share"),
    ]],
    ["nothing set but success", { ...run, output_path: null, manifest_path: null, checksum_summary: null, diagnostics: [] }, []],
    ["every optional field, the summary's copy of the checksum left out", {
      ...run, output_path: "/out/day1.edl", manifest_path: "/out/day1.edl.manifest.json", checksum: digest,
      checksum_summary: { sha256: digest, files: 2 }, external_job_id: "ARC-43", external_asset_id: "editorial-7",
      diagnostics: ["Generated export", "2 clips without timecode"],
    }, [
      line("Output", "/out/day1.edl"),
      line("Manifest", "/out/day1.edl.manifest.json"),
      line("Checksum", digest),
      line("External job ID", "ARC-43"),
      line("External asset ID", "editorial-7"),
      line("files", "2"),
      line(null, "Generated export"),
      line(null, "2 clips without timecode"),
    ]],
    ["a delivery's checksums by file", { ...run, checksum_summary: { "A001C001.mov": digest, "A001C002.mov": "ab12" }, diagnostics: [] }, [
      line("Output", "/mnt/share"),
      line("Manifest", "/mnt/share/delivery_20250101T000000Z.manifest.json"),
      line("A001C001.mov", digest),
      line("A001C002.mov", "ab12"),
    ]],
    ["a file list with its total", {
      ...run, output_path: null, manifest_path: null, diagnostics: [],
      checksum_summary: { files: [{ path: "/card/A.mov", sha256: digest, size_bytes: 1_500_000_000 },
        { path: "/card/B.mov", sha256: null, size_bytes: 1 }, "junk"], total_bytes: 1_500_000_001 },
    }, [line("/card/A.mov", digest), line("Total size", "1.5 GB")]],
    // Nested or odd shapes are not guessed at: the full reply holds them.
    ["a nested summary", { ...run, output_path: null, manifest_path: null, diagnostics: [], checksum_summary: { a: { b: 1 } } }, []],
    ["a summary that is a list", { ...run, output_path: null, manifest_path: null, diagnostics: [], checksum_summary: [1] }, []],
  ] as const)("run: %s", (_name, r, lines) => expect(runLines(r as ConnectorJobResult)).toEqual(lines));

  it("a long checksum summary shows its first files and how many more", () => {
    const lines = runLines({ ...run, output_path: null, manifest_path: null, diagnostics: [], checksum_summary: many });
    expect(lines).toHaveLength(21);
    expect(lines[0]).toEqual(line("C000.mov", digest));
    expect(lines[20]).toEqual(line(null, "… and 3 more"));
  });

  it("the full reply is the record as indented JSON", () => {
    expect(replyText({ valid: false, errors: ["a is required"] })).toBe('{\n  "valid": false,\n  "errors": [\n    "a is required"\n  ]\n}');
  });
});
