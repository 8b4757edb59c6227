// The player overlay: the picture, transport, timecode, waveform and the audio channels'
// mute and solo, over whichever screen opened it; for a clip of a card, marks in and out and
// the range saved as a subclip.
import { bridge, errorText, type Bridge } from "../../bridge/bridge";
import { createSubclip, type ClipRef, type Subclip } from "../../bridge/commands";
import { h, replaceChildren } from "../../components/dom";
import { t } from "../../i18n/i18n";
import { durationFramesText, timecodeText } from "../../views/format";
import { markedRange, PlayerController, type Mark } from "./controller";
import { fetchFrame } from "./frame";
import { createRenderer } from "./renderer";
import { drawWaveform } from "./waveform";

export interface PlayableClip {
  name: string;
  file_path: string;
  fps?: number | null;
  // The card's clip being played: only then can a range be saved as a subclip.
  source?: ClipRef;
  // Told of each subclip saved from the player.
  onSubclip?: (s: Subclip) => void;
}

// The text under the picture: the frame's timecode, or its number for clips without one.
export function positionText(c: PlayerController): string {
  const p = c.position;
  if (!p) return "";
  return p.timecode ? timecodeText(p.timecode) : t("player.frame", { frame: p.frame_number });
}

export function markText(m: Mark | null): string {
  if (!m) return t("player.markUnset");
  return m.timecode ? timecodeText(m.timecode) : t("player.frame", { frame: m.frame });
}

// The marks line: in, out and the length between, or why there is no range yet.
export function marksText(c: PlayerController, fps: number | null | undefined): string {
  const parts = [t("player.markInAt", { mark: markText(c.markIn) }), t("player.markOutAt", { mark: markText(c.markOut) })];
  const range = markedRange(c.markIn, c.markOut);
  if (range) parts.push(t("player.subclipLength", { length: durationFramesText(range.markOut - range.markIn, fps) }));
  else if (c.markIn && c.markOut) parts.push(t("player.outBeforeIn"));
  return parts.join(" · ");
}

export function speedText(speed: number): string {
  return speed === 0 ? "" : `${speed < 0 ? "−" : ""}${Math.abs(speed)}×`;
}

// The overlay on show: one at a time, as the native player holds one clip.
let closeCurrent: (() => void) | undefined;

