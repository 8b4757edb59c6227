#!/usr/bin/env python3
"""Drives the Processing screen of the real window with a hostile LUT path: a FIFO named
"grade.cube" typed into the LUT import is refused at once with its clear message, no LUT is
added, and the window stays usable (the screen's lists load again, another screen opens and
answers). Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be
started. Screenshot: e2e-hostile-lut.png in the artifacts folder.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, type_into, go, import_lut)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

ROOT = {}


def make_fixture(root):
    ROOT["path"] = root
    fifo = os.path.join(root, "grade.cube")
    os.mkfifo(fifo, 0o644)
    ROOT["fifo"] = fifo
    return w.ffmpeg_card(root, "S001_T001.MXF", "6A7B8C9D", [
        "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-t", "1", "-c:v", "mpeg2video"])


def hostile_lut_case(d, artifacts):
    fifo = ROOT["fifo"]
    road.go(d, "processing", "#processing-lut-panel")
    # The screen's lists have loaded (they sit above the import and move it while they load).
    loaded = w.wait_until(lambda: d.run(
        'return document.querySelector("#processing-clips tr[data-clip-id]") !== null'
        ' && document.querySelector("#processing-luts > *") !== null'
        ' && document.querySelector("#processing-logos > *") !== null || null;'), timeout=30)
    w.check("the Processing screen shows the card's clips and its lists", loaded is True, loaded)
    shown, took = road.import_lut(d, fifo, timeout=20)
    seen = None if shown else d.run('const p = document.getElementById("lut-path");'
                                    'const b = document.getElementById("processing-luts");'
                                    'return {path: p ? p.value : null, luts: b ? b.innerText : null,'
                                    ' route: location.hash};')
    w.check("the FIFO is refused with its clear message",
            shown == f"IO error: {fifo} is not a regular file", f"{shown}; the screen then: {seen}")
    w.check("the refusal comes at once, not when a writer appears", took < 15, f"{took:.1f} s")
    w.check("no LUT was added", d.run('return document.querySelectorAll("#lut-list li[data-lut-id]").length;') == 0)
    # Still usable: the page's own commands answer, and another screen opens with its data.
    luts = d.invoke("get_luts", {})
    w.check("the LUT list still answers", luts == {"ok": []}, luts)
    road.screenshot(d, artifacts, "e2e-hostile-lut.png")
    road.go(d, "cards", "#cards-body")
    card = w.wait_until(lambda: d.run('return document.querySelector("tr[data-card-id]") !== null || null;'),
                        timeout=30)
    w.check("the Cards screen opens and lists the card meanwhile", card is True, card)
    road.go(d, "processing", "#processing-lut-panel")
    w.check("the Processing screen opens again", d.run('return document.getElementById("lut-path") !== null;'))


def main():
    return w.run_fixture_test("hostile-lut", make_fixture, hostile_lut_case)


if __name__ == "__main__":
    sys.exit(main())
