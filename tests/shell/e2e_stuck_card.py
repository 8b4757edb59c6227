#!/usr/bin/env python3
"""A card reader that stops answering in the middle of an offload, through the real window: an
XDCAM card of real clips (made by ffmpeg) sits on a file system (build/holvex-stalled-fs
--opens) told to hold every open once the offload starts, so the copy waits in the kernel at
its first file. The Offload screen shows the offload running, the forced eject is refused while
it copies, and the screen's Cancel ends it within seconds: the screen says cancelled, never
done, the Jobs screen agrees, and the forced eject then goes. A LUT imported from the stalled
card meanwhile is answered on the Processing screen at its deadline, in the user's words, never
left waiting. Once the card answers again the run left behind ends alone and leaves no part file
and no copy in the RAID.
Exit 0 when every check passes, 1 on a failure, 77 when no X server can be started or FUSE
cannot run here. Screenshots: e2e-stuck-card.png and e2e-stuck-card-lut.png in the artifacts
folder.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (the XDCAM card, the page helpers, the stalling file system)
import e2e_two_cards as two  # noqa: E402  (start_offload, job_status)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)


def copies_in(raid):
    return sorted(os.path.relpath(os.path.join(r, n), raid) for r, _, names in os.walk(raid) for n in names
                  if n.upper().endswith(".MXF") or n.endswith(".holvex-part"))


def lut_import_on_the_stalled_card(d, artifacts, lut):
    road.go(d, "processing", "#processing-lut-panel")
    shown, took = road.import_lut(d, lut, timeout=40)
    w.check("the Processing screen says the card did not answer, in the user's words",
            shown == f"IO error: {lut} did not answer within 10 s: its disk or network share may have stopped "
                     "responding", shown)
    w.check("it is said at the look's deadline", 10 <= took < 20, took)
    road.screenshot(d, artifacts, "e2e-stuck-card-lut.png")


def stuck_case(d, artifacts, tool, raid, lut):
    road.go(d, "cards", "#cards-body")
    card_id = w.wait_until(lambda: d.run('return document.querySelector("tr[data-card-id]")?.dataset.cardId || null;'),
                           timeout=60)
    w.check("the card appears in the page", bool(card_id))
    clips = d.invoke("get_clips", {"cardId": card_id})
    w.check("the card's clips are read before it stalls", len(clips.get("ok", [])) == 3, clips)
    job = two.start_offload(d, "A001", raid, lambda: w.check("the card reader stalls", tool.say("stall") == "stalled"))
    held = w.wait_until(lambda: int(tool.say("held")) or None, timeout=60)
    w.check("the offload waits at a file of the card", bool(held), held)
    state = d.run('return document.getElementById("offload-progress").dataset.state;')
    w.check("the screen shows the offload under way", state in ("waiting", "running"), state)
    refused = d.invoke("eject_drive", {"cardId": card_id, "force": True})
    w.check("the forced eject is refused while the offload copies",
            refused.get("err") == "Eject error: An offload is copying from this card. Cancel the offload before ejecting.",
            refused)

    started = time.monotonic()
    road.click(d, "#offload-cancel")
    ended = w.wait_until(lambda: d.run(
        'const s = document.getElementById("offload-progress").dataset.state;'
        'return s === "waiting" || s === "running" ? null : s;'), timeout=30)
    took = time.monotonic() - started
    w.check("the screen says the offload was cancelled, not done", ended == "cancelled",
            (ended, d.text(d.find("#offload-progress"))))
    w.check("the cancel ended it within seconds", took < 15, took)
    outcome = d.text(d.find("#offload-outcome"))
    w.check("in the user's words", outcome == "The offload was cancelled.", outcome)
    w.check("the card reader still holds the open", int(tool.say("held")) > 0)
    road.screenshot(d, artifacts, "e2e-stuck-card.png")
    lut_import_on_the_stalled_card(d, artifacts, lut)

    road.go(d, "jobs", "#jobs-body")
    status = w.wait_until(lambda: two.job_status(d, job) if two.job_status(d, job) == "cancelled" else None, timeout=30)
    w.check("the Jobs screen shows the backup cancelled", status == "cancelled", two.job_status(d, job))
    ejected = d.invoke("eject_drive", {"cardId": card_id, "force": True})
    w.check("the forced eject then goes", "ok" in ejected, ejected)

    # The card answers again: the run left behind sees its cancel and gives its copies up.
    w.check("the card reader answers again", tool.say("go") == "going")
    left = w.wait_until(lambda: (lambda c: None if c else "none")(copies_in(raid)), timeout=60)
    w.check("no copy and no part file is left in the RAID", left == "none", copies_in(raid))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--stalled-fs", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-stuck-card-")
    tool = None
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        tool = road.StalledFs(args.stalled_fs, os.path.join(root, "A001"), "--opens")
        if not tool.mounted:
            print("SKIP: the stalling file system cannot run here: " + tool.said)
            return w.SKIP
        card, volumes, _ = road.xdcam_card(root, clips=3)
        # A look the colourist left on the card, at its root.
        lut = os.path.join(card, "grade.cube")
        with open(lut, "w") as f:
            f.write("LUT_3D_SIZE 2\n" + "0 0 0\n" * 8)
        raid = os.path.join(root, "raid")
        os.makedirs(raid)
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}
        return w.run_window_test(args.binary, args.artifacts, env, "e2e-stuck-card.log",
                                 lambda d: stuck_case(d, args.artifacts, tool, raid, lut))
    finally:
        if tool:
            tool.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
