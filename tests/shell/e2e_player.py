#!/usr/bin/env python3
"""Drives the player through the real window with a fixture card holding one clip.

The clip (8 s of red at 1280 x 720 with a tone and timecode 01:00:00:00) is made by ffmpeg
here. Its thumbnail appears 320 pixels wide in the clip table; Play opens the player, whose
canvas shows the red picture with the clip's timecode while it plays, and draws the waveform.
The J, K and L keys shuttle it: J plays backwards, K holds the frame, L three times plays at 4x.
The I and O keys mark 01:00:01:00 and 01:00:03:00, saved as the subclip "Laugh"; the clip
browser's side panel lists it in timecode, renames and deletes it, and its Play opens the
player again, where the mark buttons save a second subclip that the panel lists at once.
An MXF clip beside it (timecode 10:02:00:00 kept with the file, as MXF keeps it) shows its
timecode in the position and in the marks of a subclip saved from it; played into its end,
the player pauses on the last frame, and J from there plays backwards.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshots of the clip table, the player, its marks, the side panel's subclips, the MXF
clip's marks and J at the end go to the artifacts folder.
"""
import json
import os
import subprocess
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


def page_readings(d, count):
    """The next `count` changes of the scrub bar's frame, sampled in the page every 5 ms, so a
    slow WebDriver round trip on a loaded machine does not outlast a fast shuttle."""
    d.run('const s = document.getElementById("player-scrub"); window.__seen = [Number(s.value)];'
          'clearInterval(window.__sampler); window.__sampler = setInterval(() => {'
          ' const v = Number(s.value); if (v !== window.__seen[window.__seen.length - 1]) window.__seen.push(v); }, 5);')
    seen = w.wait_until(lambda: d.run(f'return window.__seen.length > {count} ? window.__seen.slice(1, {count + 1}) : null;'),
                        timeout=10)
    d.run('clearInterval(window.__sampler);')
    return seen or d.run('return window.__seen.slice(1);')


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
    fast = page_readings(d, 3)
    w.check("at 4× the position moves forward 4 frames at a time",
            len(fast) == 3 and fast[0] > held and all((b - a) > 0 and (b - a) % 4 == 0 for a, b in zip(fast, fast[1:])),
            (held, fast))
    key(d, "k")
    w.check("K holds the frame", state_is(d, "Paused") is True)


def text_of(d, css):
    return d.run(f'const e = document.querySelector({json.dumps(css)}); return e ? e.textContent : null;')


def seek_to(d, frame):
    d.invoke("player_seek", {"frame": frame})
    return w.wait_until(lambda: d.run(SCRUB) == frame or None, timeout=10)


def stored_subclips(d, card_id, clip_id):
    return d.invoke("get_subclips", {"sourceClipId": clip_id, "sourceCardId": card_id}).get("ok")


def mark_out_and_save(d, artifacts, out_frame, what, marks_text, name, shot):
    """With the in point set: the out point on `out_frame`, the marks line read (`what` says
    how), the range saved as `name` and the screenshot `shot` taken."""
    w.check(f"on frame {out_frame}", seek_to(d, out_frame) is True, d.run(SCRUB))
    key(d, "o")
    marks = w.wait_until(lambda: (lambda t: t if t and "Length" in t else None)(text_of(d, "#player-marks")), 10)
    w.check(f"the marks read {what}", marks == marks_text, marks)
    road.type_into(d, "#player-subclip-name", name)
    road.click(d, "#player-subclip-save")
    saved = w.wait_until(lambda: text_of(d, "#player-subclip-result"), timeout=10)
    w.check(f"Save subclip says “{name}” is saved", saved == f"Saved subclip “{name}”.", saved)
    road.screenshot(d, artifacts, shot)


