import { describe, expect, it } from "vitest";
import type { Report } from "../../bridge/commands";
import { anyControlSet, exportPath, fileLength, filterFromControls, relativeTo, sessionCounts, sizeText } from "./model";

const none = { search: "", status: "", from: "", to: "" };

describe("the session filter", () => {
  it.each([
    [none, {}],
    [{ ...none, search: "a001" }, { search_query: "a001" }],
    [{ ...none, status: "cancelled" }, { status: "cancelled" }],
    // The "to" day is kept whole: a session at 10:00 on 1 May sorts before this bound.
    [{ ...none, from: "2024-05-01", to: "2024-05-01" },
      { date_from: "2024-05-01", date_to: "2024-05-01T23:59:59.999999999+00:00" }],
  ])("%j sends %j", (controls, filter) => {
    expect(filterFromControls(controls)).toEqual(filter);
    expect(anyControlSet(controls)).toBe(Object.keys(filter).length > 0);
  });
  it("keeps a session of the last day", () => {
    const bound = filterFromControls({ ...none, to: "2024-05-01" }).date_to!;
    expect("2024-05-01T10:00:00+00:00" <= bound).toBe(true);
    expect("2024-05-02T00:00:00+00:00" <= bound).toBe(false);
  });
});

describe("a report row", () => {
  const report = (format: string): Report => ({
    id: "r1", session_id: "s1", template_id: null, format, generated_at: "2024-05-01T10:00:00.5+00:00",
    file_path: "/x", file_size_bytes: 1536, cloud_synced: false, cloud_url: null,
  });
  it("exports under Downloads with the session and the date", () => {
    expect(exportPath("/home/dit/Downloads", report("pdf"))).toBe("/home/dit/Downloads/holvex-s1-2024-05-01.pdf");
    expect(exportPath("/home/dit/", report("PDF"))).toBe("/home/dit/holvex-s1-2024-05-01.html");
  });
  it("shows its size in whole KB", () => {
    expect(sizeText(1536)).toBe("1.5 KB");
    expect(sizeText(0)).toBe("0 B");
    expect(sizeText(48_300_000)).toBe("48.3 MB");
  });
});

describe("a session file's length", () => {
  const catalogue = [
    { file_path: "/media/A001/XDROOT/Clip/C0001.MXF", duration_frames: 2000, fps: 25 },
    { file_path: "/media/A001/XDROOT/Clip/C0002.MXF", duration_frames: 0, fps: 25 },
  ];
  it.each([
    ["as recorded", { file_path: "/media/A001/XDROOT/Clip/C0001.MXF", duration_frames: 250, fps: 25 }, { frames: 250, fps: 25 }],
    ["from the catalogue when none was recorded", { file_path: "/media/A001/XDROOT/Clip/C0001.MXF", duration_frames: 0, fps: null },
      { frames: 2000, fps: 25 }],
    ["none for a clip of no known length", { file_path: "/media/A001/XDROOT/Clip/C0002.MXF", duration_frames: 0, fps: null }, null],
    ["none for a file that is no clip", { file_path: "/media/A001/MEDIAPRO.XML", duration_frames: 0, fps: null }, null],
  ])("%s", (_, file, want) => {
    expect(fileLength(file, catalogue)).toEqual(want);
  });
});

describe("a session's clips and files", () => {
  const file = (clip_id: string, clip_name: string, file_size_bytes = 10) => ({ clip_id, clip_name, file_size_bytes });
  it("counts the card reader's clips apart from sidecars and the card's own files", () => {
    const xdcam = [
      file("3f2a9c1e-0b6d-5e4f-9a8b-7c6d5e4f3a2b", "XDROOT/Clip/C0001.MXF", 1000),
      file("XDROOT/Clip/C0001M01.XML", "XDROOT/Clip/C0001M01.XML"),
      file("8c1d2e3f-4a5b-5c6d-8e7f-9a0b1c2d3e4f", "XDROOT/Clip/C0002.MXF", 1000),
      file("XDROOT/Clip/C0002M01.XML", "XDROOT/Clip/C0002M01.XML"),
      file("MEDIAPRO.XML", "MEDIAPRO.XML"),
    ];
    expect(sessionCounts(xdcam)).toEqual({ clips: 2, files: 5, bytes: 2030 });
  });
  it("counts no clip where the card's reader found none", () => {
    expect(sessionCounts([file("a.txt", "a.txt")])).toEqual({ clips: 0, files: 1, bytes: 10 });
    expect(sessionCounts([])).toEqual({ clips: 0, files: 0, bytes: 0 });
  });
});

describe("a file inside the folder a hash list is made for", () => {
  it.each([
    ["/media/A001", "/media/A001/XDROOT/Clip/C0001.MXF", "XDROOT/Clip/C0001.MXF"],
    ["/media/A001/", "/media/A001/MEDIAPRO.XML", "MEDIAPRO.XML"],
    ["/media/A001", "/media/A0012/x.MXF", null],
    ["/media/A001", "/media/A001", null],
    ["/media/A001", "/media/A001/../B001/x.MXF", null],
    ["/media/A001", "/media/A001//x.MXF", null],
  ])("%s holds %s as %j", (folder, file, rel) => expect(relativeTo(folder, file)).toBe(rel));
});
