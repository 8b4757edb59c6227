#!/usr/bin/env python3
"""The Integrations and Deliver screens of the real window (enterprise mode) while a long LTO
hand-off runs: the hand-off's stand-in (tests/enterprise/standins) holds for ten minutes as a
tape hand-off does; meanwhile the Integrations screen lists its sixteen connectors and checks
one, the Deliver screen offers its connectors and shows the running job, each within seconds.
Then the job is cancelled from the page: it ends "cancelled" and the stand-in is gone. A second
hand-off is then running when the program gets SIGTERM: it quits within seconds, the stand-in
with it.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshots: e2e-long-handoff-integrations.png and e2e-long-handoff-deliver.png.
"""
import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_deliver as deliver  # noqa: E402  (deploy_connector, job_row, CONNECTOR_ID)
import e2e_integrations as integrations  # noqa: E402  (choose, outcome)
import e2e_road as road  # noqa: E402
import e2e_window as w  # noqa: E402

# Much longer than the test: only the cancel ends it.
HOLD_S = 600
# What "stays usable" means here: a screen's list is read within this, not after the hand-off.
PROMPT_S = 15


def runs(runs_file):
    if not os.path.exists(runs_file):
        return []
    with open(runs_file, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def handoff_groups(data_dir):
    """The process groups Holvex keeps of its children (child-groups.txt) that run the stand-in."""
    out = []
    try:
        with open(os.path.join(data_dir, "child-groups.txt")) as f:
            lines = f.read().splitlines()
    except OSError:
        return out
    for line in lines:
        words = line.split()
        if len(words) < 3 or words[0] != "group":
            continue
        try:
            with open(f"/proc/{int(words[1])}/cmdline", "rb") as f:
                if b"lto_handoff" in f.read():
                    out.append(int(words[1]))
        except (OSError, ValueError):
            pass
    return out


def group_alive(pgid):
    """Whether a process of the group is alive (a zombie is not)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] != "Z" and int(fields[2]) == pgid:
            return True
    return False


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return int(stat[stat.rfind(")") + 2:].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def program_of(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rfind(")") + 2:].split()[0] != "Z"
    except OSError:
        return False


def long_handoff_case(d, artifacts, sources, runs_file, data_dir):
    d.run('localStorage.setItem("holvex.uiMode", "enterprise"); location.reload();')
    d.find('nav a[data-route="deliver"]', timeout=30)
    road.go(d, "deliver", "#deliver-sources")
    w.wait_until(lambda: d.run('return [...document.querySelectorAll("#deliver-connector-key option")]'
                               '.some(o => o.value === "archive.lto") || null;'), timeout=30)
    road.type_into(d, "#deliver-sources", "\ue007".join(sources))
    w.check("the deployed connector is picked by name",
            deliver.pick_by_name(d, "#deliver-connector-id", "Tape library") == deliver.CONNECTOR_ID)
    road.type_into(d, "#deliver-label", "DAY12-TAPE")
    road.click(d, "#deliver-send")
    started = w.wait_until(lambda: runs(runs_file) or None, timeout=60)
    w.check("the hand-off program is running", started is not None, runs_file)
    groups = w.wait_until(lambda: handoff_groups(data_dir) or None, timeout=30) or []
    w.check("its process group is kept", len(groups) == 1, groups)
    running = w.wait_until(lambda: (lambda r: r if r and r[0] == "running" else None)(deliver.job_row(d)), timeout=30)
    w.check("the Deliver screen shows the job running", running is not None, deliver.job_row(d))

    # The Integrations screen while the hand-off runs.
    t0 = time.time()
    road.go(d, "integrations", "#integration-key")
    rows = w.wait_until(lambda: d.run(
        'return [...document.querySelectorAll("#integrations-table tbody tr")].map(r => r.dataset.connectorKey);'),
        timeout=PROMPT_S)
    w.check("the Integrations screen lists its connectors meanwhile", rows is not None and len(rows) == 16,
            (rows, f"{time.time() - t0:.1f} s"))
    integrations.choose(d, "integration-key", "editorial.edl")
    d.find("#integration-config-output_dir", timeout=PROMPT_S)
    road.click(d, "#integration-health")
    health = w.wait_until(lambda: integrations.outcome(d, "health"), timeout=PROMPT_S)
    w.check("a health check answers meanwhile", health is not None and health["title"] == "Healthy", health)
    road.screenshot(d, artifacts, "e2e-long-handoff-integrations.png")

    # The Deliver screen again: its connectors and the running job.
    t0 = time.time()
    road.go(d, "deliver", "#deliver-sources")
    keys = w.wait_until(lambda: d.run('const k = [...document.querySelectorAll("#deliver-connector-key option")]'
                                      '.map(o => o.value); return k.includes("archive.lto") ? k : null;'),
                        timeout=PROMPT_S)
    w.check("the Deliver screen offers its connectors meanwhile", keys is not None, f"{time.time() - t0:.1f} s")
    row = w.wait_until(lambda: deliver.job_row(d), timeout=PROMPT_S)
    w.check("and lists the running hand-off", row is not None and row[0] == "running", row)
    cards = d.invoke("get_cards", {})
    w.check("an ordinary command answers meanwhile", "ok" in cards, cards)
    road.screenshot(d, artifacts, "e2e-long-handoff-deliver.png")

    jobs = d.invoke("get_all_jobs", {})
    ids = [j["id"] for j in jobs.get("ok", []) if j.get("job_type") == "lto_archive" and j.get("status") == "running"]
    w.check("one running hand-off job", len(ids) == 1, jobs)
    if ids:
        cancelled = d.invoke("cancel_job", {"jobId": ids[0]})
        w.check("the cancel is taken", "ok" in cancelled, cancelled)
        ended = w.wait_until(lambda: (lambda r: r if r and r[0] == "cancelled" else None)(deliver.job_row(d)),
                             timeout=30)
        w.check("the hand-off ends cancelled", ended is not None, deliver.job_row(d))
        gone = w.wait_until(lambda: not any(group_alive(g) for g in groups) or None, timeout=30)
        w.check("the hand-off program is gone with its group", gone is True, groups)

    # A second hand-off, then SIGTERM to the window's program: it quits as a close does,
    # within seconds, and its hand-off program goes with it.
    before = len(runs(runs_file))
    road.type_into(d, "#deliver-sources", "\ue007".join(sources))
    w.check("the deployed connector is picked by name",
            deliver.pick_by_name(d, "#deliver-connector-id", "Tape library") == deliver.CONNECTOR_ID)
    road.type_into(d, "#deliver-label", "DAY13-TAPE")
    road.click(d, "#deliver-send")
    w.wait_until(lambda: len(runs(runs_file)) > before or None, timeout=60)
    second = w.wait_until(lambda: [g for g in handoff_groups(data_dir) if group_alive(g)] or None, timeout=30) or []
    w.check("the second hand-off is running", len(second) == 1, second)
    if second:
        holvex = parent_of(second[0])
        w.check("its parent is the window's program", holvex is not None and program_of(holvex) == "holvex",
                (holvex, program_of(holvex) if holvex else None))
        if holvex:
            os.kill(holvex, signal.SIGTERM)
            ended = w.wait_until(lambda: not process_alive(holvex) or None, timeout=10)
            w.check("SIGTERM ends the window's program within 10 s", ended is True, holvex)
            w.check("and its hand-off program with it", not group_alive(second[0]), second)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-long-handoff-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        command = os.path.join(bin_dir, "lto_handoff")
        os.symlink(os.path.abspath(os.path.join(deliver.STANDINS, "lto_handoff")), command)
        runs_file = os.path.join(root, "lto-runs.jsonl")
        with open(command + ".json", "w", encoding="utf-8") as f:
            json.dump({"record": runs_file, "stdout": "external_job_id=ARC-43", "stderr": "", "exit_code": 0,
                       "hold_s": HOLD_S}, f)
        sources = []
        for name in ("A001C005.mov",):
            path = os.path.join(root, "card", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(4096))
            sources.append(path)
        # The BXF connectors it deploys beside the tape library are not used here.
        unused = "http://127.0.0.1:1/not-used"
        deliver.deploy_connector(args.harness, data_dir, command, os.path.join(root, "tape"), unused, unused)
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-long-handoff.log",
                                 lambda d: long_handoff_case(d, args.artifacts, sources, runs_file, data_dir))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
