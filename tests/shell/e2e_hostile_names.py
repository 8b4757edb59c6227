#!/usr/bin/env python3
"""The real window's Offload screen when the destinations hold, at the names Holvex keeps for
its own temporary files, what other programs leave there: a first offload to two
destinations, then a FIFO at the marker's and at the chain's temporary names in the card's
folder on the first, and a link to a file outside at the marker's temporary name on the
second. The card offloaded again completes (nothing blocks on the FIFOs), says under "done
with warnings" what it took away, leaves the file outside as it was, and extends both
histories; the card's report is in each destination's "_Holvex".
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshot: e2e-offload-hostile-names.png in the artifacts folder.
"""
import argparse
import os
import shutil
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road_warnings as warnings  # noqa: E402  (run_offload, outcome_text, history_files)
import e2e_window as w  # noqa: E402
from e2e_road import click, go, make_fixture, screenshot, type_into  # noqa: E402

MARKER_TEMP = ".holvex-offload.json.tmp-holvex"
CHAIN_TEMP = "ascmhl_chain.tmp-holvex"
OWN_NAME = ", a name Holvex keeps for its own file"


def card_folder(dest):
    """The folder below `dest` that holds the card's ASC MHL history."""
    found = [r for r, dirs, _ in os.walk(dest) if "ascmhl" in dirs]
    return found[0] if len(found) == 1 else None


def kind_at(path):
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    return "fifo" if stat.S_ISFIFO(mode) else "link" if stat.S_ISLNK(mode) else "other"


def reports_in(folder):
    holvex = os.path.join(folder, "_Holvex")
    return sorted(f for f in os.listdir(holvex) if f.endswith("_report.html")) if os.path.isdir(holvex) else []


def hostile_case(d, artifacts, root, dests):
    go(d, "offload", "#offload-form")
    for dest in dests:
        type_into(d, "#dest-input", dest)
        click(d, "#dest-add")
    first = warnings.run_offload(d, True)
    w.check("the first offload finished verified", first == "done", (first, warnings.outcome_text(d)))
    folders = [card_folder(dest) for dest in dests]
    w.check("each destination holds the card's folder with its history", all(folders), folders)
    if not all(folders):
        return

    victim = os.path.join(root, "victim.txt")
    with open(victim, "w") as f:
        f.write("not Holvex's")
    planted = {
        os.path.join(folders[0], MARKER_TEMP): "a FIFO",
        os.path.join(folders[0], "ascmhl", CHAIN_TEMP): "a FIFO",
        os.path.join(folders[1], MARKER_TEMP): "a symbolic link",
    }
    for path, kind in planted.items():
        if kind == "a FIFO":
            os.mkfifo(path)
        else:
            os.symlink(victim, path)

    second = warnings.run_offload(d, True)
    text = warnings.outcome_text(d)
    w.check("the second offload completed, with warnings", second == "warning", (second, text))
    heading = d.run('const p = document.querySelector("#offload-outcome > p"); return p ? p.textContent : "";')
    w.check("it says every file was verified (what it met leaves the proof whole)",
            heading == "Every file arrived and was verified, with these notes:", heading)
    general = d.run('return [...document.querySelectorAll("#offload-outcome .offload-warning")].map(e => e.textContent);')
    for path, kind in planted.items():
        said = "Removed " + kind + " at " + path + OWN_NAME
        w.check("it says what it took away at " + os.path.relpath(path, root), any(said in g for g in general),
                (said, general))
    screenshot(d, artifacts, "e2e-offload-hostile-names.png")

    with open(victim) as f:
        w.check("the file the link pointed to is as it was", f.read() == "not Holvex's")
    left = {os.path.relpath(p, root): kind_at(p) for p in planted if kind_at(p) in ("fifo", "link")}
    w.check("no FIFO or link is left at our names", not left, left)
    for dest, folder in zip(dests, folders):
        gens = [p for p, xsd in warnings.history_files(dest) if xsd == "ASCMHL.xsd"]
        w.check("the history in " + dest + " was extended in the same folder",
                len(gens) == 2 and all(os.path.dirname(os.path.dirname(g)) == folder for g in gens), gens)
        w.check("the card's report is in " + folder + "/_Holvex", len(reports_in(folder)) >= 2,
                reports_in(folder))

    go(d, "jobs", "#jobs-body")
    d.find('tr[data-status="completed"]', timeout=15)
    rows = d.run('return [...document.querySelectorAll("#jobs-table tr[data-job-id]")].map(e => e.dataset.status);')
    w.check("both offloads are completed jobs", rows == ["completed", "completed"], rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-hostile-names-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        _, volumes, dests = make_fixture(root)
        return w.run_window_test(args.binary, args.artifacts,
                                 {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes},
                                 "e2e-hostile-names.log", lambda d: hostile_case(d, args.artifacts, root, dests))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