// Opens the overlay and the clip; the returned function closes both.
export function openPlayer(clip: PlayableClip, b: Bridge = bridge()): () => void {
  closeCurrent?.();
  let closed = false;
  const canvasHolder = h("div", { class: "player-stage" });
  const canvas = h("canvas", { id: "player-canvas", width: "16", height: "9" });
  canvasHolder.append(canvas);
  const renderer = createRenderer(canvas);

  const status = h("p", { class: "player-status", id: "player-status" });
  const error = h("p", { class: "error", id: "player-error", hidden: "" });
  const playBtn = h("button", { type: "button", id: "player-play" });
  const stopBtn = h("button", { type: "button", id: "player-stop" }, t("player.stop"));
  const backBtn = h("button", { type: "button", id: "player-step-back", title: t("player.stepBack") }, "‹ 1");
  const fwdBtn = h("button", { type: "button", id: "player-step-forward", title: t("player.stepForward") }, "1 ›");
  const timecode = h("span", { class: "player-timecode", id: "player-timecode" });
  const speed = h("span", { class: "player-speed", id: "player-speed" });
  const scrub = h("input", { type: "range", id: "player-scrub", min: "0", max: "0", step: "1", value: "0",
    "aria-label": t("player.scrub") });
  const wave = h("canvas", { id: "player-waveform", width: "1000", height: "60" });
  const channels = h("div", { class: "player-channels", id: "player-channels" });
  const closeBtn = h("button", { type: "button", id: "player-close" }, t("player.close"));
  const markInBtn = h("button", { type: "button", id: "player-mark-in", title: t("player.markInKey") }, t("player.markIn"));
  const markOutBtn = h("button", { type: "button", id: "player-mark-out", title: t("player.markOutKey") },
    t("player.markOut"));
  const marks = h("span", { class: "player-marks", id: "player-marks" });
  // Built once: a redraw never takes away a name being typed.
  const subclipName = h("input", { type: "text", id: "player-subclip-name", "aria-label": t("player.subclipName"),
    placeholder: t("player.subclipName") });
  const saveBtn = h("button", { type: "button", id: "player-subclip-save" }, t("player.saveSubclip"));
  const saved = h("p", { id: "player-subclip-result", hidden: "" });
  let saving = false;
  const source = clip.source;

  const ctl = new PlayerController(b, () => draw());
  let scrubbing = false;

  function drawChannels(): void {
    replaceChildren(
      channels,
      ...ctl.channels.map((ch, i) => {
        const mute = h("button", { type: "button", class: ch.muted ? "mute on" : "mute", "aria-pressed": String(ch.muted) },
          t("player.mute"));
        mute.addEventListener("click", () => void ctl.setChannel(i, { muted: !ch.muted }));
        const solo = h("button", { type: "button", class: ch.soloed ? "solo on" : "solo", "aria-pressed": String(ch.soloed) },
          t("player.solo"));
        solo.addEventListener("click", () => void ctl.setChannel(i, { soloed: !ch.soloed }));
        return h("span", { class: "player-channel", "data-channel": String(i) }, ch.label, " ", mute, solo);
      }),
    );
  }

  function draw(): void {
    if (closed) return;
    overlay.dataset.state = ctl.state;
    status.textContent = ctl.state === "Loading" ? t("common.loading") : "";
    error.textContent = ctl.error ?? "";
    error.hidden = !ctl.error;
    const playing = ctl.state === "Playing";
    playBtn.textContent = playing ? t("player.pause") : t("player.play");
    timecode.textContent = positionText(ctl);
    speed.textContent = speedText(ctl.speed);
    const duration = ctl.durationFrames();
    scrub.max = String(Math.max(0, duration - 1));
    if (!scrubbing && ctl.position) scrub.value = String(ctl.position.frame_number);
    const ready = ctl.info !== null;
    for (const el of [playBtn, stopBtn, backBtn, fwdBtn, scrub, markInBtn, markOutBtn]) el.disabled = !ready;
    marks.textContent = marksText(ctl, clip.fps ?? ctl.info?.fps);
    saveBtn.disabled = saving || !markedRange(ctl.markIn, ctl.markOut);
    wave.dataset.drawn = ctl.waveform ? "true" : "false";
    drawWaveform(wave, ctl.waveform, ctl.position?.progress ?? 0);
    if (channels.childElementCount !== ctl.channels.length || channels.dataset.flags !== flagsKey()) {
      channels.dataset.flags = flagsKey();
      drawChannels();
    }
  }
  const flagsKey = () => ctl.channels.map((c) => `${+c.muted}${+c.soloed}`).join(",");

  playBtn.addEventListener("click", () => void ctl.togglePlay());
  stopBtn.addEventListener("click", () => void ctl.stop());
  backBtn.addEventListener("click", () => void ctl.step(-1));
  fwdBtn.addEventListener("click", () => void ctl.step(1));
  markInBtn.addEventListener("click", () => ctl.mark("in"));
  markOutBtn.addEventListener("click", () => ctl.mark("out"));

  async function saveSubclip(): Promise<void> {
    const range = markedRange(ctl.markIn, ctl.markOut);
    if (!source || !range || saving) return;
    const name = subclipName.value.trim() || t("player.subclipDefaultName", { clip: clip.name, in: markText(ctl.markIn) });
    saving = true;
    draw();
    try {
      const s = await createSubclip({ sourceCardId: source.card_id, sourceClipId: source.clip_id, name, ...range }, b);
      saved.className = "ok";
      saved.textContent = t("player.subclipSaved", { name: s.name });
      subclipName.value = "";
      clip.onSubclip?.(s);
    } catch (reason) {
      saved.className = "error";
      saved.textContent = errorText(reason);
    }
    saved.hidden = false;
    saving = false;
    draw();
  }
  saveBtn.addEventListener("click", () => void saveSubclip());
  scrub.addEventListener("input", () => {
    scrubbing = true;
    void ctl.seek(Number(scrub.value));
  });
  scrub.addEventListener("change", () => {
    scrubbing = false;
  });

  function onKey(e: KeyboardEvent): void {
    if (e.target instanceof HTMLInputElement && e.target.type === "text") return;
    const key = e.key.toLowerCase();
    if (key === "j" || key === "k" || key === "l") void ctl.shuttleKey(key);
    else if (key === " ") void ctl.togglePlay();
    else if (key === "arrowleft") void ctl.step(-1);
    else if (key === "arrowright") void ctl.step(1);
    else if (key === "i" && source) ctl.mark("in");
    else if (key === "o" && source) ctl.mark("out");
    else if (key === "escape") close();
    else return;
    e.preventDefault();
  }

  // One fetch at a time, on each animation frame while the state asks for frames.
  let fetching = false;
  function tick(): void {
    if (closed) return;
    if (ctl.shouldPoll() && !fetching) {
      fetching = true;
      const generation = ctl.frameGeneration();
      void fetchFrame().then((frame) => {
        fetching = false;
        if (closed) return;
        if (frame) {
          renderer.draw(frame);
          overlay.dataset.frames = String(Number(overlay.dataset.frames ?? "0") + 1);
        }
        ctl.frameFetched(generation);
      });
    }
    requestAnimationFrame(tick);
  }

  const overlay = h(
    "div",
    { class: "player-overlay", id: "player-overlay", role: "dialog", "aria-label": t("player.title", { name: clip.name }) },
    h(
      "div",
      { class: "player-panel" },
      h("header", {}, h("h2", {}, t("player.title", { name: clip.name })), closeBtn),
      status,
      error,
      canvasHolder,
      h("div", { class: "player-controls" }, playBtn, stopBtn, backBtn, fwdBtn, timecode, speed),
      scrub,
      source ? h("div", { class: "player-controls player-subclip" }, markInBtn, markOutBtn, marks) : null,
      source ? h("div", { class: "player-controls player-subclip" }, subclipName, saveBtn) : null,
      source ? saved : null,
      wave,
      channels,
    ),
  );
  overlay.dataset.renderer = renderer.kind;

  function close(): void {
    if (closed) return;
    closed = true;
    if (closeCurrent === close) closeCurrent = undefined;
    document.removeEventListener("keydown", onKey);
    overlay.remove();
    void ctl.dispose();
  }
  closeBtn.addEventListener("click", close);
  closeCurrent = close;
  document.addEventListener("keydown", onKey);
  document.body.append(overlay);
  draw();
  requestAnimationFrame(tick);
  void ctl.open(clip.file_path);
  return close;
}
