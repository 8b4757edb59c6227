#!/usr/bin/env python3
"""Drives the player through the real window with a fixture card holding one clip.

The clip (8 s of red at 1280 x 720 with a tone and timecode 01:00:00:00) is made by ffmpeg
here. Its thumbnail appears 320 pixels wide in the clip table; Play opens the player, whose
canvas shows the red picture with the clip's timecode while it plays, and draws the waveform.
The J, K and L keys shuttle it: J plays backwards, K holds the frame, L three times plays at 4x.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshots of the clip table and the player go to the artifacts folder.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, go, exists)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

# The canvas's centre pixel, read back through a 2D canvas (the drawing buffer is kept).
CENTRE_PIXEL = """
const c = document.getElementById("player-canvas");
if (!c || c.width < 2) return null;
const t = document.createElement("canvas");
t.width = c.width; t.height = c.height;
const ctx = t.getContext("2d");
ctx.drawImage(c, 0, 0);
return Array.from(ctx.getImageData(c.width >> 1, c.height >> 1, 1, 1).data);
"""

# How many columns of the waveform canvas hold something besides the play head.
WAVEFORM_COLUMNS = """
const c = document.getElementById("player-waveform");
const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
let columns = 0;
for (let x = 0; x < c.width; x++) {
  for (let y = 0; y < c.height; y++) {
    const i = (y * c.width + x) * 4;
    if (d[i + 1] > 120 && d[i] < 120) { columns++; break; }
  }
}
return columns;
"""


SCRUB = 'return Number(document.getElementById("player-scrub").value);'


def key(d, k):
    d.run(f'document.dispatchEvent(new KeyboardEvent("keydown", {{key: "{k}", bubbles: true}}));')


def state_is(d, state):
    return w.wait_until(lambda: d.run(
        f'return document.getElementById("player-overlay").dataset.state === "{state}" || null;'), timeout=10)


def readings(d, count):
    """The frame numbers the scrub bar shows as they change, `count` of them."""
    seen = [d.run(SCRUB)]
    for _ in range(count - 1):
        last = seen[-1]
        nxt = w.wait_until(lambda: (lambda v: v if v != last else None)(d.run(SCRUB)), timeout=10)
        if nxt is None:
            break
        seen.append(nxt)
    return seen


def shuttle_case(d):
    d.invoke("player_pause", {})
    d.invoke("player_seek", {"frame": 150})
    at = w.wait_until(lambda: d.run(SCRUB) == 150 or None, timeout=10)
    w.check("a seek puts the player on frame 150", at is True, d.run(SCRUB))
    key(d, "j")
    w.check("J plays", state_is(d, "Playing") is True)
    back = readings(d, 4)
    w.check("J moves the position backwards", len(back) == 4 and all(b < a for a, b in zip(back, back[1:])), back)
    key(d, "k")
    w.check("K pauses", state_is(d, "Paused") is True)
    # Far from the end, so that 4x has a while to run.
    d.invoke("player_seek", {"frame": 10})
    w.wait_until(lambda: d.run(SCRUB) == 10 or None, timeout=10)
    held = d.run(SCRUB)
    for _ in range(3):
        key(d, "l")
    speed = w.wait_until(lambda: (lambda t: t if t == "4×" else None)(
        d.run('return document.getElementById("player-speed").textContent;')), timeout=10)
    w.check("L three times reads 4×", speed == "4×", speed)
    fast = readings(d, 6)[3:]
    w.check("at 4× the position moves forward 4 frames at a time",
            len(fast) == 3 and fast[0] > held and all((b - a) > 0 and (b - a) % 4 == 0 for a, b in zip(fast, fast[1:])),
            (held, fast))
    key(d, "k")
    w.check("K holds the frame", state_is(d, "Paused") is True)


def make_fixture(root):
    return w.ffmpeg_card(root, "A001C001_240101_R1AB.mov", "5E6F7A8B", [
        "-f", "lavfi", "-i", "color=c=red:s=1280x720:r=25:d=8", "-f", "lavfi", "-i",
        "sine=frequency=1000:sample_rate=48000:d=8", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-timecode", "01:00:00:00", "-shortest"])


def player_case(d, artifacts):
    road.go(d, "cards", "#cards-body")
    row = d.find("tr[data-card-id]", timeout=30)
    card_id = d.attribute(row, "data-card-id")
    road.click(d, f'tr[data-card-id="{card_id}"] .show-clips')
    clip = d.find("#clips-table tbody tr", timeout=30)
    w.check("the clip lists", "A001C001_240101_R1AB" in d.text(clip), d.text(clip))

    width = w.wait_until(lambda: d.run(
        'const i = document.querySelector("#clips-table td.clip-thumb img");'
        'return i && i.complete && i.naturalWidth > 0 ? i.naturalWidth : null;'), timeout=30)
    w.check("its thumbnail shows, 320 pixels wide", width == 320, width)
    road.screenshot(d, artifacts, "e2e-player-clips.png")

    road.click(d, "#clips-table .play-clip")
    d.find("#player-overlay")
    first = w.wait_until(lambda: d.run(
        'const o = document.getElementById("player-overlay");'
        'return o && o.dataset.state === "Paused" && Number(o.dataset.frames || 0) > 0 || null;'), timeout=30)
    w.check("the player opens on the first picture", first is True,
            d.run('const e = document.getElementById("player-error"); return e && e.textContent;'))

    road.click(d, "#player-play")
    playing = w.wait_until(lambda: d.run(
        'return document.getElementById("player-overlay").dataset.state === "Playing" || null;'), timeout=10)
    w.check("Play plays", playing is True)
    tc = w.wait_until(lambda: (lambda t: t if t and t.startswith("01:00:00:") and t != "01:00:00:00" else None)(
        d.run('return document.getElementById("player-timecode").textContent;')), timeout=10)
    w.check("the timecode runs from 01:00:00:00", tc is not None and tc.startswith("01:00:00:"), tc)
    px = d.run(CENTRE_PIXEL)
    w.check("the canvas centre is red", px is not None and px[0] > 200 and px[1] < 60 and px[2] < 60, px)
    drawn = w.wait_until(lambda: d.run(
        'return document.getElementById("player-waveform").dataset.drawn === "true" || null;'), timeout=20)
    columns = d.run(WAVEFORM_COLUMNS)
    w.check("the waveform is drawn", drawn is True and columns > 500, (drawn, columns))
    renderer = d.run('return document.getElementById("player-overlay").dataset.renderer;')
    print(f"renderer: {renderer}", flush=True)
    road.screenshot(d, artifacts, "e2e-player.png")
    shuttle_case(d)

    road.click(d, "#player-close")
    gone = w.wait_until(lambda: not road.exists(d, "#player-overlay") or None, timeout=10)
    w.check("Close takes the player away", gone is True)


def main():
    return w.run_fixture_test("player", make_fixture, player_case)


if __name__ == "__main__":
    sys.exit(main())
