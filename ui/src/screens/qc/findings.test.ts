import { describe, expect, it } from "vitest";
import { findingOf, MAX_SEGMENTS, segmentText, streamsText } from "./findings";

// Lines as the detection filters write them into the check's details.
const BLACK = [
  "[blackdetect @ 0x55d0c8a1b2c0] black_start:0.5 black_end:0.9 black_duration:0.4",
  "[blackdetect @ 0x55d0c8a1b2c0] black_start:3723.25 black_end:3725 black_duration:1.75",
].join("\n");
const SILENCE = "[silencedetect @ 0x7f] silence_end: 12.5 | silence_duration: 2.5\n[silencedetect @ 0x7f] silence_end: 60 | silence_duration: 60";

describe("QC findings", () => {
  it.each([
    ["black_frame", BLACK, { kind: "segments", more: 0, segments: [{ start: 0.5, end: 0.9, length: 0.4 }, { start: 3723.25, end: 3725, length: 1.75 }] }],
    ["silence", SILENCE, { kind: "segments", more: 0, segments: [{ start: 10, end: 12.5, length: 2.5 }, { start: 0, end: 60, length: 60 }] }],
    ["av_sync", "Video: 5.000s, Audio: 4.960s", { kind: "streams", video: 5, audio: 4.96 }],
    // Nothing to read a finding from: the raw text alone stays.
    ["integrity", "Decoded 2.00 s of 5.00 s", { kind: "none" }],
    ["black_frame", "[blackdetect @ 0x1] black_start:abc black_end:1 black_duration:1", { kind: "none" }],
    ["black_frame", null, { kind: "none" }],
    ["av_sync", "Video: 5.000s, Audio: 4.960s and more", { kind: "none" }],
  ] as const)("%s %j", (check_id, details, finding) => expect(findingOf({ check_id, details })).toEqual(finding));

  it("lists a bounded number of stretches and counts the rest", () => {
    const lines = Array.from({ length: MAX_SEGMENTS + 7 }, (_, i) => `[blackdetect] black_start:${i} black_end:${i + 0.5} black_duration:0.5`);
    const f = findingOf({ check_id: "black_frame", details: lines.join("\n") });
    expect(f.kind === "segments" && [f.segments.length, f.more]).toEqual([MAX_SEGMENTS, 7]);
  });

  it("writes times as h:mm:ss with tenths and stream lengths to the millisecond", () => {
    expect(segmentText({ start: 3723.25, end: 3725, length: 1.75 })).toBe("1:02:03.3 – 1:02:05.0 (1.8 s)");
    expect(segmentText({ start: 0.5, end: 0.9, length: 0.4 })).toBe("0:00:00.5 – 0:00:00.9 (0.4 s)");
    expect(streamsText(5, 4.96)).toBe("Video 0:00:05.000, audio 0:00:04.960");
  });
});
