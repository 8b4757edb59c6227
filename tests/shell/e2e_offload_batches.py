#!/usr/bin/env python3
"""Drives the real holvex window through the offload of a card of many small frames beside
large clips: the small files go in batches, the large ones overlapped.

The card appears, two destinations are typed in, the check says ok, Start; the progress
counts the files in the order of the card's listing up to every file, the offload ends
verified, every copy equals the card's file and no part file is left; the job shows
completed. Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be
started. Screenshots of the offload and jobs screens go to the artifacts folder.
"""
import argparse
import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)
import e2e_road as road  # noqa: E402  (the Sony fixture card and the page helpers)

FRAMES = 600
FRAME_BYTES = 40 << 10
CLIPS = 2
CLIP_BYTES = 24 << 20


def make_card(root):
    card, volumes, dests = road.make_fixture(root)
    rng = random.Random(7)
    frames = os.path.join(card, "FRAMES")
    os.makedirs(frames)
    for i in range(FRAMES):
        with open(os.path.join(frames, f"F{i:05}.DPX"), "wb") as f:
            f.write(rng.randbytes(FRAME_BYTES - i))
    for i in range(CLIPS):
        with open(os.path.join(card, "XDROOT", "Clip", f"C00020{i}.MXF"), "wb") as f:
            f.write(rng.randbytes(CLIP_BYTES + i))
    return card, volumes, dests


def listing(card):
    """The card's files in the order the offload copies them: names sorted, folders entered
    where they sort."""
    out = []

    def walk(folder, rel):
        for name in sorted(os.listdir(folder), key=lambda n: n.encode()):
            path = os.path.join(folder, name)
            if os.path.isdir(path):
                walk(path, rel + name + "/")
            else:
                out.append(rel + name)
    walk(card, "")
    return out


def batches_case(d, artifacts, card, dests):
    road.go(d, "cards", "#cards-body")
    row = d.find("tr[data-card-id]", timeout=30)
    w.check("the card appears in the page", "A001" in d.text(row), d.text(row))

    road.go(d, "offload", "#offload-form")
    for dest in dests:
        road.type_into(d, "#dest-input", dest)
        road.click(d, "#dest-add")
    road.click(d, "#preflight-run")
    ok = w.wait_until(lambda: d.run('return document.getElementById("preflight-result").dataset.ok || null;'), 30)
    w.check("the check says ok", ok == "true", ok)

    d.run('window.__e2eProg = []; window.__HOLVEX__.listen("offload-progress", p => '
          'window.__e2eProg.push([p.files_done, p.files_total, p.current_file, p.bytes_verified, p.verify_total]));')
    road.click(d, "#offload-start")
    state = w.wait_until(lambda: d.run(
        'const s = document.getElementById("offload-progress").dataset.state;'
        'return s === "waiting" || s === "running" ? null : s;'), timeout=240)
    w.check("the offload finished verified", state == "done",
            (state, d.run('const o = document.getElementById("offload-outcome"); return o && o.textContent;')))
    prog = d.run("return window.__e2eProg;")
    order = listing(card)
    w.check("progress was reported", len(prog) >= 2, prog)
    done = [p[0] for p in prog]
    w.check("the files done only grow, up to every file",
            done == sorted(done) and done[-1] == len(order) and prog[-1][1] == len(order), (done[-5:], len(order)))
    index = {rel: i for i, rel in enumerate(order)}
    current = [index.get(p[2], -1) for p in prog if p[2]]
    w.check("the current file follows the card's listing", -1 not in current and current == sorted(current),
            [p[2] for p in prog if p[2]][:20])
    w.check("every copy was read back", prog[-1][3] == prog[-1][4] > 0, prog[-1])
    files_text = d.text(d.find("#offload-progress"))
    w.check("the page counts every file", f"{len(order)}" in files_text, files_text)
    road.screenshot(d, artifacts, "e2e-offload-batches.png")

    road.go(d, "jobs", "#jobs-body")
    row = d.find('tr[data-status="completed"]', timeout=15)
    w.check("the job shows completed", "Backup" in d.text(row), d.text(row))
    road.screenshot(d, artifacts, "e2e-offload-batches-jobs.png")

    for dest in dests:
        copies = {}
        parts = []
        for r, _, names in os.walk(dest):
            for n in names:
                if n.endswith(".holvex-part"):
                    parts.append(os.path.join(r, n))
                copies.setdefault(n, []).append(os.path.join(r, n))
        w.check("no part file is left in " + dest, not parts, parts[:5])
        wrong = []
        for rel in order:
            found = copies.get(os.path.basename(rel), [])
            match = [p for p in found if p.endswith("/" + rel)]
            if len(match) != 1 or road.digest(match[0]) != road.digest(os.path.join(card, rel)):
                wrong.append(rel)
        w.check(f"every file of the card is copied whole to {dest}", not wrong, wrong[:5])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-batches-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        card, volumes, dests = make_card(root)
        return w.run_window_test(args.binary, args.artifacts,
                                 {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes},
                                 "e2e-offload-batches.log", lambda d: batches_case(d, args.artifacts, card, dests))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
