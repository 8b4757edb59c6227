#!/usr/bin/env python3
"""A volume whose file system stops answering, through the real window: beside a card that
answers, a FUSE volume whose every look at its space stalls (build/holvex-stalled-fs). The Home
screen lists it as not answering, with the deadline it was given, and the card as usual; the
Cards screen offers the card and not the stalled volume; the window stays usable meanwhile.
Exit 0 when every check passes, 1 on a failure, 77 when no X server can be started or FUSE
cannot run here. Screenshot: e2e-unanswered-drive.png in the artifacts folder.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)


def unanswered_case(d, artifacts, card, shuttle):
    road.go(d, "home", "#drives")
    # The first listing waits out the volume probe deadline (5 s) for the stalled volume.
    row = w.wait_until(lambda: d.run('const e = document.querySelector("#drives-body li.not-answering");'
                                     'return e ? e.textContent : null;'), timeout=60)
    w.check("the stalled volume is listed as not answering, in the user's words",
            row == f"{shuttle}: not answering (no reply within 5 s)", row)
    # The card is listed once the watcher has it (the list reloads on its events).
    read = 'return Array.from(document.querySelectorAll("#drives-body li:not(.not-answering)")).map((e) => e.textContent);'
    want = [f"A001 — {card}"]
    answering = w.wait_until(lambda: (lambda a: a if a == want else None)(d.run(read)), timeout=60) or d.run(read)
    w.check("the card that answers is listed as usual", answering == want, answering)
    road.screenshot(d, artifacts, "e2e-unanswered-drive.png")

    drives = d.invoke("get_drives", {})
    stalled = [x for x in drives.get("ok", []) if x["mount_point"] == shuttle]
    w.check("the drive list carries the stalled volume with no sizes",
            stalled == [{"name": "", "mount_point": shuttle, "total_bytes": 0, "available_bytes": 0,
                         "is_removable": True, "not_answering_ms": 5000}], drives)

    road.go(d, "cards", "#cards-body")
    w.wait_until(lambda: d.run('return document.querySelector("tr[data-card-id]") !== null || null;'), timeout=30)
    cards = d.invoke("get_cards", {})
    mounts = [c["drive"]["mount_point"] for c in cards.get("ok", [])]
    w.check("only the card that answers is offered as a card", mounts == [card], cards)
    rows = d.run('return document.querySelectorAll("tr[data-card-id]").length;')
    w.check("the Cards screen shows one card", rows == 1, rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--stalled-fs", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-unanswered-")
    tool = None
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        card = os.path.join(root, "A001")
        os.makedirs(os.path.join(card, "XDROOT", "Clip"))
        with open(os.path.join(card, "XDROOT", "Clip", "C0001.MXF"), "wb") as f:
            f.write(b"v" * 4096)
        shuttle = os.path.join(root, "shuttle")
        tool = road.StalledFs(args.stalled_fs, shuttle)
        if not tool.mounted:
            print("SKIP: the stalling file system cannot run here: " + tool.said)
            return w.SKIP
        volumes = os.path.join(root, "volumes.json")
        with open(volumes, "w") as f:
            json.dump([{"mount_point": card, "label": "A001", "serial": "1A2B3C4D", "fs_type": "exfat",
                        "total_bytes": 68719476736, "free_bytes": 1073741824},
                       {"mount_point": shuttle, "fs_type": "exfat"}], f)
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}
        return w.run_window_test(args.binary, args.artifacts, env, "e2e-unanswered-drive.log",
                                 lambda d: unanswered_case(d, args.artifacts, card, shuttle))
    finally:
        if tool:
            tool.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
