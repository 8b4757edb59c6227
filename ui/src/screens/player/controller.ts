// What the player overlay knows and asks of the native player, kept apart from the page so
// it can be tested without one.
import { errorText, type Bridge, type Unlisten } from "../../bridge/bridge";
import {
  extractAudioWaveform,
  openClip,
  playerPause,
  playerPlay,
  playerSeek,
  playerSetSpeed,
  playerStepBackward,
  playerStepForward,
  playerStop,
  setAudioChannelState,
  type ClipMediaInfo,
  type PlaybackPosition,
  type PlaybackState,
  type Timecode,
} from "../../bridge/commands";

export const WAVEFORM_SAMPLES = 2000;
export const MAX_SHUTTLE = 32;

// The shuttle keys: L runs forward 1, 2, 4 … 32 times, J the same backwards, K stops.
export function shuttle(current: number, key: "j" | "k" | "l"): number {
  if (key === "k") return 0;
  const dir = key === "l" ? 1 : -1;
  if (current === 0 || Math.sign(current) !== dir) return dir;
  return dir * Math.min(MAX_SHUTTLE, Math.abs(current) * 2);
}

// A scrub or seek target inside the clip: 0 … duration − 1.
export function clampFrame(frame: number, durationFrames: number): number {
  const last = Math.max(0, Math.floor(durationFrames) - 1);
  if (!Number.isFinite(frame)) return 0;
  return Math.min(last, Math.max(0, Math.round(frame)));
}

// Frames are fetched on every animation frame in these states.
export function pollsFrames(state: PlaybackState): boolean {
  return state === "Playing" || state === "Seeking";
}

// A mark in or out: the frame on screen when it was set, and that frame's timecode.
export interface Mark {
  frame: number;
  timecode: Timecode | null;
}

// The range a subclip would take, as frame numbers; null until both marks are set with the
// out point after the in point (a subclip is mark_out − mark_in frames long).
export function markedRange(markIn: Mark | null, markOut: Mark | null): { markIn: number; markOut: number } | null {
  if (!markIn || !markOut || markOut.frame <= markIn.frame) return null;
  return { markIn: markIn.frame, markOut: markOut.frame };
}

export interface ChannelFlags {
  label: string;
  muted: boolean;
  soloed: boolean;
}

export class PlayerController {
  state: PlaybackState = "Stopped";
  info: ClipMediaInfo | null = null;
  position: PlaybackPosition | null = null;
  error: string | null = null;
  speed = 0;
  channels: ChannelFlags[] = [];
  waveform: Float32Array | null = null;
  markIn: Mark | null = null;
  markOut: Mark | null = null;

  // The native state to return to when the frame a seek or step asked for has come.
  private afterSeek: PlaybackState = "Paused";
  // Bumped by every position: the frame on screen changed and is fetched once more even
  // when the state no longer polls (the last frames of a pause, the frame of a seek).
  private positionGeneration = 0;
  private fetchedGeneration = 0;
  private readonly offs: Unlisten[];

  constructor(
    private readonly b: Bridge,
    private readonly changed: () => void = () => {},
  ) {
    this.offs = [
      b.listen<PlaybackState>("player-state-changed", (s) => {
        if (this.state === "Seeking" && s !== "Stopped") this.afterSeek = s;
        else this.state = s;
        // The native side paused (play ran into the end of the clip): the shuttle starts over.
        if (s === "Paused" || s === "Stopped") this.speed = 0;
        this.changed();
      }),
      b.listen<PlaybackPosition>("player-position", (p) => {
        this.position = p;
        this.positionGeneration += 1;
        if (this.state === "Seeking") this.state = this.afterSeek;
        this.changed();
      }),
    ];
  }

