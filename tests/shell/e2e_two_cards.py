#!/usr/bin/env python3
"""Two cards offloaded into one RAID at once, through the real window (two card readers, one
RAID: the usual cart). Card A001 sits on a file system (build/holvex-stalled-fs --opens) that
is told to hold every open once the card is known and checked: its offload starts and waits
at its first file, as a slow card reader would. Card B001's offload into the same RAID then
runs to its end while A001's still runs: it does not wait for the other card. Let go, A001's
offload ends verified too; each card's copies are in its own folder, equal to the card, with
its own hash list and its own report. Exit 0 when every check passes, 1 on a failure, 77 when
no X server can be started or FUSE cannot run here. Screenshots: e2e-two-cards-jobs.png (one
offload running, the other done) and e2e-two-cards-done.png in the artifacts folder.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (the fixture card's files and the page helpers)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)


def write_card(card, seed):
    clip_dir = os.path.join(card, "XDROOT", "Clip")
    os.makedirs(clip_dir, exist_ok=True)
    with open(os.path.join(card, "MEDIAPRO.XML"), "w") as f:
        f.write(road.MEDIAPRO)
    with open(os.path.join(clip_dir, "C000101M01.XML"), "w") as f:
        f.write(road.CLIP_XML)
    for i in range(3):
        with open(os.path.join(clip_dir, f"C00010{i + 1}.MXF"), "wb") as f:
            f.write(bytes([seed, i]) * ((1 << 20) + i))


def card_files(card):
    out = {}
    for r, _, names in os.walk(card):
        for n in names:
            out[os.path.relpath(os.path.join(r, n), card)] = os.path.join(r, n)
    return out


def pick_card(d, card_name):
    """Picks the card of that name in the Offload screen's card list, once it is offered."""
    find = ('return [...document.querySelectorAll("#offload-card option")]'
            f'.find((o) => o.textContent.startsWith({json.dumps(card_name + " ")}))?.value || null;')
    value = w.wait_until(lambda: d.run(find), timeout=30)
    w.check(f"{card_name} is offered for an offload", bool(value), d.text(d.find("#offload-form")))
    d.choose("#offload-card", value)


def start_offload(d, card_name, raid, before_start=lambda: None):
    """Picks the card, checks the RAID, runs `before_start` and starts; answers the offload's
    job id."""
    road.go(d, "offload", "#offload-form")
    pick_card(d, card_name)
    if not d.run('return [...document.querySelectorAll("#dest-list li[data-dest]")].length || null;'):
        road.type_into(d, "#dest-input", raid)
        road.click(d, "#dest-add")
    road.click(d, "#preflight-run")
    ok = w.wait_until(lambda: d.run('return document.getElementById("preflight-result").dataset.ok || null;'), 30)
    w.check(f"the check of {card_name} says ok", ok == "true",
            (ok, d.text(d.find("#preflight-result"))))
    before = d.run('return document.getElementById("offload-progress").dataset.jobId || "";')
    before_start()
    road.click(d, "#offload-start")
    job = w.wait_until(lambda: d.run(
        f'const id = document.getElementById("offload-progress").dataset.jobId; return id && id !== {before!r} ? id : null;'),
        30)
    w.check(f"the offload of {card_name} started", bool(job), d.text(d.find("#offload-progress")))
    return job


def job_status(d, job):
    return d.run(f'const r = document.querySelector(\'#jobs-body tr[data-job-id="{job}"]\'); return r ? r.dataset.status : null;')


