// The player overlay: the picture, transport, timecode, waveform and the audio channels'
// mute and solo, over whichever screen opened it.
import { bridge, type Bridge } from "../../bridge/bridge";
import { h, replaceChildren } from "../../components/dom";
import { t } from "../../i18n/i18n";
import { timecodeText } from "../../views/format";
import { PlayerController } from "./controller";
import { fetchFrame } from "./frame";
import { createRenderer } from "./renderer";
import { drawWaveform } from "./waveform";

export interface PlayableClip {
  name: string;
  file_path: string;
}

// The text under the picture: the frame's timecode, or its number for clips without one.
export function positionText(c: PlayerController): string {
  const p = c.position;
  if (!p) return "";
  return p.timecode ? timecodeText(p.timecode) : t("player.frame", { frame: p.frame_number });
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
    for (const el of [playBtn, stopBtn, backBtn, fwdBtn, scrub]) el.disabled = !ready;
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
