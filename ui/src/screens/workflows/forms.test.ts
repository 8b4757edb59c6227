import { describe, expect, it } from "vitest";
import {
  clipOf,
  fieldFlag,
  fieldText,
  sameValue,
  settingsObject,
  defaultSettings,
  STEP_FORMS,
  withAddedLines,
  withClip,
  withFieldFlag,
  withFieldText,
  type StepField,
} from "./forms";
import { STEP_TYPES } from "./model";
import { en } from "../../i18n/messages/en";

describe("step settings forms", () => {
  it("give every step kind a form whose fields are labelled and whose kinds have words", () => {
    expect(Object.keys(STEP_FORMS).sort()).toEqual([...STEP_TYPES].sort());
    for (const kind of STEP_TYPES) {
      expect(en).toHaveProperty(`workflows.kind.${kind}`);
      for (const f of STEP_FORMS[kind]) expect(en, `${kind}.${f.key}`).toHaveProperty(`workflows.field.${f.key}`);
    }
  });

  it("name the notification's channel, the upload's provider and the QC step's profile by picker", () => {
    const kindOf = (step: keyof typeof STEP_FORMS, key: string) => STEP_FORMS[step].find((f) => f.key === key)?.kind;
    expect(kindOf("notification", "channel_id")).toBe("channel");
    expect(kindOf("s3_upload", "provider_id")).toBe("provider");
    expect(kindOf("qc_check", "profile_id")).toBe("qcProfile");
    expect(kindOf("qc_check", "clip")).toBe("clip");
    expect(kindOf("broadcast_dispatch", "connector_key")).toBe("connector");
  });

  // What a new step of each kind starts with: the form's switches and choices as the step reads
  // them, and the standard QC profile; the rest (clips, folders, channels) is the user's to pick.
  it.each([
    ["ingest", {}],
    ["mhl_verify", {}],
    ["qc_check", { profile_id: "standard" }],
    ["metadata_check", {}],
    ["proxy", {}],
    ["transcode", {}],
    ["rewrap", { target_container: "mov" }],
    ["backup", { verify: true }],
    ["watermark", {}],
    ["lut_bake", {}],
    ["file_delivery", { verify_checksum: true }],
    ["report_generation", { format: "pdf" }],
    ["notification", {}],
    ["conditional", { operator: "eq" }],
    ["audio_extract", {}],
    ["s3_upload", { include_metadata: true, include_mhl: true }],
    ["editorial_export", {}],
    ["mam_publish", {}],
    ["broadcast_dispatch", {}],
    ["lto_archive", {}],
    ["aspera_transfer", {}],
    ["masv_transfer", {}],
  ] as const)("start a new %s step with %j", (kind, want) => {
    expect(defaultSettings(kind)).toEqual(want);
    for (const f of STEP_FORMS[kind])
      if (f.kind === "choice" && f.fallbackChoice !== undefined) expect(f.options).toContain(f.fallbackChoice);
  });

  it.each([
    ["", {}],
    ["  ", {}],
    ['{"a":1}', { a: 1 }],
    ["[1]", null],
    ["5", null],
    ["null", null],
    ["{nope", null],
  ])("read the stored text %j as an object or not at all", (text, want) => {
    expect(settingsObject(text)).toEqual(want);
  });

  const text: StepField = { key: "subject", kind: "text" };
  const body: StepField = { key: "body", kind: "longtext" };
  const lines: StepField = { key: "source_paths", kind: "lines" };
  const words: StepField = { key: "required_fields", kind: "words" };
  const flag: StepField = { key: "verify_checksum", kind: "bool", fallback: true };

  it("keep the members they do not show and leave out what was emptied", () => {
    const stored = { channel_type: "webhook", subject: "Old", extra: { deep: [1] } };
    expect(withFieldText(stored, text, "  New  ")).toEqual({ channel_type: "webhook", subject: "New", extra: { deep: [1] } });
    expect(withFieldText(stored, text, "   ")).toEqual({ channel_type: "webhook", extra: { deep: [1] } });
    expect(withFieldText({}, body, "Line one\n  line two ")).toEqual({ body: "Line one\n  line two " });
    expect(stored.subject).toBe("Old");
  });

  it("store lists as arrays of texts and show them back", () => {
    const s = withFieldText({}, lines, "/a/b.mov\n\n  /c d/e.mxf \r\n");
    expect(s).toEqual({ source_paths: ["/a/b.mov", "/c d/e.mxf"] });
    expect(fieldText(s, lines)).toBe("/a/b.mov\n/c d/e.mxf");
    expect(withFieldText(s, lines, " \n ")).toEqual({});
    const w = withFieldText({}, words, "scene, take,, ");
    expect(w).toEqual({ required_fields: ["scene", "take"] });
    expect(fieldText(w, words)).toBe("scene, take");
    expect(fieldText({ source_paths: ["/a", 5, null] }, lines)).toBe("/a");
    expect(fieldText({ subject: 5 }, text)).toBe("");
  });

  it("show a missing switch as the step reads it", () => {
    expect(fieldFlag({}, flag)).toBe(true);
    expect(fieldFlag({ verify_checksum: "no" }, flag)).toBe(true);
    expect(fieldFlag(withFieldFlag({}, flag, false), flag)).toBe(false);
  });

  it("fill the members each job reads from a chosen clip, and clear them all again", () => {
    const clip = { cardId: "card-1", clipId: "clip-1", filePath: "/media/A001/C0001.MXF", timecode: "01:00:00:00",
      fps: 25, resolution: [1920, 1080] as [number, number] };
    const p = withClip({ dest_dir: "/out", source_file: "/old" }, "processing", clip);
    expect(p).toEqual({ dest_dir: "/out", source_file: clip.filePath, source_card_id: "card-1", source_clip_id: "clip-1",
      source_timecode_start: "01:00:00:00", source_frame_rate: 25, source_resolution: [1920, 1080] });
    expect(clipOf(p, "processing")).toEqual({ cardId: "card-1", clipId: "clip-1", filePath: clip.filePath });
    expect(withClip(p, "processing", null)).toEqual({ dest_dir: "/out" });
    const q = withClip({ profile_id: "standard" }, "qc", clip);
    expect(q).toEqual({ profile_id: "standard", card_id: "card-1", clip_id: "clip-1", file_path: clip.filePath });
  });

  it("compare a profile's settings with the step's whatever the key order", () => {
    expect(sameValue({ a: 1, b: { c: [1, 2], d: "x" } }, { b: { d: "x", c: [1, 2] }, a: 1 })).toBe(true);
    expect(sameValue({ a: 1 }, { a: 1, b: 2 })).toBe(false);
    expect(sameValue([1, 2], [2, 1])).toBe(false);
  });
});

describe("path lists", () => {
  const lines: StepField = { key: "source_paths", kind: "lines", adds: "files" };
  it("take chosen paths at their end, each once", () => {
    const s = withAddedLines({ source_paths: ["/a"], keep: 1 }, lines, ["/b", "/a", "", "/c", "/b"]);
    expect(s).toEqual({ source_paths: ["/a", "/b", "/c"], keep: 1 });
    expect(withAddedLines({}, lines, [])).toEqual({});
  });
});
