import { describe, expect, it } from "vitest";
import { createBridge } from "../../bridge/bridge";
import { fakeNative as nativeFake } from "../../bridge/fake";
import type { ClipInfo, ClipMediaInfo } from "../../bridge/commands";
import { requestThumbnails, withThumbnail } from "../cards/thumbnails";
import { clampFrame, markedRange, PlayerController, pollsFrames, shuttle } from "./controller";
import { fetchFrame, parseFrame, toneMapFor } from "./frame";
import { marksText, positionText, speedText } from "./player";
import { waveformColumns } from "./waveform";

// Commands the test does not list answer null.
function fakeNative(answers: Record<string, { ok?: unknown; err?: unknown }>) {
  const f = nativeFake(answers, { ok: null });
  return { ...f, bridge: createBridge(f.native) };
}

const INFO: ClipMediaInfo = {
  total_frames: 50,
  fps: 25,
  width: 1280,
  height: 720,
  audio_channels: 2,
  codec: "h264",
  start_timecode: { hours: 1, minutes: 0, seconds: 0, frames: 0, fps: 25 },
  transfer_function: null,
  color_space: null,
};

const position = (frame: number) => ({
  frame_number: frame,
  timecode: { hours: 1, minutes: 0, seconds: 0, frames: frame, fps: 25 },
  duration_frames: 50,
  progress: frame / 50,
});

async function opened() {
  const f = fakeNative({ open_clip: { ok: INFO }, extract_audio_waveform: { ok: [0, 0.5, 1] } });
  const c = new PlayerController(f.bridge);
  await c.open("/cards/A001/C0001.MP4");
  return { f, c };
}

describe("transport rules", () => {
  it.each([
    [0, "l", 1],
    [1, "l", 2],
    [16, "l", 32],
    [32, "l", 32],
    [0, "j", -1],
    [-8, "j", -16],
    [-32, "j", -32],
    [4, "j", -1], // a change of direction starts again at 1
    [-2, "l", 1],
    [8, "k", 0],
  ] as const)("shuttle from %s with %s gives %s", (from, key, to) => expect(shuttle(from, key)).toBe(to));

  it.each([
    [-5, 50, 0],
    [12.4, 50, 12],
    [49, 50, 49],
    [50, 50, 49],
    [1e9, 50, 49],
    [3, 0, 0],
    [Number.NaN, 50, 0],
  ])("a scrub to %s of %s frames goes to %s", (frame, duration, to) => expect(clampFrame(frame, duration)).toBe(to));

  it.each([
    [0, ""],
    [1, "1×"],
    [32, "32×"],
    [-4, "−4×"],
  ])("shows shuttle speed %s as %j", (speed, text) => expect(speedText(speed)).toBe(text));

  it("shows the frame's timecode, or its number for a clip without one", async () => {
    const { f, c } = await opened();
    f.emit("player-position", position(12));
    expect(positionText(c)).toBe("01:00:00:12");
    f.emit("player-position", { ...position(12), timecode: null });
    expect(positionText(c)).toBe("Frame 12");
  });

  it("polls frames only while playing or seeking", () => {
    expect(["Stopped", "Loading", "Paused", "Playing", "Seeking", "Buffering"].filter((s) => pollsFrames(s as never)))
      .toEqual(["Playing", "Seeking"]);
  });
});

describe("subclip marks", () => {
  const at = (frame: number) => ({ frame, timecode: null });

  it.each([
    [null, null, null],
    [at(10), null, null],
    [null, at(20), null],
    [at(10), at(10), null], // an empty range
    [at(20), at(10), null], // out before in
    [at(0), at(1), { markIn: 0, markOut: 1 }],
    [at(10), at(20), { markIn: 10, markOut: 20 }],
  ])("in %j and out %j give the range %j", (i, o, range) => expect(markedRange(i, o)).toEqual(range));

  it("marks the frame on screen with its timecode, and says what the marks make", async () => {
    const { f, c } = await opened();
    c.mark("in"); // before any position: the first frame
    expect(c.markIn).toEqual({ frame: 0, timecode: null });
    f.emit("player-position", position(10));
    c.mark("in");
    expect(marksText(c, 25)).toBe("In: 01:00:00:10 · Out: not set");
    f.emit("player-position", position(5));
    c.mark("out");
    expect(marksText(c, 25)).toBe("In: 01:00:00:10 · Out: 01:00:00:05 · The out point must come after the in point.");
    f.emit("player-position", { ...position(35), timecode: null });
    c.mark("out");
    expect(c.markOut).toEqual({ frame: 35, timecode: null });
    expect(marksText(c, 25)).toBe("In: 01:00:00:10 · Out: Frame 35 · Length: 00:00:01:00");
    c.clearMarks();
    expect([c.markIn, c.markOut]).toEqual([null, null]);
  });

  it("marks nothing before the clip is open", () => {
    const c = new PlayerController(fakeNative({}).bridge);
    c.mark("in");
    expect(c.markIn).toBeNull();
  });
});

