import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Card, DestinationCheck, OffloadProgress, PreflightResult } from "../bridge/commands";
import {
  clipFrameText,
  timecodeText,
  cardFormatText,
  cardStatusView,
  clockText,
  durationFramesText,
  durationText,
  formatBytes,
  formatEta,
  jobTypeText,
  formatPct,
  fpsText,
  jobActions,
  localTimeText,
  offloadOutcome,
  parseDateText,
  preflightView,
  progressView,
  removeCardsAt,
  upsertCard,
} from "./format";
import { setLanguage } from "../i18n/i18n";

describe("byte, percent and time texts", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [1_500_000, "1.5 MB"],
    [250_000_000, "250 MB"],
    [999_960_000, "1.0 GB"], // would otherwise read "1000 MB"
    [68_719_476_736, "68.7 GB"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
  ])("formatBytes(%s) = %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    ["de", 5_769_785, 23.976, "5,8 MB", "23,976"],
    ["nb", 1_500_000_000, 25, "1,5 GB", "25"],
    ["ja", 5_769_785, 29.97, "5.8 MB", "29.97"],
    ["zh", 999, 50, "999 B", "50"],
  ] as const)("in %s sizes and rates read as it writes numbers", (lang, bytes, fps, size, rate) => {
    setLanguage(lang);
    try {
      expect(formatBytes(bytes)).toBe(size);
      expect(fpsText(fps)).toBe(rate);
    } finally {
      setLanguage("en");
    }
  });

  it.each([
    [0, "0 %"],
    [42.7, "42 %"],
    [99.99, "99 %"], // not finished: never shown as 100
    [100, "100 %"],
    [140, "100 %"],
    [-3, "0 %"],
    [Number.NaN, "0 %"],
  ])("formatPct(%s) = %s", (n, text) => expect(formatPct(n)).toBe(text));

  it.each([
    [null, "calculating…"],
    [undefined, "calculating…"],
    [0, "0:00:00"],
    [59.6, "0:01:00"],
    [65, "0:01:05"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [-1, "calculating…"],
  ])("formatEta(%s) = %s", (n, text) => expect(formatEta(n)).toBe(text));
});

describe("a clip's frame as timecode", () => {
  const tc = (frames: number, fps: number, drop_frame = false) => ({ hours: 1, minutes: 0, seconds: 59, frames, fps, drop_frame });
  it.each([
    ["25 fps", { fps: 25, timecode_in: tc(20, 25) }, 10, "01:01:00:05"],
    ["the first frame", { fps: 25, timecode_in: tc(20, 25) }, 0, "01:00:59:20"],
    ["29.97 drop frame skips ;00 and ;01", { fps: 29.97, timecode_in: tc(29, 29.97, true) }, 1, "01:01:00;02"],
    ["drop frame kept on the tenth minute", { fps: 29.97, timecode_in: { hours: 0, minutes: 9, seconds: 59, frames: 29, fps: 29.97, drop_frame: true } }, 1, "00:10:00;00"],
    ["the rate of the timecode without a clip rate", { fps: null, timecode_in: tc(0, 24) }, 48, "01:01:01:00"],
    ["no timecode", { fps: 25, timecode_in: null }, 42, "Frame 42"],
  ])("%s", (_name, clip, frame, text) => expect(clipFrameText(clip, frame)).toBe(text));
});

describe("timecodeText", () => {
  it("marks drop frame with a semicolon", () => {
    expect(timecodeText({ hours: 1, minutes: 0, seconds: 0, frames: 2, fps: 25 })).toBe("01:00:00:02");
    expect(timecodeText({ hours: 1, minutes: 0, seconds: 0, frames: 2, fps: 29.97, drop_frame: true })).toBe("01:00:00;02");
    expect(timecodeText(null)).toBe("");
  });
});

