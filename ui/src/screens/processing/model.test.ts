import { describe, expect, it } from "vitest";
import type { Card, ClipInfo } from "../../bridge/commands";
import { applyProfile, clipPayload, dailiesPayloads, defaultForm, jobConfig, timecodeText } from "./model";

const clip = (id: string, file_path: string): ClipInfo => ({
  id, name: id, file_path, duration_frames: 25, timecode_in: { hours: 1, minutes: 2, seconds: 3, frames: 4, fps: 25 },
  codec: "mpeg2video", resolution: [1920, 1080], fps: 25, file_size_bytes: 1, audio_channels: 2, thumbnail_path: null,
  color_info: null, created_at: null, extended_metadata: null,
});

const card: Card = {
  id: "card-1", fingerprint: "fp", format: "Generic" as Card["format"], status: "Ready" as Card["status"],
  drive: { name: "A001", mount_point: "/media/A001", total_bytes: 1, available_bytes: 1, is_removable: true },
  camera_model: null, camera_serial: null, write_protected: false, has_active_ingest: false,
  clips: [clip("c1", "/media/A001/CLIPS/A001C003.MXF"), clip("c2", "/elsewhere/B.MXF")],
};

describe("the job configuration", () => {
  it("is the default proxy with Auto GPU", () => {
    const r = jobConfig({ ...defaultForm("proxy"), destination: "/out" });
    expect(r).toEqual({ config: { codec: "h264", width: 1920, height: -2, crf: 23, audio_codec: "aac",
      audio_bitrate: "128k", container: "mp4", gpu_encode: "Auto" } });
  });
  it("copies audio into MOV for a transcode and burns in what is asked", () => {
    const form = { ...defaultForm("transcode"), destination: "/out", gpu: "Nvenc" as const, text: "It's: day 1",
      logoPath: "/logos/studio.png", timecode: true };
    const r = jobConfig(form);
    expect("config" in r && r.config).toMatchObject({
      codec: "prores_ks", container: "mov", extra_args: ["-c:a", "copy"], gpu_encode: { ForceBackend: "Nvenc" },
      watermark: { text: { text: "It's: day 1" }, logo: { file_path: "/logos/studio.png", opacity: 1 },
        timecode: { source: "SourceTimecode" } },
    });
    expect("config" in r && "audio_codec" in r.config).toBe(false);
  });
  it.each([
    [{ codec: "" }, "codec"],
    [{ container: " " }, "container"],
    [{ destination: "" }, "destination"],
    [{ width: "19.5" }, "number"],
    [{ crf: "3000000000" }, "number"],
  ])("refuses %j", (change, problem) => {
    expect(jobConfig({ ...defaultForm("proxy"), destination: "/out", ...change })).toEqual({ problem });
  });
  it("keeps the aspect ratio for an empty height, however the width is set", () => {
    const form = { ...defaultForm("proxy"), destination: "/out" };
    expect(form.height).toBe("");
    const sized = jobConfig({ ...form, width: "1280" });
    expect("config" in sized && [sized.config.width, sized.config.height]).toEqual([1280, -2]);
    const exact = jobConfig({ ...form, width: "1280", height: "720" });
    expect("config" in exact && [exact.config.width, exact.config.height]).toEqual([1280, 720]);
    const none = jobConfig({ ...form, width: "" });
    expect("config" in none && ["width" in none.config, "height" in none.config]).toEqual([false, false]);
    const stored = applyProfile(form, { id: "p", name: "Half", job_type: "proxy", is_builtin: false, created_at: "",
      config_json: '{"codec":"h264","width":960,"height":-2,"container":"mp4"}' });
    expect([stored.width, stored.height]).toEqual(["960", ""]);
  });
  it("takes a stored profile's fields", () => {
    const form = applyProfile(defaultForm("transcode"), {
      id: "p1", name: "DNx", job_type: "transcode", is_builtin: false, created_at: "",
      config_json: '{"codec":"dnxhd","width":1920,"height":1080,"container":"mxf"}' });
    expect([form.profileId, form.codec, form.width, form.height, form.crf, form.container])
      .toEqual(["p1", "dnxhd", "1920", "1080", "", "mxf"]);
  });
});

describe("payloads", () => {
  it("carry the clip's identity for the relink record", () => {
    expect(clipPayload(card, card.clips[0], "/src.mxf", "/out", { codec: "h264" })).toEqual({
      source_file: "/src.mxf", dest_dir: "/out", config: { codec: "h264" }, source_card_id: "card-1",
      source_clip_id: "c1", source_timecode_start: "01:02:03:04", source_frame_rate: 25,
      source_resolution: [1920, 1080], source_codec: "mpeg2video",
    });
    expect(timecodeText(null)).toBeNull();
  });
  it("of the dailies read the copy on the first good destination", () => {
    const result = JSON.stringify({ folder: "Day1/A001", destinations: [
      { dest_dir: "/raid", root: "/raid/Day1/A001", ok: false },
      { dest_dir: "/shuttle", root: "/shuttle/Day1/A001", ok: true },
    ] });
    const payloads = dailiesPayloads(card, result);
    expect(payloads).toHaveLength(1);
    expect(payloads[0]).toMatchObject({ source_file: "/shuttle/Day1/A001/CLIPS/A001C003.MXF",
      dest_dir: "/shuttle/Proxies/Day1/A001", config: { codec: "h264", width: 1920, container: "mp4" } });
    const noFolder = JSON.stringify({ folder: null, destinations: [{ dest_dir: "/raid/", root: "/raid", ok: true }] });
    expect(dailiesPayloads(card, noFolder)[0]).toMatchObject({ dest_dir: "/raid/Proxies/A001",
      source_file: "/raid/CLIPS/A001C003.MXF" });
    expect(dailiesPayloads(card, "not json")).toEqual([]);
    expect(dailiesPayloads(card, JSON.stringify({ destinations: [{ dest_dir: "/r", root: "/r", ok: false }] }))).toEqual([]);
  });
});
