#!/usr/bin/env python3
"""The real window's Offload screen when a destination's ASC MHL history of the card is
damaged: a first offload to two destinations, then the chain file of the card's folder on the
first is deleted and the card offloaded again. The folder choice passes over "A001" there,
and the screen says so beside that destination (the folder used, the folder passed over and
why); the other destination is extended as usual; eject asks to confirm with the reason.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshot: e2e-offload-passed-over.png in the artifacts folder.
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road_warnings as warnings  # noqa: E402  (run_offload, outcome_text)
import e2e_window as w  # noqa: E402
from e2e_road import click, exists, go, make_fixture, screenshot, type_into  # noqa: E402


def chain_files(dest):
    return [os.path.join(r, f) for r, _, files in os.walk(dest) for f in files
            if f == "ascmhl_chain.xml" and os.path.basename(r) == "ascmhl"]


def passed_over_case(d, artifacts, dests):
    go(d, "offload", "#offload-form")
    for dest in dests:
        type_into(d, "#dest-input", dest)
        click(d, "#dest-add")
    first = warnings.run_offload(d, True)
    w.check("the first offload finished verified", first == "done", (first, warnings.outcome_text(d)))
    chains = chain_files(dests[0])
    w.check("the first destination holds one chain file", len(chains) == 1, chains)
    for c in chains:
        os.remove(c)
    card_folder = os.path.dirname(os.path.dirname(chains[0])) if chains else ""

    second = warnings.run_offload(d, True)
    w.check("the second offload completed with a warning", second == "warning", (second, warnings.outcome_text(d)))
    beside = d.run('return [...document.querySelectorAll("#offload-dest-warnings li[data-dest]")]'
                   '.map(e => [e.dataset.dest, e.textContent]);')
    w.check("one warning, beside the damaged destination", len(beside) == 1 and beside[0][0] == dests[0], beside)
    text = beside[0][1] if beside else ""
    w.check("it says the card's folder was passed over because its ASC MHL history is damaged",
            "whose ASC MHL history is damaged" in text and card_folder in text, (text, card_folder))
    w.check("and names the folder used instead", card_folder + "_2" in text, text)
    w.check("the card was written into that folder", os.path.isdir(card_folder + "_2"), card_folder + "_2")
    screenshot(d, artifacts, "e2e-offload-passed-over.png")

    go(d, "cards", "#cards-body")
    row = d.find("tr[data-card-id]", timeout=30)
    click(d, f'tr[data-card-id="{d.attribute(row, "data-card-id")}"] .eject')
    blocked = d.find(".eject-blocked", timeout=15)
    said = d.text(blocked)
    w.check("eject asks to confirm, with the reason",
            exists(d, ".eject-blocked .eject-confirm") and "damaged" in said, said)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-passed-over-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        _, volumes, dests = make_fixture(root)
        return w.run_window_test(args.binary, args.artifacts,
                                 {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes},
                                 "e2e-passed-over.log", lambda d: passed_over_case(d, args.artifacts, dests))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