describe("progressView", () => {
  const base: OffloadProgress = {
    job_id: "j",
    pct: 37.5,
    bytes_copied: 2_000_000_000,
    bytes_verified: 1_000_000_000,
    copy_total: 4_000_000_000,
    verify_total: 4_000_000_000,
    files_done: 3,
    files_total: 10,
    current_file: "A001/C0004.MXF",
    speed_bps: 250_000_000,
    eta_secs: 20,
  };

  it("turns one progress report into the texts of the panel", () => {
    expect(progressView(base)).toEqual({
      pct: 37.5,
      pctText: "37 %",
      copiedText: "2.0 GB of 4.0 GB",
      verifiedText: "1.0 GB of 4.0 GB",
      filesText: "3 / 10 files",
      currentFile: "A001/C0004.MXF",
      speedText: "250 MB/s",
      etaText: "0:00:20",
    });
  });

  it("shows the first report, with no speed and no time left yet, without a current file", () => {
    const v = progressView({ ...base, speed_bps: 0, eta_secs: null, current_file: null, pct: 0 });
    expect([v.speedText, v.etaText, v.currentFile, v.pctText]).toEqual(["0 B/s", "calculating…", "", "0 %"]);
  });

  it("has no time left once every file is done, though the last report had no speed", () => {
    const v = progressView({ ...base, speed_bps: 0, eta_secs: null, current_file: null, pct: 100, files_done: 10 });
    expect([v.etaText, v.pctText]).toEqual(["0:00:00", "100 %"]);
  });
});

describe("card texts", () => {
  it.each([
    ["Ready", { kind: "Ready", text: "Ready" }],
    ["SafeToEject", { kind: "SafeToEject", text: "Safe to eject" }],
    [{ Error: "Ingest locked by another instance: EDIT-02 (4be1)" }, { kind: "Error", text: "Error", error: "Ingest locked by another instance: EDIT-02 (4be1)" }],
    ["SomethingNew", { kind: "Error", text: "Error", error: "SomethingNew" }],
  ])("status %j", (status, view) => expect(cardStatusView(status)).toEqual(view));

  it.each([
    ["SonyXdcamFam", "Sony XDCAM (FAM)"],
    ["Generic", "Camera media"],
    [{ Plugin: "Foo" }, "Plugin (Foo)"],
    ["Nope", "Unknown"],
  ])("format %j", (format, text) => expect(cardFormatText(format)).toBe(text));

  it.each([
    [0, 25, "0:00:00", "00:00:00:00"],
    [24, 23.976, "0:00:01", "00:00:01:00"],
    [23, 23.976, "0:00:00", "00:00:00:23"],
    [90_061 * 25 + 3, 25, "25:01:01", "25:01:01:03"],
    [48, null, "48 frames", "48 frames"],
    [0, null, "", ""],
  ])("durationText(%s, %s) = %s, %s to the frame", (frames, fps, text, exact) => {
    expect(durationText(frames, fps)).toBe(text);
    expect(durationFramesText(frames, fps)).toBe(exact);
  });

  it.each([
    [0, 0, "0:00:00"],
    [4.99, 0, "0:00:04"],
    [59.96, 1, "0:01:00.0"],
    [3723.25, 1, "1:02:03.3"],
    [0.4, 3, "0:00:00.400"],
    [45_296, 0, "12:34:56"],
    [-3, 0, "0:00:00"],
    [Number.NaN, 1, "0:00:00.0"],
    [1e300, 0, "878400:00:00"],
  ])("clockText(%s, %s) = %s", (secs, digits, text) => expect(clockText(secs, digits)).toBe(text));

  const card = (id: string, mount: string, name = id) =>
    ({ id, drive: { mount_point: mount, name } }) as unknown as Card;

  it("keeps one entry per card id and drops the cards of a gone mount point", () => {
    let list = upsertCard([], card("a", "/m/A"));
    list = upsertCard(list, card("b", "/m/B"));
    list = upsertCard(list, card("a", "/m/A", "renamed"));
    expect(list.map((c) => [c.id, c.drive.name])).toEqual([["a", "renamed"], ["b", "b"]]);
    expect(removeCardsAt(list, "/m/A").map((c) => c.id)).toEqual(["b"]);
    expect(removeCardsAt(list, "/m/a").map((c) => c.id)).toEqual(["a", "b"]); // exact text, case included
  });
});

