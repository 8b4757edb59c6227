#!/usr/bin/env python3
"""Drives the Workflows screen of the real window.

A workflow is made through the form, an ingest, a conditional and a notification step are
added (the conditional's settings typed into its row, the notification given no channel), the
workflow is run with Run, and the run and its steps show as completed, with the conditional's
result, the ingest labelled "Recorded only: …" (it only notes its settings) and the
notification "Skipped: …" with the reason no mail went out. A schedule the engine refuses
shows its refusal. Exit 0 when every check passes, 1 on a failure, 77 only when no X server
can be started. The screenshot goes to the artifacts folder.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, type_into, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

NAME = "Day 1 dailies"
CONDITION = '{"actual":"25","field":"fps","operator":"gt","value":"24"}'


def pick(d, css, value):
    d.run("""const s = document.querySelector(%s); s.value = %s; s.dispatchEvent(new Event("change"));"""
          % (json.dumps(css), json.dumps(value)))


def add_step(d, kind, name, count):
    pick(d, "#step-new-type", kind)
    road.type_into(d, "#step-new-name", name)
    road.click(d, "#step-add")
    got = w.wait_until(lambda: d.run("return document.querySelectorAll('#steps-table tr[data-step-id]').length;")
                       == count or None)
    w.check(f"the {kind} step is listed", got is True)


def workflows_case(d, artifacts):
    road.go(d, "workflows", "#workflow-new-name")
    road.type_into(d, "#workflow-new-name", NAME)
    road.click(d, "#workflow-create")
    row = d.text_of("#workflows-table tr[data-workflow-id]", timeout=20)
    w.check("the new workflow is listed as a draft", NAME in row and "Draft" in row, row)
    d.find("#step-new-type")

    add_step(d, "ingest", "Ingest", 1)
    add_step(d, "conditional", "Frame rate", 2)
    add_step(d, "notification", "Tell the lab", 3)
    d.run("""const t = document.querySelectorAll('#steps-table .step-settings')[1];
             t.value = %s; t.dispatchEvent(new Event("change"));""" % json.dumps(CONDITION))
    saved = w.wait_until(lambda: d.run(
        "const t = document.querySelectorAll('#steps-table .step-settings')[1]; return t && t.value;") == CONDITION
        or None)
    w.check("the conditional's settings are stored", saved is True)
    kinds = d.run("return [...document.querySelectorAll('#steps-table .step-type')].map(e => e.textContent);")
    w.check("the steps are in order", kinds == ["ingest", "conditional", "notification"], kinds)

    road.type_into(d, "#workflow-schedule", "0 6 * * *")
    road.click(d, "#workflow-schedule-save")
    refusal = w.wait_until(lambda: d.run(
        'const m = document.getElementById("workflow-message"); return m && m.textContent;') or None)
    w.check("a five-field schedule is refused",
            refusal == "Workflow error: Invalid cron expression: Invalid expression: Invalid cron expression.",
            refusal)
    kept = d.run('return document.getElementById("workflow-schedule").value;')
    w.check("the refused schedule stays in its field", kept == "0 6 * * *", kept)

    road.click(d, "#workflow-run")
    status = w.wait_until(lambda: d.run(
        'const r = document.querySelector("#runs-table tr[data-run-id]");'
        'return r && r.dataset.status === "completed" ? r.dataset.status : null;'), timeout=40)
    w.check("the run completed", status == "completed", status)
    steps = w.wait_until(lambda: (lambda s: s if len(s) == 3 else None)(d.run(
        "return [...document.querySelectorAll('#run-steps-table tr[data-step-execution-id]')]"
        ".map(r => [r.dataset.status, r.querySelector('.step-run-status').textContent,"
        " r.querySelector('.step-run-result').textContent]);")), timeout=20)
    w.check("every step keeps its status word", [s[0] for s in steps or []] == ["completed"] * 3, steps)
    results = [s[2] for s in steps or []]
    w.check("the ingest that only noted its settings says so",
            "Recorded only: this step noted its settings and did nothing else" in results, results)
    w.check("the notification without a channel says it sent nothing, and why",
            "Skipped: No notification channel is chosen for this step" in results, results)
    w.check("the conditional's result is shown", any('"condition_met":true' in r for r in results), results)
    d.run("document.querySelector('#run-steps-table tr:last-child').scrollIntoView({block: 'center'});")
    road.screenshot(d, artifacts, "e2e-workflows.png")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-workflows-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-workflows.log",
                                 lambda d: workflows_case(d, args.artifacts))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
