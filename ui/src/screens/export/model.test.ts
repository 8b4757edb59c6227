import { describe, expect, it } from "vitest";
import type { ClipInfo } from "../../bridge/commands";
import { clipAsset, defaultForm, exportPayload, framesToTimecode, readOutcome, unavailableFormats } from "./model";

const clip = (id: string, over: Partial<ClipInfo> = {}): ClipInfo => ({
  id,
  name: `A001C00${id}`,
  file_path: `/cards/A001/A001C00${id}.mov`,
  duration_frames: 250,
  timecode_in: { hours: 1, minutes: 0, seconds: 0, frames: 0, fps: 25 },
  codec: "prores",
  resolution: [1920, 1080],
  fps: 25,
  audio_channels: 2,
  created_at: null,
  thumbnail_path: null,
  file_size_bytes: 1,
  color_info: null,
  extended_metadata: null,
  ...over,
});

describe("export payload", () => {
  it("builds the assets of the picked clips in the card's order", () => {
    const form = { ...defaultForm(), format: "ale" as const, outputDir: " /exports ", sequenceName: " Day 3 " };
    const r = exportPayload(form, "card-7", [clip("1"), clip("2"), clip("3")], new Set(["3", "1"]));
    expect(r).toEqual({
      payload: {
        connector_key: "editorial.ale",
        card_id: "card-7",
        output_dir: "/exports",
        sequence_name: "Day 3",
        assets: [
          {
            card_id: "card-7", clip_id: "1", clip_name: "A001C001", source_path: "/cards/A001/A001C001.mov",
            reel_name: null, timecode_in: "01:00:00:00", timecode_out: "01:00:10:00", frame_rate: 25,
            duration_frames: 250, metadata: null, audio_channels: 2, has_video: true, whole_clip: true,
          },
          expect.objectContaining({ clip_id: "3" }),
        ],
      },
    });
  });

  it.each([
    ["no clip picked", { outputDir: "/x" }, new Set<string>(), "clips"],
    ["no folder", { outputDir: "  " }, new Set(["1"]), "folder"],
  ])("%s", (_name, over, picked, problem) => {
    expect(exportPayload({ ...defaultForm(), ...over }, "c", [clip("1")], picked)).toEqual({ problem });
  });

  it("takes picked subclips with their clips as the source, and only the card's", () => {
    const sub = (id: string, clipId: string, card = "c") => ({ id, source_clip_id: clipId, source_card_id: card, name: id,
      mark_in: 10, mark_out: 40, created_at: "2026-12-19T09:00:00Z" });
    const subs = [sub("s1", "2"), sub("s2", "1"), sub("s3", "2", "other"), sub("s4", "9")];
    const form = { ...defaultForm(), outputDir: "/x" };
    const r = exportPayload(form, "c", [clip("1"), clip("2")], new Set(), new Set(), subs, new Set(["s1", "s3", "s4"]));
    if (!("payload" in r)) throw new Error("no payload");
    // The subclip's clip is only its source; the subclip goes by its name.
    expect(r.payload.assets.map((a) => [a.clip_id, a.whole_clip])).toEqual([["2", false]]);
    expect(r.payload.subclips).toEqual([{ subclip_id: "s1", name: "s1", source_clip_id: "2", source_card_id: "c",
      mark_in: 10, mark_out: 40 }]);
    // A clip picked whole beside its subclip is an event of its own; so is another picked clip.
    const both = exportPayload(form, "c", [clip("1"), clip("2")], new Set(["2", "1"]), new Set(), subs, new Set(["s1"]));
    if (!("payload" in both)) throw new Error("no payload");
    expect(both.payload.assets.map((a) => [a.clip_id, a.whole_clip])).toEqual([["1", true], ["2", true]]);
    expect(both.payload.subclips?.map((s) => s.subclip_id)).toEqual(["s1"]);
    // Another card's or a missing clip's subclip alone is nothing to export.
    expect(exportPayload(form, "c", [clip("1")], new Set(), new Set(), subs, new Set(["s3", "s4"]))).toEqual({ problem: "clips" });
    // Without picked subclips the payload names none.
    const whole = exportPayload(form, "c", [clip("1")], new Set(["1"]), new Set(), subs, new Set());
    expect("payload" in whole && whole.payload.subclips).toBeUndefined();
  });

  it("leaves out what the clip does not know", () => {
    const a = clipAsset("c", clip("1", { timecode_in: null, fps: null, duration_frames: 0,
      extended_metadata: { reel: "A001", scene: "4" } }));
    expect(a).toMatchObject({ timecode_in: null, timecode_out: null, frame_rate: null, duration_frames: null,
      reel_name: "A001", metadata: { reel: "A001", scene: "4" } });
    // 23.976 counts at 24 frames a second.
    const b = clipAsset("c", clip("2", { fps: 23.976, duration_frames: 48,
      timecode_in: { hours: 10, minutes: 59, seconds: 59, frames: 20, fps: 23.976 } }));
    expect(b.timecode_out).toBe("11:00:01:20");
    expect(framesToTimecode(90000, 25)).toBe("01:00:00:00");
    // Picture only: no audio member.
    expect("audio_channels" in clipAsset("c", clip("3", { audio_channels: null }))).toBe(false);
    expect("audio_channels" in clipAsset("c", clip("3", { audio_channels: 0 }))).toBe(false);
  });

  it.each([
    ["a camera clip", {}, true],
    ["a clip known by its rate alone", { codec: null, resolution: null }, true],
    ["a sound file by its name", { file_path: "/rec/S01_T3.WAV", fps: 25 }, false],
    ["sound and no picture facts", { codec: null, resolution: null, fps: null, audio_channels: 2 }, false],
    ["nothing known", { codec: null, resolution: null, fps: null, audio_channels: null }, undefined],
  ])("says whether %s has picture", (_name, over, picture) => {
    expect(clipAsset("c", clip("1", over as Partial<ClipInfo>)).has_video).toBe(picture);
  });

  it("keeps drop frame through the timecodes", () => {
    const df = clipAsset("c", clip("1", { fps: 29.97, duration_frames: 4,
      timecode_in: { hours: 10, minutes: 0, seconds: 59, frames: 28, fps: 29.97, drop_frame: true } }));
    expect(df.timecode_in).toBe("10:00:59;28");
    // The minute's first two numbers are skipped.
    expect(df.timecode_out).toBe("10:01:00;04");
    expect(framesToTimecode(107892, 30, true)).toBe("01:00:00;00");
    expect(framesToTimecode(1800, 30, true)).toBe("00:01:00;02");
    expect(framesToTimecode(3600, 60, true)).toBe("00:01:00;04");
    // A stray flag at a rate without drop frame leaves the count plain.
    const plain = clipAsset("c", clip("2", { fps: 25,
      timecode_in: { hours: 1, minutes: 0, seconds: 0, frames: 0, fps: 25, drop_frame: true } }));
    expect(plain.timecode_out).toBe("01:00:10:00");
  });
});