describe("preflightView", () => {
  const check = (dest_dir: string, extra: Partial<DestinationCheck> = {}): DestinationCheck => ({
    dest_dir,
    exists: true,
    writable: true,
    free_bytes: 10_000,
    required_bytes: 1_020,
    enough_space: true,
    volume: "/mnt/raid",
    filesystem: "ext4",
    error: null,
    warning: null,
    ...extra,
  });
  const result = (destinations: DestinationCheck[], extra: Partial<PreflightResult> = {}): PreflightResult => ({
    total_source_bytes: 1000,
    file_count: 4,
    largest_file_bytes: 500,
    required_bytes: 1020,
    destinations,
    errors: [],
    warnings: [],
    ok: true,
    ...extra,
  });

  it.each([
    ["two good destinations", result([check("/a"), check("/b")]), ["/a", "/b"], true, ["ok", "ok"]],
    [
      "a shared drive is a warning, not a stop",
      result([check("/a", { warning: "Shares a drive with 1 other destination(s): this is not an independent backup" }), check("/b")]),
      ["/a", "/b"],
      true,
      ["warning", "ok"],
    ],
    [
      "an error on one destination",
      result([check("/a"), check("/b", { error: "Destination is not writable" })], { ok: false }),
      ["/a", "/b"],
      false,
      ["ok", "error"],
    ],
    ["native ok false stops Start", result([check("/a")], { ok: false, errors: ["The card contains no files to offload"] }), ["/a"], false, ["ok"]],
    ["a destination added after the check", result([check("/a")]), ["/a", "/b"], false, ["ok", "error"]],
    ["a destination removed after the check", result([check("/a"), check("/b")]), ["/a"], false, ["ok"]],
    ["an ok answer that names another folder", result([check("/x")]), ["/a"], false, ["error"]],
  ])("%s", (_name, r, dests, canStart, states) => {
    const v = preflightView(r, dests);
    expect(v.canStart).toBe(canStart);
    expect(v.rows.map((row) => row.state)).toEqual(states);
    expect(v.rows.map((row) => row.dest)).toEqual(dests);
  });

  it("shows the numbers and the texts the check gave", () => {
    const v = preflightView(
      result([check("/a", { volume: null, filesystem: null, free_bytes: 0, error: "Not enough free space" }), check("/a")], {
        ok: false,
        warnings: ["Only one destination: add a second drive for a verified backup copy"],
      }),
      ["/a", "/b"],
    );
    expect(v.sourceText).toBe("4 files, 1.0 KB (needs 1.0 KB per copy)");
    expect(v.rows[0]).toMatchObject({ error: "Not enough free space", volumeText: "No local drive found", spaceText: "0 B free, 1.0 KB needed" });
    expect(v.rows[1]).toMatchObject({ state: "error", error: "Not checked yet" });
    expect(v.warnings).toEqual(["Only one destination: add a second drive for a verified backup copy"]);
  });
});

describe("jobs", () => {
  it.each([
    ['{"all_ok":true,"verified":true,"folder":"P/2026-12-16/A001","failed_file_count":0}', true, "P/2026-12-16/A001", 0],
    ['{"all_ok":true}', true, "", 0], // verified absent: not a refusal
    ['{"all_ok":true,"verified":false,"failed_file_count":2}', false, "", 2],
    ['{"all_ok":false,"verified":true,"failed_file_count":1}', false, "", 1],
    ["not json", false, "", 0],
    [null, false, "", 0],
    ["[1,2]", false, "", 0],
  ])("offloadOutcome(%s)", (text, done, folder, failed) =>
    expect(offloadOutcome(text)).toEqual({ done, folder, failedFiles: failed }),
  );

  it.each([
    ["queued", ["pause", "cancel", "priority"]],
    ["paused", ["resume", "cancel", "priority"]],
    ["running", ["cancel"]],
    ["completed", []],
    ["failed", []],
    ["cancelled", []],
  ])("controls of a %s job", (status, actions) => expect(jobActions({ status })).toEqual(actions));
});

