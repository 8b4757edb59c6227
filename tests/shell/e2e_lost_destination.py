#!/usr/bin/env python3
"""A destination's disk unmounted in the middle of an offload, through the real window.

The card is the test file system (build/holvex-stalled-fs), told to hold one read of its third
clip midway; the RAID is a tmpfs of its own, the shuttle a plain folder. Once the first clip is
in place on both and the third waits on the card, the RAID is unmounted (umount -l, as a
cable pulled) and the read goes on. The Offload screen says the offload failed and why, in
words naming the RAID's folder and its unmounted disk, not "done"; the Jobs screen shows the
job failed; no copy lands under the RAID's mount point on the system disk; the shuttle holds
every clip. Exit 0 when every check passes, 1 on a failure, 77 when no X server can be started,
FUSE cannot run or a tmpfs cannot be mounted here. Screenshots: e2e-lost-destination.png (the
Offload screen) and e2e-lost-destination-jobs.png in the artifacts folder.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (the fixture card's files and the page helpers)
import e2e_two_cards as two  # noqa: E402  (picking a card on the Offload screen)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

MiB = 1 << 20
CLIPS = {"C000101.MXF": 20 * MiB, "C000102.MXF": 20 * MiB, "C000103.MXF": 20 * MiB}


def write_card(card):
    clip_dir = os.path.join(card, "XDROOT", "Clip")
    os.makedirs(clip_dir, exist_ok=True)
    with open(os.path.join(card, "MEDIAPRO.XML"), "w") as f:
        f.write(road.MEDIAPRO)
    with open(os.path.join(clip_dir, "C000101M01.XML"), "w") as f:
        f.write(road.CLIP_XML)
    for i, (name, size) in enumerate(CLIPS.items()):
        with open(os.path.join(clip_dir, name), "wb") as f:
            f.write(bytes([i + 1, 7]) * (size // 2))


def found(root, name):
    return [os.path.join(r, n) for r, _, ns in os.walk(root) for n in ns if n == name]


def lost_destination_case(d, artifacts, tool, card, raid, shuttle):
    road.go(d, "cards", "#cards-body")
    row = d.find("tr[data-card-id]", timeout=60)
    w.check("the card appears in the page", "A001" in d.text(row), d.text(row))

    road.go(d, "offload", "#offload-form")
    two.pick_card(d, "A001")
    for dest in (raid, shuttle):
        road.type_into(d, "#dest-input", dest)
        road.click(d, "#dest-add")
    road.click(d, "#preflight-run")
    ok = w.wait_until(lambda: d.run('return document.getElementById("preflight-result").dataset.ok || null;'), 30)
    w.check("the check says ok for the RAID and the shuttle", ok == "true", (ok, d.text(d.find("#preflight-result"))))

    w.check("the card will pause in the third clip",
            tool.say("hold /XDROOT/Clip/C000103.MXF %d" % (4 * MiB)) == "holding")
    road.click(d, "#offload-start")
    # The first clip is in place on the RAID and the third one's read waits on the card.
    paused = w.wait_until(lambda: (tool.say("read-held") == "1" and found(raid, "C000101.MXF")) or None, timeout=90)
    w.check("the offload is midway: one clip on the RAID, the next being read", bool(paused), found(raid, "C000101.MXF"))
    gone = subprocess.run(["umount", "-l", raid], capture_output=True, text=True, timeout=30)
    w.check("the RAID's disk is unmounted", gone.returncode == 0, gone.stderr)
    w.check("the card reads on", tool.say("release") == "released")

    state = w.wait_until(lambda: d.run(
        'const s = document.getElementById("offload-progress").dataset.state;'
        'return s === "waiting" || s === "running" ? null : s;'), timeout=120)
    outcome = d.run('const o = document.getElementById("offload-outcome"); return o ? o.textContent : "";')
    w.check("the offload does not read as done", state == "failed", (state, outcome))
    w.check("it says the RAID's disk was unmounted during the copy",
            raid in outcome and "unmounted" in outcome and "during the copy" in outcome, outcome)
    road.screenshot(d, artifacts, "e2e-lost-destination.png")

    road.go(d, "jobs", "#jobs-body")
    job = d.find('tr[data-status="failed"]', timeout=30)
    w.check("the Jobs screen shows the backup failed", "Backup" in d.text(job), d.text(job))
    road.screenshot(d, artifacts, "e2e-lost-destination-jobs.png")

    left = [os.path.join(r, n) for r, dirs, ns in os.walk(raid) for n in ns + dirs]
    w.check("nothing was written under the RAID's mount point on the system disk", not left, left[:5])
    for name in CLIPS:
        copies = found(shuttle, name)
        w.check(f"{name} is on the shuttle, whole",
                len(copies) == 1 and road.digest(copies[0]) == road.digest(os.path.join(card, "XDROOT", "Clip", name)),
                copies)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--stalled-fs", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-lost-dest-")
    tool = None
    raid = os.path.join(root, "raid")
    mounted = False
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        os.makedirs(raid)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", raid],
                               capture_output=True, text=True, timeout=30)
        if mount.returncode != 0:
            print("SKIP: cannot mount a tmpfs here: " + mount.stderr.strip())
            return w.SKIP
        mounted = True
        card = os.path.join(root, "A001")
        tool = road.StalledFs(args.stalled_fs, card, "--opens")
        if not tool.mounted:
            print("SKIP: the test file system cannot run here: " + tool.said)
            return w.SKIP
        write_card(card)
        shuttle = os.path.join(root, "shuttle")
        os.makedirs(shuttle)
        volumes = os.path.join(root, "volumes.json")
        with open(volumes, "w") as f:
            json.dump([{"mount_point": card, "label": "A001", "serial": "1A2B3C4D", "fs_type": "exfat",
                        "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}
        return w.run_window_test(args.binary, args.artifacts, env, "e2e-lost-destination.log",
                                 lambda d: lost_destination_case(d, args.artifacts, tool, card, raid, shuttle))
    finally:
        if tool:
            tool.close()
        if mounted and os.path.ismount(raid):
            subprocess.run(["umount", "-l", raid], capture_output=True, timeout=30)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