def two_cards_case(d, artifacts, tool, cards, raid):
    road.go(d, "cards", "#cards-body")
    shown = w.wait_until(lambda: d.run(
        'const r = [...document.querySelectorAll("tr[data-card-id]")].map((e) => e.textContent);'
        'return r.length === 2 ? r : null;'), timeout=60)
    w.check("both cards appear in the page", shown and all(any(n in r for r in shown) for n in cards), shown)
    # Two offloads at once need two of the queue's workers (a two-core station starts with one).
    w.check("the queue takes two jobs at once", "ok" in d.invoke("set_worker_count", {"count": 2}))

    # A001 is checked, then its card reader stalls: its offload starts and waits at a file.
    job_a = start_offload(d, "A001", raid,
                          lambda: w.check("A001's card reader stalls", tool.say("stall") == "stalled"))
    held = w.wait_until(lambda: int(tool.say("held")) or None, timeout=60)
    w.check("A001's offload waits at a file of the card", bool(held), held)

    job_b = start_offload(d, "B001", raid)
    state = w.wait_until(lambda: d.run(
        'const s = document.getElementById("offload-progress").dataset.state;'
        'return s === "waiting" || s === "running" ? null : s;'), timeout=120)
    w.check("B001's offload ended verified while A001's still ran", state == "done",
            (state, d.text(d.find("#offload-progress"))))

    road.go(d, "jobs", "#jobs-body")
    both = w.wait_until(lambda: (lambda a, b: (a, b) if a == "running" and b == "completed" else None)(
        job_status(d, job_a), job_status(d, job_b)), timeout=30)
    w.check("the Jobs screen shows A001 running and B001 completed", both is not None,
            (job_status(d, job_a), job_status(d, job_b)))
    titles = [d.run(f'return document.querySelector(\'#jobs-body tr[data-job-id="{j}"] .job-type\').textContent;')
              for j in (job_a, job_b)]
    w.check("each backup is named by its card", titles == ["Backup — A001", "Backup — B001"], titles)
    road.screenshot(d, artifacts, "e2e-two-cards-jobs.png")

    w.check("A001's card reader answers again", tool.say("go") == "going")
    done_a = w.wait_until(lambda: job_status(d, job_a) if job_status(d, job_a) not in ("running", "pending", "queued") else None,
                          timeout=120)
    w.check("A001's offload completed", done_a == "completed", done_a)
    road.screenshot(d, artifacts, "e2e-two-cards-done.png")

    # Each card's copies in a folder of its own, equal to the card, with its own hash list.
    folders = {}
    reports = []
    for r, dirs, names in os.walk(raid):
        for n in dirs:
            if n in cards:
                folders.setdefault(n, []).append(os.path.join(r, n))
        reports += [os.path.join(r, n) for n in names if n.lower().endswith((".pdf", ".html", ".csv", ".json")) and "_Holvex" in r]
    for name, card in cards.items():
        where = folders.get(name, [])
        w.check(f"{name} has one folder in the RAID", len(where) == 1, folders)
        if len(where) != 1:
            continue
        wrong = [rel for rel, src in card_files(card).items()
                 if not os.path.isfile(os.path.join(where[0], rel)) or road.digest(os.path.join(where[0], rel)) != road.digest(src)]
        w.check(f"every file of {name} is copied whole", not wrong, wrong[:5])
        mhl = [n for _, _, ns in os.walk(os.path.join(where[0], "ascmhl")) for n in ns if n.endswith(".mhl")]
        w.check(f"{name}'s folder has its own hash list", len(mhl) >= 1, mhl)
    parts = [os.path.join(r, n) for r, _, ns in os.walk(raid) for n in ns if n.endswith(".holvex-part")]
    w.check("no part file is left", not parts, parts[:5])
    w.check("each card left a report of its own", any("A001" in p for p in reports) and any("B001" in p for p in reports),
            reports)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--stalled-fs", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-two-cards-")
    tool = None
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        card_a, card_b = os.path.join(root, "A001"), os.path.join(root, "B001")
        tool = road.StalledFs(args.stalled_fs, card_a, "--opens")
        if not tool.mounted:
            print("SKIP: the stalling file system cannot run here: " + tool.said)
            return w.SKIP
        write_card(card_a, 1)
        write_card(card_b, 2)
        raid = os.path.join(root, "raid")
        os.makedirs(raid)
        volumes = os.path.join(root, "volumes.json")
        with open(volumes, "w") as f:
            json.dump([{"mount_point": card_a, "label": "A001", "serial": "1A2B3C4D", "fs_type": "exfat",
                        "total_bytes": 68719476736, "free_bytes": 1073741824},
                       {"mount_point": card_b, "label": "B001", "serial": "5E6F7A8B", "fs_type": "exfat",
                        "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}
        return w.run_window_test(args.binary, args.artifacts, env, "e2e-two-cards.log",
                                 lambda d: two_cards_case(d, args.artifacts, tool, {"A001": card_a, "B001": card_b},
                                                          raid))
    finally:
        if tool:
            tool.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
