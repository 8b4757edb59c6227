#!/usr/bin/env python3
"""Drives the Processing screen of the real window on a fixture card holding one MXF clip.

The clip is picked, a software H.264 proxy 160 pixels wide is submitted to a folder typed into
the page, Jobs shows the job "completed", and the proxy and its relink sidecar are on disk
beside each other. A logo is imported through the Logos panel, listed and burnt in with a
text into a second proxy; then an offload
with "Dailies proxies" on ends with one proxy job whose proxy lands under the destination's
Proxies folder.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
A screenshot of the processing screen goes to the artifacts folder as processing.png.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, type_into, go, exists)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

CLIP = "S001_T003.MXF"
ROOT = {}


def make_fixture(root):
    ROOT["path"] = root
    volumes = w.ffmpeg_card(root, CLIP, "5E6F7A8B", [
        "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=1", "-t", "1", "-c:v", "mpeg2video", "-c:a", "pcm_s16le"])
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red@0.5:size=64x32,format=rgba",
                    "-frames:v", "1", os.path.join(root, "studio.png")], check=True, timeout=60)
    return volumes


def select(d, css, value):
    return d.choose(css, value)


def find_files(folder, suffix):
    return sorted(os.path.join(r, f) for r, _, fs in os.walk(folder) for f in fs if f.endswith(suffix))


def proxy_case(d, root):
    out = os.path.join(root, "proxies")
    road.go(d, "processing", "#processing")
    d.find("#processing-clip-table input.processing-pick", timeout=40)
    name = d.text_of("#processing-clip-table tbody tr .name")
    w.check("the card's clip is listed", name.startswith("S001_T003"), name)
    profile = d.run('const s = document.getElementById("processing-profile");'
                    'return s.options[s.selectedIndex].textContent;')
    w.check('the profile is "Default proxy"', profile == "Default proxy", profile)
    road.click(d, "#processing-clip-table input.processing-pick")
    road.type_into(d, "#processing-width", "160")
    road.type_into(d, "#processing-dest", out)
    w.check("software encoding chosen", select(d, "#processing-gpu", "SoftwareOnly") == "SoftwareOnly")
    road.click(d, "#processing-submit")
    note = w.wait_until(lambda: d.run('const n = document.getElementById("processing-submit-result");'
                                      'return n && n.textContent;'), timeout=20)
    w.check("one job submitted", note is not None and "1" in note and "submitted" in note, note)

    road.go(d, "jobs", "#jobs-body")
    status = w.wait_until(lambda: d.run(
        'const r = [...document.querySelectorAll("#jobs-body tr[data-job-id]")]'
        '.find(x => x.cells[0].title === "proxy" && x.cells[0].textContent === "Proxy");'
        'return r && ["completed", "failed"].includes(r.dataset.status) ? r.dataset.status + "|" +'
        ' r.querySelector(".job-status").textContent : null;'), timeout=120)
    w.check('Jobs shows the proxy "completed"', status is not None and status.startswith("completed|"), status)

    proxy = os.path.join(out, "S001_T003_proxy.mp4")
    w.check("the proxy is on disk", os.path.isfile(proxy), find_files(root, ".mp4"))
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width", "-of", "csv=p=0", proxy], capture_output=True, text=True)
    w.check("it is H.264, 160 wide", probe.stdout.strip() == "h264,160", probe.stdout + probe.stderr)
    sidecar_path = proxy + ".relink.json"
    sidecar = json.load(open(sidecar_path)) if os.path.isfile(sidecar_path) else {}
    w.check("its relink sidecar names the clip and the profile",
            sidecar.get("source", {}).get("filename") == CLIP and sidecar.get("proxy", {}).get("profile") == "h264 proxy"
            and sidecar.get("source", {}).get("resolution") == [320, 180], sidecar)


def logo_case(d, artifacts, root):
    road.go(d, "processing", "#processing-logo-panel")
    road.type_into(d, "#logo-name", "Studio logo")
    road.type_into(d, "#logo-path", os.path.join(root, "studio.png"))
    road.click(d, "#logo-import")
    listed = w.wait_until(lambda: d.run(
        'const l = document.querySelector("#logo-list li[data-logo-id]");'
        'return l && [l.querySelector(".logo-name").textContent, l.querySelector(".logo-path").textContent];'),
        timeout=20)
    w.check("the imported logo is listed", listed == ["Studio logo", os.path.join(root, "studio.png")], listed)
    chosen = d.run('return document.getElementById("processing-logo").value;')
    w.check("and chosen for the burn-in", chosen == os.path.join(root, "studio.png"), chosen)
    road.type_into(d, "#processing-text", "DAILIES: day 1")
    d.find("#processing-lut-suggestion", timeout=20)
    road.screenshot(d, artifacts, "processing.png")

    # The same clip again, with the logo and the text burnt in.
    road.click(d, "#processing-submit")
    note = w.wait_until(lambda: d.run('const n = document.getElementById("processing-submit-result");'
                                      'return n && n.textContent;'), timeout=20)
    w.check("the burnt-in proxy is submitted", note is not None and "submitted" in note, note)
    road.go(d, "jobs", "#jobs-body")
    done = w.wait_until(lambda: d.run(
        'const r = [...document.querySelectorAll("#jobs-body tr[data-job-id]")].filter(x => x.cells[0].title === "proxy" && x.cells[0].textContent === "Proxy");'
        'return r.length === 2 && r.every(x => ["completed", "failed"].includes(x.dataset.status))'
        ' ? r.map(x => x.dataset.status) : null;'), timeout=120)
    w.check("both proxies completed", done == ["completed", "completed"], done)


def dailies_case(d, root):
    dest = os.path.join(root, "raid")
    os.makedirs(dest)
    road.go(d, "offload", "#offload-form")
    road.type_into(d, "#dest-input", dest)
    road.click(d, "#dest-add")
    road.click(d, "#preflight-run")
    ok = w.wait_until(lambda: d.run('return document.getElementById("preflight-result").dataset.ok || null;'), 30)
    w.check("the destination check says ok", ok == "true", ok)
    d.run('const b = document.getElementById("offload-dailies"); if (!b.checked) b.click();')
    w.check('"Dailies proxies" is on', d.run('return document.getElementById("offload-dailies").checked;') is True)
    road.click(d, "#offload-start")
    state = w.wait_until(lambda: (lambda s: s if s in ("done", "warning", "failed", "unverified", "cancelled") else None)(
        d.run('return document.getElementById("offload-progress").dataset.state || null;')), timeout=120)
    w.check("the offload is done", state == "done", state)
    note = w.wait_until(lambda: d.run('const n = document.getElementById("offload-dailies-note");'
                                      'return n && n.textContent;'), timeout=30)
    w.check("one dailies proxy submitted", note == "Dailies proxies submitted: 1.", note)
    # The sidecar is written once ffmpeg has finished the proxy.
    sidecars = w.wait_until(lambda: find_files(os.path.join(dest, "Proxies"), "S001_T003_proxy.mp4.relink.json")
                            or None, timeout=180)
    made = find_files(os.path.join(dest, "Proxies"), "S001_T003_proxy.mp4")
    w.check("the dailies proxy lands under Proxies with its sidecar",
            sidecars is not None and len(made) == 1 and sidecars == [made[0] + ".relink.json"], (made, sidecars))
    if sidecars:
        source = json.load(open(sidecars[0])).get("source", {}).get("path", "")
        w.check("read from the copy on the destination", source.startswith(dest + os.sep), source)


def processing_case(d, artifacts):
    root = ROOT["path"]
    proxy_case(d, root)
    logo_case(d, artifacts, root)
    dailies_case(d, root)


def main():
    return w.run_fixture_test("processing", make_fixture, processing_case)


if __name__ == "__main__":
    sys.exit(main())