describe("the player controller", () => {
  it("opens the clip, asks for its first picture and its waveform", async () => {
    const { f, c } = await opened();
    expect(f.calls.map((x) => x.cmd)).toEqual(["open_clip", "player_seek", "extract_audio_waveform"]);
    expect(f.calls[0].args).toEqual({ path: "/cards/A001/C0001.MP4" });
    expect(f.calls[1].args).toEqual({ frame: 0 });
    expect(f.calls[2].args).toEqual({ clipPath: "/cards/A001/C0001.MP4", samplesCount: 2000 });
    expect(c.channels.map((ch) => ch.label)).toEqual(["Ch 1", "Ch 2"]);
    expect(Array.from(c.waveform ?? [])).toEqual([0, 0.5, 1]);
    expect(c.state).toBe("Seeking");
    f.emit("player-position", position(0));
    expect(c.state).toBe("Paused");
  });

  it("shows a failed open as its text and no waveform when the audio cannot be read", async () => {
    const f = fakeNative({ open_clip: { err: "Decoder error: No video stream found" } });
    const c = new PlayerController(f.bridge);
    await c.open("/x.wav");
    expect(c.error).toBe("Decoder error: No video stream found");
    expect(c.state).toBe("Stopped");

    const g = fakeNative({ open_clip: { ok: INFO }, extract_audio_waveform: { err: "Audio error: No audio stream found" } });
    const d = new PlayerController(g.bridge);
    await d.open("/y.mov");
    expect(d.waveform).toBeNull();
    expect(d.error).toBeNull();
  });

  it("stays in Seeking after a seek or step until the next position, then goes back", async () => {
    const { f, c } = await opened();
    f.emit("player-position", position(0));
    await c.seek(400);
    expect(f.calls[f.calls.length - 1]).toEqual({ cmd: "player_seek", args: { frame: 49 } });
    expect(c.state).toBe("Seeking");
    f.emit("player-position", position(49));
    expect(c.state).toBe("Paused");

    f.emit("player-state-changed", "Playing");
    expect(c.state).toBe("Playing");
    await c.step(-1);
    expect(c.state).toBe("Seeking");
    f.emit("player-position", position(47));
    expect(c.state).toBe("Playing");
    expect(c.position?.frame_number).toBe(47);
  });

  it("after play ran into the end, J plays backwards from there at 1x", async () => {
    const { f, c } = await opened();
    f.emit("player-position", position(40));
    for (let i = 0; i < 3; i++) await c.shuttleKey("l");
    f.emit("player-state-changed", "Playing");
    expect(c.speed).toBe(4);
    f.emit("player-position", position(49));
    f.emit("player-state-changed", "Paused"); // the native side, at the last frame
    expect(c.state).toBe("Paused");
    expect(c.speed).toBe(0);
    f.calls.length = 0;
    await c.shuttleKey("j");
    expect(f.calls.map((x) => [x.cmd, x.args])).toEqual([
      ["player_set_speed", { speed: -1 }],
      ["player_play", {}],
    ]);
  });

  it("fetches once more after a position even when it no longer polls", async () => {
    const { f, c } = await opened();
    f.emit("player-position", position(0));
    expect(c.state).toBe("Paused");
    expect(c.shouldPoll()).toBe(true);
    const g = c.frameGeneration();
    f.emit("player-position", position(1)); // came while that fetch ran
    c.frameFetched(g);
    expect(c.shouldPoll()).toBe(true);
    c.frameFetched(c.frameGeneration());
    expect(c.shouldPoll()).toBe(false);
  });

  it("drives the shuttle, play and pause, and the channel flags", async () => {
    const { f, c } = await opened();
    f.emit("player-position", position(0));
    f.calls.length = 0;
    await c.shuttleKey("l");
    await c.shuttleKey("l");
    expect(f.calls).toEqual([
      { cmd: "player_set_speed", args: { speed: 1 } },
      { cmd: "player_play", args: {} },
      { cmd: "player_set_speed", args: { speed: 2 } },
      { cmd: "player_play", args: {} },
    ]);
    f.emit("player-state-changed", "Playing");
    f.calls.length = 0;
    await c.shuttleKey("j");
    await c.shuttleKey("k");
    expect(f.calls.map((x) => [x.cmd, x.args])).toEqual([
      ["player_set_speed", { speed: -1 }],
      ["player_pause", {}],
    ]);
    await c.setChannel(1, { muted: true });
    await c.setChannel(1, { soloed: true });
    await c.setChannel(7, { muted: true }); // no such channel
    expect(f.calls.slice(-2)).toEqual([
      { cmd: "set_audio_channel_state", args: { index: 1, muted: true, soloed: false } },
      { cmd: "set_audio_channel_state", args: { index: 1, muted: true, soloed: true } },
    ]);
    await c.dispose();
    expect(f.calls[f.calls.length - 1].cmd).toBe("player_stop");
    expect([...f.listeners.values()].every((s) => s.size === 0)).toBe(true);
  });
});

