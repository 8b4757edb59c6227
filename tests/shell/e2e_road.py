#!/usr/bin/env python3
"""Drives the real holvex window through the road of one offload with a fixture card volume.

The card appears, its clips list, and eject of the never-offloaded card shows the guard's
reason and asks to confirm; then two destinations typed into the page, the check says ok,
Start, progress to done, the job completed, and eject passes the guard.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshots of the cards, offload and jobs screens go to the artifacts folder.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

MEDIAPRO = ('<?xml version="1.0"?><MediaProfile xmlns="http://xmlns.sony.net/pro/metadata/mediaprofile">'
            '<Properties><System><Recorder manufacturer="Sony" modelName="PXW-FX9" serialNo="0012345"/></System>'
            '</Properties></MediaProfile>')
CLIP_XML = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00">'
            '<Duration value="250"/>'
            '<LtcChangeTable tcFps="25"><LtcChange frameCount="0" value="01:00:00:00" status="increment"/></LtcChangeTable>'
            '<VideoFormat><VideoFrame videoCodec="AVC_3840_2160_HP@L51"/>'
            '<VideoLayout pixel="3840" numOfVerticalLine="2160"/></VideoFormat></NonRealTimeMeta>')


def clip_xml(frames, fps=25, start="01:00:00:00", width=640, height=360):
    """A Sony clip's sidecar (its M01.XML): length, timecode, picture size and one sound channel."""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00">'
            f'<Duration value="{frames}"/>'
            f'<LtcChangeTable tcFps="{fps}"><LtcChange frameCount="0" value="{start}" status="increment"/></LtcChangeTable>'
            '<VideoFormat><VideoFrame videoCodec="MPEG2HD422@HL"/>'
            f'<VideoLayout pixel="{width}" numOfVerticalLine="{height}"/></VideoFormat>'
            '<AudioFormat numOfChannel="1"><AudioLayout numOfChannel="1"/>'
            '<AudioRecPort port="DIRECT CH1" audioCodec="LPCM16" trackDst="CH1"/></AudioFormat></NonRealTimeMeta>')