describe("export choices", () => {
  it("sends the Op-Atom picture choice only for Op-Atom", () => {
    const opatom = exportPayload({ ...defaultForm(), format: "opatom", outputDir: "/x", videoCopy: false }, "c",
      [clip("1")], new Set(["1"]));
    expect(opatom).toMatchObject({ payload: { connector_key: "editorial.opatom_mxf", video_copy: false } });
    const edl = exportPayload({ ...defaultForm(), outputDir: "/x", videoCopy: false }, "c", [clip("1")], new Set(["1"]));
    expect("payload" in edl && "video_copy" in edl.payload).toBe(false);
  });

  it("refuses a format the machine cannot export", () => {
    const caps = [
      { id: "editorial.edl", category: "editorial", actions: ["editorial_export"] },
      { id: "editorial.aaf", category: "editorial", actions: ["editorial_export"], available: false,
        unavailable_reason: "the Python module aaf2 (pyaaf2) is not installed for python3" },
    ];
    const unavailable = unavailableFormats(caps);
    expect([...unavailable]).toEqual([["aaf", "the Python module aaf2 (pyaaf2) is not installed for python3"]]);
    const form = { ...defaultForm(), format: "aaf" as const, outputDir: "/x" };
    expect(exportPayload(form, "c", [clip("1")], new Set(["1"]), new Set(unavailable.keys()))).toEqual({ problem: "aaf" });
    expect(exportPayload(form, "c", [clip("1")], new Set(["1"]))).toHaveProperty("payload");
  });
});

describe("export outcome", () => {
  it("reads the connector result", () => {
    const json = JSON.stringify({ success: true, output_path: "/x/editorial_1.edl", manifest_path: "/x/m.json",
      diagnostics: ["Generated editorial.edl export with 2 assets", 3] });
    expect(readOutcome(json)).toEqual({ success: true, outputPath: "/x/editorial_1.edl", manifestPath: "/x/m.json",
      diagnostics: ["Generated editorial.edl export with 2 assets"] });
    // An export short of media is not done.
    expect(readOutcome(JSON.stringify({ success: false, diagnostics: ["Op-Atom MXF: no media made for 1 of 2 clips: G001"] })))
      .toMatchObject({ success: false, diagnostics: ["Op-Atom MXF: no media made for 1 of 2 clips: G001"] });
  });

  it.each([[null], [""], ["{"], ["[1]"], ["5"]])("nothing from %j", (text) => {
    expect(readOutcome(text)).toBeUndefined();
  });
});