describe("frames", () => {
  const headers = (h: Record<string, string>) => (name: string) => h[name] ?? null;

  it("takes a 200 with a size and all its pixels, and nothing else", () => {
    const body = new ArrayBuffer(2 * 1 * 4);
    expect(parseFrame(200, headers({ "X-Frame-Width": "2", "X-Frame-Height": "1", "X-Frame-Transfer": "Pq" }), body))
      .toMatchObject({ width: 2, height: 1, transfer: "Pq" });
    expect(parseFrame(204, headers({}), new ArrayBuffer(0))).toBeNull();
    expect(parseFrame(200, headers({ "X-Frame-Width": "0", "X-Frame-Height": "1" }), body)).toBeNull();
    expect(parseFrame(200, headers({ "X-Frame-Width": "4", "X-Frame-Height": "4" }), body)).toBeNull();
  });

  it("asks the frame scheme and takes a failed fetch as no frame", async () => {
    const seen: string[] = [];
    const frame = await fetchFrame(async (url) => {
      seen.push(url);
      return {
        status: 200,
        headers: new Headers({ "X-Frame-Width": "1", "X-Frame-Height": "1" }),
        arrayBuffer: async () => new Uint8Array([255, 0, 0, 255]).buffer,
      };
    });
    expect(seen).toEqual(["holvex-frame://localhost/current"]);
    expect(Array.from(frame?.pixels ?? [])).toEqual([255, 0, 0, 255]);
    expect(await fetchFrame(async () => Promise.reject(new TypeError("Load failed")))).toBeNull();
  });

  it.each([
    ["Pq", "pq"],
    ["Hlg", "hlg"],
    ["Rec709", "none"],
    ["", "none"],
  ])("transfer %j is tone-mapped as %s", (transfer, map) => expect(toneMapFor(transfer)).toBe(map));

  it("reduces the waveform to one peak per column", () => {
    expect(waveformColumns([0.1, 0.9, 0.2, 0.3], 2)).toEqual([0.9, 0.3]);
    expect(waveformColumns([0.5], 3)).toEqual([0.5, 0.5, 0.5]);
    expect(waveformColumns([], 2)).toEqual([0, 0]);
  });
});

describe("clip thumbnails", () => {
  const clip = (id: string, thumbnail_path: string | null) => ({ id, name: id, thumbnail_path }) as ClipInfo;

  it("asks for each missing picture and ignores failures", async () => {
    const f = fakeNative({ generate_thumbnail: { err: "FFmpeg error: FFmpeg exited with status exit code: 1 for c2" } });
    await requestThumbnails("card-1", [clip("c1", "/t/c1.jpg"), clip("c2", null), clip("c3", null)], f.bridge);
    expect(f.calls).toEqual([
      { cmd: "generate_thumbnail", args: { cardId: "card-1", clipId: "c2" } },
      { cmd: "generate_thumbnail", args: { cardId: "card-1", clipId: "c3" } },
    ]);
  });

  it("sets the picture of the clip a thumbnail-ready names", () => {
    const clips = [clip("c1", null), clip("c2", null)];
    expect(withThumbnail(clips, "c2", "/t/c2.jpg").map((c) => c.thumbnail_path)).toEqual([null, "/t/c2.jpg"]);
    expect(withThumbnail(clips, "c9", "/t/c9.jpg")).toEqual(clips);
  });
});