def xdcam_card(root, label="A001", serial="7A0C1D2E", clips=8, seconds=2):
    """A Sony XDCAM card as a camera leaves it: MEDIAPRO.XML at its root and, in XDROOT/Clip,
    `clips` MPEG-2 MXF clips with PCM audio and timecode (made by ffmpeg), each with its M01.XML
    sidecar; and the volumes file listing it. Answers (card folder, volumes file, clip names)."""
    card = os.path.join(root, label)
    clip_dir = os.path.join(card, "XDROOT", "Clip")
    os.makedirs(clip_dir)
    with open(os.path.join(card, "MEDIAPRO.XML"), "w") as f:
        f.write(MEDIAPRO)
    names = []
    for i in range(1, clips + 1):
        name = f"C{i:04d}"
        start = f"01:{i:02d}:00:00"
        with open(os.path.join(clip_dir, name + "M01.XML"), "w") as f:
            f.write(clip_xml(seconds * 25, start=start))
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=s=640x360:r=25:d={seconds}",
                        "-f", "lavfi", "-i", f"sine=frequency={220 * i}:sample_rate=48000:d={seconds}",
                        "-c:v", "mpeg2video", "-q:v", "6", "-c:a", "pcm_s16le", "-timecode", start,
                        os.path.join(clip_dir, name + ".MXF")], check=True, timeout=120)
        names.append(name)
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w") as f:
        json.dump([{"mount_point": card, "label": label, "serial": serial, "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    return card, volumes, names


def make_fixture(root):
    card = os.path.join(root, "A001")
    clip_dir = os.path.join(card, "XDROOT", "Clip")
    os.makedirs(clip_dir)
    with open(os.path.join(card, "MEDIAPRO.XML"), "w") as f:
        f.write(MEDIAPRO)
    with open(os.path.join(clip_dir, "C000101M01.XML"), "w") as f:
        f.write(CLIP_XML)
    # Large enough for several progress reports.
    with open(os.path.join(clip_dir, "C000101.MXF"), "wb") as f:
        for i in range(48):
            f.write(bytes([i]) * (1 << 20))
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w") as f:
        json.dump([{"mount_point": card, "label": "A001", "serial": "1A2B3C4D", "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    dests = [os.path.join(root, "raid"), os.path.join(root, "shuttle")]
    for d in dests:
        os.makedirs(d)
    return card, volumes, dests


def digest(path):
    """The SHA-256 of a file, to tell a copy equal to its source."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class StalledFs:
    """build/holvex-stalled-fs mounted at `mount` with `flags`; `mounted` is False (and `said`
    the reason) where FUSE cannot run. `say` sends one command line and answers its reply."""

    def __init__(self, binary, mount, *flags):
        self.proc = subprocess.Popen([binary, *flags, mount], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.said = self.proc.stdout.readline().decode().strip()
        self.mounted = self.said == "mounted"

    def say(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        return self.proc.stdout.readline().decode().strip()

    def close(self):
        """Lets every held request go and unmounts."""
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def screenshot(d, artifacts, name):
    w.save_screenshot(d, os.path.join(artifacts, name))


def click(d, css):
    d.click(css)


def type_into(d, css, text):
    def fill(eid):
        d.s("POST", f"/element/{eid}/clear", {})
        d.s("POST", f"/element/{eid}/value", {"text": text})

    d.on_element(d.find(css), fill)


def go(d, route, ready_css, timeout=20):
    """Shows the screen of `route` and waits for `ready_css` on it. The address is set again
    while it is not that screen's: a page that had just (re)loaded could take it back to its
    first screen, and a failure then names where the page was."""
    target = json.dumps(f"#/{route}")
    w.wait_until(lambda: d.run(f"if (location.hash !== {target}) location.hash = {target};"
                               f"return document.querySelector({json.dumps(ready_css)}) !== null || null;"),
                 timeout=timeout)
    d.find(ready_css, timeout=1)


def import_lut(d, path, timeout):
    """On the Processing screen, once its lists have loaded (they sit above the import and move
    it while they load), imports the LUT at `path`: answers the error the screen then shows
    (None when none came within `timeout` s) and the seconds it took."""
    w.wait_until(lambda: d.run('return document.querySelector("#processing-luts > *") !== null'
                               ' && document.querySelector("#processing-logos > *") !== null || null;'), timeout=30)
    type_into(d, "#lut-path", path)
    started = time.monotonic()
    click(d, "#lut-import")
    shown = w.wait_until(lambda: d.run('const e = document.getElementById("lut-error");'
                                       'return e ? e.textContent : null;'), timeout=timeout)
    return shown, time.monotonic() - started


def exists(d, css):
    return d.run(f"return document.querySelector({json.dumps(css)}) !== null;")


def guard_case(d, artifacts):
    go(d, "cards", "#cards-body")
    row = d.find("tr[data-card-id]", timeout=30)
    card_id = d.attribute(row, "data-card-id")
    w.check("the card appears in the page", "A001" in d.text(row), d.text(row))

    click(d, f'tr[data-card-id="{card_id}"] .show-clips')
    clip = d.find("#clips-table tbody tr", timeout=30)
    text = d.text(clip)
    w.check("its clips list", "C0001" in text, text)

    click(d, f'tr[data-card-id="{card_id}"] .eject')
    blocked = d.find(".eject-blocked", timeout=15)
    text = d.text(blocked)
    w.check("eject of a card never offloaded shows the guard's reason",
            "this card has not been offloaded yet" in text and "0 in total" in text, text)
    w.check("and asks to confirm", exists(d, ".eject-blocked .eject-confirm"))
    w.check("the card is still there", exists(d, f'tr[data-card-id="{card_id}"]'))
    screenshot(d, artifacts, "e2e-cards.png")
    click(d, ".eject-blocked .eject-keep")
    w.check("keeping the card closes the question",
            w.wait_until(lambda: not exists(d, ".eject-blocked") or None, timeout=5) is True)
    return card_id


def road_case(d, artifacts, card_id, dests):
    go(d, "offload", "#offload-form")
    for dest in dests:
        type_into(d, "#dest-input", dest)
        click(d, "#dest-add")
    listed = d.run('return [...document.querySelectorAll("#dest-list li[data-dest]")].map(e => e.dataset.dest);')
    w.check("two destinations entered", listed == dests, listed)
    w.check("Start waits for the check", d.run('return document.getElementById("offload-start").disabled;') is True)

    click(d, "#preflight-run")
    ok = w.wait_until(lambda: d.run('return document.getElementById("preflight-result").dataset.ok || null;'), 30)
    states = d.run('return [...document.querySelectorAll("#preflight-result li[data-state]")].map(e => e.dataset.state);')
    # Both folders share the temp drive: a warning, not an error.
    w.check("the check says ok for both", ok == "true" and len(states) == 2 and "error" not in states, (ok, states))
    w.check("Start is enabled", d.run('return document.getElementById("offload-start").disabled;') is False)

    d.run('window.__e2ePct = []; window.__HOLVEX__.listen("offload-progress", p => window.__e2ePct.push(p.pct));')
    click(d, "#offload-start")
    state = w.wait_until(lambda: d.run(
        'const s = document.getElementById("offload-progress").dataset.state;'
        'return s === "waiting" || s === "running" ? null : s;'), timeout=120)
    pcts = d.run("return window.__e2ePct;")
    bar = d.run('const b = document.getElementById("offload-bar"); return b ? b.value : null;')
    w.check("the offload finished verified", state == "done",
            (state, d.run('const o = document.getElementById("offload-outcome"); return o && o.textContent;')))
    w.check("the progress bar moved and reached done",
            len(pcts) >= 2 and pcts == sorted(pcts) and pcts[-1] == 100 and bar == 100, (pcts, bar))
    screenshot(d, artifacts, "e2e-offload.png")

    go(d, "jobs", "#jobs-body")
    row = d.find('tr[data-status="completed"]', timeout=15)
    w.check("the job shows completed", "Backup" in d.text(row), d.text(row))
    screenshot(d, artifacts, "e2e-jobs.png")

    go(d, "cards", "#cards-body")
    click(d, f'tr[data-card-id="{card_id}"] .eject')
    gone = w.wait_until(lambda: not exists(d, f'tr[data-card-id="{card_id}"]') or None, timeout=20)
    w.check("eject passes the guard", gone is True and not exists(d, ".eject-blocked") and exists(d, ".ejected"),
            d.text(d.find("#cards-body")))
    for dest in dests:
        copies = [os.path.join(r, f) for r, _, fs in os.walk(dest) for f in fs if f == "C000101.MXF"]
        w.check("the clip was copied to " + dest, len(copies) == 1 and os.path.getsize(copies[0]) == 48 << 20, copies)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-road-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        _card, volumes, dests = make_fixture(root)

        def road(d):
            card_id = guard_case(d, args.artifacts)
            road_case(d, args.artifacts, card_id, dests)
        return w.run_window_test(args.binary, args.artifacts,
                                 {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}, "e2e-road.log", road)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
