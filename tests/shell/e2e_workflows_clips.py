#!/usr/bin/env python3
"""Drives a QC step of a workflow set up by name on the Workflows screen of the real window.

The fixture card (the QC test's: one clip of white with four black gaps) is mounted; a
workflow gets a QC check step whose card, clip and profile are picked from the form's lists by
their names ("A001", the clip's name, "Standard"), never typed as ids. The step stores the
card's and clip's ids and the clip's file, the workflow's run completes with the step, and the
QC result of that clip (its black-segment warning) is there to read. Exit 0 when every check
passes, 1 on a failure, 77 only when no X server can be started. The screenshot goes to the
artifacts folder.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_qc as qc_test  # noqa: E402  (the fixture card)
import e2e_road as road  # noqa: E402  (screenshot, click, type_into, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

CLIP = "A001C002_240101_R1AB"


def pick_by_text(d, css, text):
    """Chooses the option of that text in a select, once the select offers it: its value, or None."""
    return w.wait_until(lambda: d.run(
        """const s = document.querySelector(%s);
           const o = s && Array.from(s.options).find((x) => x.textContent === %s);
           if (!o) return null; s.value = o.value; s.dispatchEvent(new Event("change")); return o.value;"""
        % (json.dumps(css), json.dumps(text))), timeout=40)


def clips_case(d, artifacts):
    road.go(d, "workflows", "#workflow-new-name")
    road.type_into(d, "#workflow-new-name", "QC of A001")
    road.click(d, "#workflow-create")
    d.text_of("#workflows-table tr[data-workflow-id]", timeout=20)
    workflow_id = d.run("return document.querySelector('#workflows-table tr[data-workflow-id]').dataset.workflowId;")
    d.choose("#step-new-type", "qc_check")
    road.click(d, "#step-add")
    step = w.wait_until(lambda: d.run("const r = document.querySelector('#steps-table tr[data-step-id]');"
                                      "return r && r.dataset.stepId;"))
    w.check("the QC step is listed", step is not None, step)

    card = pick_by_text(d, f"#step-{step}-clip-card", "A001")
    w.check("the card is picked by its name", card is not None, card)
    clip = pick_by_text(d, f"#step-{step}-clip", CLIP)
    w.check("the clip is picked by its name", clip is not None, clip)
    profile = pick_by_text(d, f"#step-{step}-profile_id", "Standard")
    w.check("the profile is picked by its name", profile == "standard", profile)

    def stored():
        steps = d.invoke("get_workflow_steps", {"workflowId": workflow_id}).get("ok") or []
        return json.loads(steps[0]["config_json"]) if steps else {}

    got = w.wait_until(lambda: (lambda s: s if s.get("profile_id") == "standard" and s.get("clip_id") else None)(stored()))
    w.check("the step stores the card, the clip, its file and the profile",
            got is not None and got["card_id"] == card and got["clip_id"] == clip
            and got["file_path"].endswith(CLIP + ".mov"), got)
    road.screenshot(d, artifacts, "e2e-workflows-clips.png")

    road.click(d, "#workflow-run")
    status = w.wait_until(lambda: d.run(
        'const r = document.querySelector("#runs-table tr[data-run-id]");'
        'return r && ["completed", "failed"].includes(r.dataset.status) ? r.dataset.status : null;'), timeout=120)
    w.check("the run completed", status == "completed", d.text_of("#workflow-runs"))
    results = d.invoke("get_all_qc_results", {}).get("ok") or []
    mine = [r for r in results if r.get("clip_id") == clip and r.get("card_id") == card]
    w.check("the clip has its QC result", len(mine) == 1, results)
    if mine:
        black = [c for c in mine[0]["results"] if c["check_id"] == "black_frame"]
        w.check("the result has the black-segment warning",
                black and black[0]["severity"] == "warn"
                and black[0]["message"] == "4 black segments detected (threshold: 3)", black)


def main():
    return w.run_fixture_test("workflows-clips", qc_test.make_fixture, clips_case)


if __name__ == "__main__":
    sys.exit(main())