  async open(path: string): Promise<void> {
    this.state = "Loading";
    this.error = null;
    this.changed();
    try {
      this.info = await openClip(path, this.b);
    } catch (reason) {
      this.error = errorText(reason);
      this.state = "Stopped";
      this.changed();
      return;
    }
    this.state = "Paused";
    this.position = { frame_number: 0, timecode: null, duration_frames: this.info.total_frames, progress: 0 };
    this.channels = Array.from({ length: this.info.audio_channels }, (_, i) => ({
      label: `Ch ${i + 1}`,
      muted: false,
      soloed: false,
    }));
    this.changed();
    // An open shows no picture by itself: ask for the first one.
    await this.seek(0);
    try {
      this.waveform = Float32Array.from(await extractAudioWaveform(path, WAVEFORM_SAMPLES, this.b));
    } catch {
      this.waveform = null;  // no audio, or it could not be read: no waveform
    }
    this.changed();
  }

  // True while frames are to be fetched: in the polling states, or once after a new position.
  shouldPoll(): boolean {
    return pollsFrames(this.state) || this.fetchedGeneration !== this.positionGeneration;
  }
  // The generation a fetch starts at; pass it to frameFetched when it is done.
  frameGeneration(): number {
    return this.positionGeneration;
  }
  frameFetched(generation: number): void {
    this.fetchedGeneration = Math.max(this.fetchedGeneration, generation);
  }

  durationFrames(): number {
    return this.position?.duration_frames ?? this.info?.total_frames ?? 0;
  }

  async togglePlay(): Promise<void> {
    if (this.state === "Playing" || (this.state === "Seeking" && this.afterSeek === "Playing")) await this.pause();
    else await this.play();
  }

  async play(): Promise<void> {
    await this.run(() => playerPlay(this.b));
  }

  async pause(): Promise<void> {
    this.speed = 0;
    await this.run(() => playerPause(this.b));
  }

  async stop(): Promise<void> {
    this.speed = 0;
    await this.run(() => playerStop(this.b));
  }

  async step(direction: 1 | -1): Promise<void> {
    if (!this.info) return;
    this.enterSeeking();
    await this.run(() => (direction > 0 ? playerStepForward(this.b) : playerStepBackward(this.b)));
  }

  async seek(frame: number): Promise<void> {
    if (!this.info) return;
    const target = clampFrame(frame, this.durationFrames());
    this.enterSeeking();
    await this.run(() => playerSeek(target, this.b));
  }

  async shuttleKey(key: "j" | "k" | "l"): Promise<void> {
    if (!this.info) return;
    this.speed = shuttle(this.speed, key);
    if (this.speed === 0) {
      await this.run(() => playerPause(this.b));
      return;
    }
    await this.run(() => playerSetSpeed(this.speed, this.b));
    if (this.state !== "Playing") await this.run(() => playerPlay(this.b));
  }

  // Marks the frame on screen as the in or the out point.
  mark(which: "in" | "out"): void {
    const p = this.position;
    if (!this.info || !p) return;
    const m = { frame: p.frame_number, timecode: p.timecode };
    if (which === "in") this.markIn = m;
    else this.markOut = m;
    this.changed();
  }

  clearMarks(): void {
    this.markIn = null;
    this.markOut = null;
    this.changed();
  }

  async setChannel(index: number, flags: { muted?: boolean; soloed?: boolean }): Promise<void> {
    const ch = this.channels[index];
    if (!ch) return;
    Object.assign(ch, flags);
    this.changed();
    await this.run(() => setAudioChannelState(index, ch.muted, ch.soloed, this.b));
  }

  // Stops listening and closes the clip.
  async dispose(): Promise<void> {
    for (const off of this.offs) off();
    try {
      await playerStop(this.b);
    } catch {
      // the player may be gone with the page
    }
  }

  private enterSeeking(): void {
    if (this.state === "Seeking") return;
    this.afterSeek = this.state === "Playing" ? "Playing" : "Paused";
    this.state = "Seeking";
    this.changed();
  }

  private async run(call: () => Promise<unknown>): Promise<void> {
    try {
      await call();
      this.error = null;
    } catch (reason) {
      this.error = errorText(reason);
    }
    this.changed();
  }
}