def marks_case(d, artifacts, card_id, clip_id):
    """I and O in the player, the range saved; then the side panel of the clip browser."""
    d.invoke("player_pause", {})
    w.check("the player is on frame 25", seek_to(d, 25) is True, d.run(SCRUB))
    key(d, "i")
    w.check("the save waits for an out point", d.run('return document.getElementById("player-subclip-save").disabled;'))
    mark_out_and_save(d, artifacts, 75, "in timecode with the length between",
                      "In: 01:00:01:00 · Out: 01:00:03:00 · Length: 00:00:02:00", "Laugh", "e2e-player-marks.png")
    stored = stored_subclips(d, card_id, clip_id)
    w.check("the native side keeps the range as frames 25 to 75",
            stored is not None and [(s["name"], s["mark_in"], s["mark_out"], s["source_card_id"]) for s in stored]
            == [("Laugh", 25, 75, card_id)], stored)
    road.click(d, "#player-close")
    w.wait_until(lambda: not road.exists(d, "#player-overlay") or None, timeout=10)

    road.go(d, "clips", "#catalogue-card")
    road.click(d, f'#catalogue-grid tr[data-clip-id="{clip_id}"] .focus-clip')
    item = f'#clip-subclips li[data-subclip-id="{stored[0]["id"]}"]'
    listed = w.wait_until(lambda: text_of(d, f"{item} .subclip-range"), timeout=20)
    w.check("the side panel lists the subclip in the clip's timecode", listed == "01:00:01:00 to 01:00:03:00 (00:00:02:00)",
            listed)
    road.type_into(d, f"{item} .subclip-name-input", "Big laugh")
    road.click(d, f"{item} .subclip-rename")
    renamed = w.wait_until(lambda: (lambda t: t if t == "Big laugh" else None)(text_of(d, f"{item} .subclip-name")), 10)
    w.check("Rename renames it", renamed == "Big laugh", renamed)
    w.check("and the native side has the new name", [s["name"] for s in stored_subclips(d, card_id, clip_id)] == ["Big laugh"])
    road.screenshot(d, artifacts, "e2e-player-subclips.png")
    road.click(d, f"{item} .subclip-delete")
    gone = w.wait_until(lambda: road.exists(d, "#clip-subclips-none") or None, timeout=10)
    w.check("Delete takes it out of the panel", gone is True)
    w.check("and out of the store", stored_subclips(d, card_id, clip_id) == [], stored_subclips(d, card_id, clip_id))

    road.click(d, "#clip-play")
    opened = w.wait_until(lambda: d.run(
        'const o = document.getElementById("player-overlay");'
        'return o && o.dataset.state === "Paused" && Number(o.dataset.frames || 0) > 0 || null;'), timeout=30)
    w.check("the side panel's Play opens the player", opened is True)
    seek_to(d, 50)
    road.click(d, "#player-mark-in")
    seek_to(d, 100)
    road.click(d, "#player-mark-out")
    w.wait_until(lambda: not d.run('return document.getElementById("player-subclip-save").disabled;') or None, 10)
    road.click(d, "#player-subclip-save")
    item = w.wait_until(lambda: text_of(d, "#clip-subclips li .subclip-name"), timeout=10)
    w.check("a subclip saved without a name is named after its clip and in point, and listed at once",
            item == "A001C001_240101_R1AB from 01:00:02:00", item)
    road.click(d, "#player-close")


# Not named as a camera names its clips: the card stays one of no known layout.
MXF_CLIP = "SC12_TK03"


def make_fixture(root):
    volumes = w.ffmpeg_card(root, "A001C001_240101_R1AB.mov", "5E6F7A8B", [
        "-f", "lavfi", "-i", "color=c=red:s=1280x720:r=25:d=8", "-f", "lavfi", "-i",
        "sine=frequency=1000:sample_rate=48000:d=8", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-timecode", "01:00:00:00", "-shortest"])
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:r=25:d=8", "-f", "lavfi",
                    "-i", "sine=frequency=440:sample_rate=48000:d=8", "-c:v", "mpeg2video", "-b:v", "6M", "-c:a",
                    "pcm_s16le", "-timecode", "10:02:00:00", os.path.join(root, "A001", MXF_CLIP + ".mxf")],
                   check=True, timeout=120)
    return volumes


def timecode_text(d):
    return d.run('return document.getElementById("player-timecode").textContent;')