describe("typed days", () => {
  it.each([
    ["en", "2026-12-27", "2026-12-27"],
    ["en", "27.12.2026", null],
    ["de", "27.12.2026", "2026-12-27"],
    ["de", "1.2.2026", "2026-02-01"],
    ["de", "2026-12-27", "2026-12-27"],
    ["nb", "31.02.2026", null],
    ["ja", "2026/12/27", "2026-12-27"],
    ["zh", "2026/2/3", "2026-02-03"],
    ["ja", "12/27/2026", null],
    ["de", "  ", ""],
    ["de", "morgen", null],
  ] as const)("in %s %j names %j", (lang, text, day) => expect(parseDateText(text, lang)).toBe(day));
});

describe("stored times", () => {
  // The Node process the tests run in; the page's own types do not declare it.
  const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
  const zone = env.TZ;
  beforeAll(() => {
    // Winter is UTC+1 there, summer UTC+2.
    env.TZ = "Europe/Oslo";
  });
  afterAll(() => {
    env.TZ = zone;
  });
  it.each([
    ["2026-12-19T03:57:19.408729870+00:00", "2026-12-19 04:57:19"],
    ["2026-12-19T03:57:19Z", "2026-12-19 04:57:19"],
    ["2026-12-19T05:57:19.5+02:00", "2026-12-19 04:57:19"],
    ["2026-12-18T22:57:19-0500", "2026-12-19 04:57:19"],
    ["2026-12-19 03:57:19", "2026-12-19 04:57:19"],
    ["2026-06-30T23:30:00Z", "2026-07-01 01:30:00"],
    ["not a time", "not a time"],
    ["", ""],
  ])("%s reads %s in local time", (stamp, shown) => expect(localTimeText(stamp)).toBe(shown));
  it.each([
    ["nb", "19.12.2026 04:57:19"],
    ["de", "19.12.2026 04:57:19"],
    ["ja", "2026/12/19 04:57:19"],
    ["zh", "2026/12/19 04:57:19"],
  ] as const)("in %s it reads %s", (lang, shown) => {
    setLanguage(lang);
    try {
      expect(localTimeText("2026-12-19T03:57:19Z")).toBe(shown);
    } finally {
      setLanguage("en");
    }
  });
  it("an absent time is empty", () => {
    expect(localTimeText(null)).toBe("");
    expect(localTimeText(undefined)).toBe("");
  });
});

describe("the screens show no stored time raw", () => {
  const sources = import.meta.glob("../screens/**/*.ts", { query: "?raw", import: "default", eager: true }) as Record<
    string,
    string
  >;
  // A time field put straight into a cell or a text, not through localTimeText or timeCell.
  const raw = /[\w?.]+\.(?:created_at|started_at|completed_at|updated_at|generated_at|last_seen|last_heartbeat|acquired_at|expires_at)\b/;
  it.each(Object.entries(sources).filter(([path]) => !path.endsWith(".test.ts")))("%s", (_path, text) => {
    const offending = text
      .split("\n")
      .filter((line) => /\bh\("td"/.test(line) && raw.test(line) && !/localTimeText|timeCell/.test(line));
    expect(offending).toEqual([]);
  });
});

describe("job types", () => {
  it.each([
    ["backup", "Backup"],
    ["qc", "QC check"],
    ["mhl_verify", "Verify hash list"],
    ["masv_transfer", "MASV transfer"],
    ["something_new", "something_new"],
  ])("%s reads %s", (type, text) => expect(jobTypeText(type)).toBe(text));
});