def mxf_case(d, artifacts, card_id):
    """The MXF clip: its timecode in the position and a subclip's marks; J at its end."""
    road.go(d, "cards", "#cards-body")
    road.click(d, f'tr[data-card-id="{card_id}"] .show-clips')
    row = w.wait_until(lambda: d.run(
        'const r = [...document.querySelectorAll("#clips-table tbody tr")]'
        f'.find((x) => x.textContent.includes("{MXF_CLIP}")); return r ? r.dataset.clipId || "" : null;'), timeout=30)
    w.check("the MXF clip lists", row is not None, row)
    d.run('[...document.querySelectorAll("#clips-table tbody tr")]'
          f'.find((x) => x.textContent.includes("{MXF_CLIP}")).querySelector(".play-clip").click();')
    opened = w.wait_until(lambda: d.run(
        'const o = document.getElementById("player-overlay");'
        'return o && o.dataset.state === "Paused" && Number(o.dataset.frames || 0) > 0 || null;'), timeout=30)
    w.check("the MXF clip opens", opened is True,
            d.run('const e = document.getElementById("player-error"); return e && e.textContent;'))
    first = w.wait_until(lambda: (lambda t: t if t == "10:02:00:00" else None)(timecode_text(d)), timeout=10)
    w.check("its first frame reads the file's timecode", first == "10:02:00:00", timecode_text(d))
    w.check("frame 20 reads 10:02:00:20", seek_to(d, 20) is True and
            w.wait_until(lambda: timecode_text(d) == "10:02:00:20" or None, timeout=10) is True, timecode_text(d))
    key(d, "i")
    mark_out_and_save(d, artifacts, 80, "in the MXF clip's timecode",
                      "In: 10:02:00:20 · Out: 10:02:03:05 · Length: 00:00:02:10", "Wide", "e2e-player-mxf-marks.png")
    stored = stored_subclips(d, card_id, row)
    w.check("its marks are frames 20 to 80", stored is not None and
            [(s["name"], s["mark_in"], s["mark_out"]) for s in stored] == [("Wide", 20, 80)], stored)

    # Played into the end: paused on the last frame; J from there plays backwards.
    frames = int(d.run('return Number(document.getElementById("player-scrub").max) + 1;'))
    w.check("a seek near the end", seek_to(d, frames - 12) is True, d.run(SCRUB))
    road.click(d, "#player-play")
    w.check("Play plays", state_is(d, "Playing") is True)
    ended = w.wait_until(lambda: d.run(
        'const o = document.getElementById("player-overlay");'
        f'return o.dataset.state === "Paused" && Number(document.getElementById("player-scrub").value) === {frames - 1}'
        ' || null;'), timeout=20)
    w.check("play runs into the end and pauses on the last frame", ended is True,
            (d.run('return document.getElementById("player-overlay").dataset.state;'), d.run(SCRUB)))
    w.check("the last frame reads its timecode", timecode_text(d) == "10:02:07:24", timecode_text(d))
    key(d, "j")
    w.check("J plays from the end", state_is(d, "Playing") is True)
    back = page_readings(d, 4)
    w.check("J at the end moves the position backwards",
            len(back) == 4 and back[0] < frames - 1 and all(b < a for a, b in zip(back, back[1:])), back)
    speed = d.run('return document.getElementById("player-speed").textContent;')
    w.check("at −1×", speed == "−1×", speed)
    road.screenshot(d, artifacts, "e2e-player-end-j.png")
    key(d, "k")
    w.check("K holds the frame", state_is(d, "Paused") is True)
    road.click(d, "#player-close")
    w.wait_until(lambda: not road.exists(d, "#player-overlay") or None, timeout=10)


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
    marks_case(d, artifacts, card_id, d.attribute(clip, "data-clip-id"))

    gone = w.wait_until(lambda: not road.exists(d, "#player-overlay") or None, timeout=10)
    w.check("Close takes the player away", gone is True)
    mxf_case(d, artifacts, card_id)


def main():
    return w.run_fixture_test("player", make_fixture, player_case)


if __name__ == "__main__":
    sys.exit(main())
