#!/usr/bin/env python3
"""Drives the Workflows screen of the real window.

A workflow is made through the form, its description is written, and four steps are added: an
ingest, a condition set up through its form (value, comparison, compared-with), a notification
whose channel is picked by name from the channels the program holds (a webhook to a loopback
recorder of this test's own), and a notification left without one. The step's settings can
still be read and edited as JSON, and the form shows that edit. Schedules: a five-field one is
refused with the six-field form explained, one that can never fire (31 February) is refused as
such, and a good one is said in words and saved. The workflow is run with Run: the run and its
steps show as completed, the condition's result is shown, the ingest reads "Recorded only: …",
the channel-less notification "Skipped: …" with its reason, and the recorder got the other
notification's subject and message. Duplicate opens the copy with its steps. In German the form
and the schedule's words read German. Exit 0 when every check passes, 1 on a failure, 77 only
when no X server can be started. The screenshots go to the artifacts folder.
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
CHANNEL = "Lab desk"
SUBJECT = "Dailies of day 1 are ready"
BODY = "Proxies made, card A001 verified."



def pick(d, css, value):
    d.choose(css, value)


def step_ids(d):
    return d.run("return [...document.querySelectorAll('#steps-table tr[data-step-id]')].map(r => r.dataset.stepId);")


def add_step(d, kind, name, count):
    pick(d, "#step-new-type", kind)
    road.type_into(d, "#step-new-name", name)
    road.click(d, "#step-add")
    got = w.wait_until(lambda: len(step_ids(d)) == count or None)
    w.check(f"the {kind} step is listed", got is True, step_ids(d))
    return step_ids(d)[count - 1]


def stored_settings(d, workflow_id, step_id):
    steps = d.invoke("get_workflow_steps", {"workflowId": workflow_id}).get("ok") or []
    for s in steps:
        if s["id"] == step_id:
            return json.loads(s["config_json"])
    return None


def wait_settings(d, workflow_id, step_id, want):
    return w.wait_until(lambda: all(stored_settings(d, workflow_id, step_id).get(k) == v for k, v in want.items())
                        or None)


def type_field(d, css, text):
    """Types into a form field and leaves it, as a user does, so it is saved."""
    road.type_into(d, css, text)
    d.run("document.querySelector(%s).dispatchEvent(new Event('change'));" % json.dumps(css))


def schedule_case(d):
    road.type_into(d, "#workflow-schedule", "0 6 * * *")
    road.click(d, "#workflow-schedule-save")
    refusal = w.wait_until(lambda: d.run(
        'const m = document.getElementById("workflow-message"); return m && m.textContent;') or None)
    w.check("a five-field schedule is refused",
            refusal == "Workflow error: Invalid cron expression: Invalid expression: Invalid cron expression.",
            refusal)
    help_text = d.text_of("#workflow-schedule-help")
    w.check("the refusal explains the six-field form with an example",
            "six fields, seconds first" in help_text and "0 0 6 * * *" in help_text, help_text)
    kept = d.run('return document.getElementById("workflow-schedule").value;')
    w.check("the refused schedule stays in its field", kept == "0 6 * * *", kept)

    road.type_into(d, "#workflow-schedule", "0 0 0 31 2 *")
    road.click(d, "#workflow-schedule-save")
    never = w.wait_until(lambda: d.run(
        'const m = document.getElementById("workflow-message");'
        'return m && m.textContent.includes("never fires") ? m.textContent : null;'))
    w.check("a schedule that can never fire is refused as such",
            never == "Workflow error: Invalid cron expression: The schedule never fires: no date and time from now "
            "to the end of 2099 matches it.", never)
    help_text = d.text_of("#workflow-schedule-help")
    w.check("the refusal says no date matches", "31st of February" in help_text, help_text)

    road.type_into(d, "#workflow-schedule", "0 30 6 * * MON-FRI")
    said = w.wait_until(lambda: d.run(
        'const p = document.getElementById("workflow-schedule-words");'
        'return p && p.dataset.form === "ok" ? p.textContent : null;'))
    w.check("the schedule is said in words",
            said is not None and said.startswith("At 06:30:00 UTC (") and said.endswith("on Monday–Friday."), said)
    road.click(d, "#workflow-schedule-save")
    saved = w.wait_until(lambda: d.run(
        'const m = document.getElementById("workflow-message");'
        'return m && m.textContent === "Schedule saved" ? m.textContent : null;'))
    w.check("the good schedule is saved", saved == "Schedule saved", saved)


def workflows_case(d, artifacts, port, log):
    url = f"http://127.0.0.1:{port}/hooks/workflow"
    made = d.invoke("create_notification_channel",
                    {"name": CHANNEL, "channelType": "webhook", "configJson": json.dumps({"url": url})})
    w.check("a webhook channel exists", "ok" in made, made)
    channel_id = made.get("ok", {}).get("id")

    road.go(d, "workflows", "#workflow-new-name")
    road.type_into(d, "#workflow-new-name", NAME)
    road.click(d, "#workflow-create")
    row = d.text_of("#workflows-table tr[data-workflow-id]", timeout=20)
    w.check("the new workflow is listed as a draft", NAME in row and "Draft" in row, row)
    workflow_id = d.run("return document.querySelector('#workflows-table tr[data-workflow-id]').dataset.workflowId;")
    d.find("#step-new-type")

    type_field(d, f"#workflow-description-{workflow_id}", "Proxies and a word to the lab")
    described = w.wait_until(lambda: (d.invoke("get_workflow", {"id": workflow_id}).get("ok") or {})
                             .get("description") == "Proxies and a word to the lab" or None)
    w.check("the description is stored", described is True)

    add_step(d, "ingest", "Ingest", 1)
    cond = add_step(d, "conditional", "Frame rate", 2)
    type_field(d, f"#step-{cond}-actual", "25")
    pick(d, f"#step-{cond}-operator", "gt")
    type_field(d, f"#step-{cond}-value", "24")
    got = wait_settings(d, workflow_id, cond, {"actual": "25", "operator": "gt", "value": "24"})
    w.check("the condition's form fields are stored", got is True, stored_settings(d, workflow_id, cond))
    label = d.text_of(f'.step-form[data-step-id="{cond}"] .step-field[data-key="operator"] label')
    w.check("the comparison is labelled in words", label == "Comparison", label)

    note = add_step(d, "notification", "Tell the lab", 3)
    options = d.run(f"return [...document.querySelectorAll('#step-{note}-channel_id option')].map(o => o.textContent);")
    w.check("the channel is offered by its name", f"{CHANNEL} (Webhook)" in (options or []), options)
    pick(d, f"#step-{note}-channel_id", channel_id)
    type_field(d, f"#step-{note}-subject", SUBJECT)
    type_field(d, f"#step-{note}-body", BODY)
    got = wait_settings(d, workflow_id, note, {"channel_id": channel_id, "subject": SUBJECT, "body": BODY})
    w.check("the notification's channel, subject and message are stored", got is True,
            stored_settings(d, workflow_id, note))
    # A notification left without a channel sends nothing, and its run says so.
    add_step(d, "notification", "Nobody told", 4)
    kinds = d.run("return [...document.querySelectorAll('#steps-table .step-type')].map(e => e.textContent);")
    w.check("the steps are in order, named in words", kinds == ["Ingest", "Condition", "Notification", "Notification"],
            kinds)
    road.screenshot(d, artifacts, "e2e-workflows-forms.png")

    road.click(d, f'tr[data-step-id="{cond}"] .step-view-toggle')
    text = w.wait_until(lambda: d.run(f"const t = document.getElementById('step-{cond}-json'); return t && t.value;"))
    w.check("the JSON view shows the settings the form wrote",
            text is not None and json.loads(text) == {"actual": "25", "operator": "gt", "value": "24"}, text)
    edited = '{"actual":"30","operator":"gt","value":"24"}'
    d.run("""const t = document.getElementById('step-%s-json');
             t.value = %s; t.dispatchEvent(new Event("change"));""" % (cond, json.dumps(edited)))
    got = wait_settings(d, workflow_id, cond, {"actual": "30"})
    w.check("the settings edited as JSON are stored", got is True, stored_settings(d, workflow_id, cond))
    road.click(d, f'tr[data-step-id="{cond}"] .step-view-toggle')
    shown = w.wait_until(lambda: d.run(f"const i = document.getElementById('step-{cond}-actual'); return i && i.value;"))
    w.check("back in the form, the field shows what the JSON view stored, not what was typed before", shown == "30",
            shown)

    schedule_case(d)

    road.click(d, "#workflow-run")
    status = w.wait_until(lambda: d.run(
        'const r = document.querySelector("#runs-table tr[data-run-id]");'
        'return r && r.dataset.status === "completed" ? r.dataset.status : null;'), timeout=40)
    w.check("the run completed", status == "completed", status)
    steps = w.wait_until(lambda: (lambda s: s if len(s) == 4 else None)(d.run(
        "return [...document.querySelectorAll('#run-steps-table tr[data-step-execution-id]')]"
        ".map(r => [r.dataset.status, r.querySelector('.step-run-result').textContent]);")), timeout=20)
    w.check("every step completed", [s[0] for s in steps or []] == ["completed"] * 4, steps)
    results = [s[1] for s in steps or []]
    w.check("the ingest that only noted its settings says so",
            "Recorded only: this step noted its settings and did nothing else" in results, results)
    w.check("the notification without a channel says it sent nothing, and why",
            "Skipped: No notification channel is chosen for this step" in results, results)
    w.check("the condition's result is shown", any('"condition_met":true' in r for r in results), results)
    sent = w.wait_until(lambda: w.recorded_requests(log) or None)
    w.check("the notification reached the channel's server once", sent is not None and len(sent) == 1, sent)
    if sent:
        body = json.loads(sent[0]["body"])
        w.check("it carried the step's subject and message",
                sent[0]["path"] == "/hooks/workflow" and body == {"body": BODY, "subject": SUBJECT}, sent[0])
    d.run("document.querySelector('#run-steps-table tr:last-child').scrollIntoView({block: 'center'});")
    road.screenshot(d, artifacts, "e2e-workflows.png")

    road.click(d, "#workflow-duplicate")
    copy = w.wait_until(lambda: d.run(
        "const r = document.querySelector('#workflows-table tr.selected .workflow-name');"
        f"return r && r.textContent === {json.dumps(NAME + ' (Copy)')} ? r.textContent : null;"))
    w.check("Duplicate opens the copy", copy == NAME + " (Copy)", copy)
    copied = w.wait_until(lambda: len(step_ids(d)) == 4 or None)
    w.check("the copy has the four steps", copied is True, step_ids(d))
    desc = d.run("const t = document.querySelector('.workflow-description'); return t && t.value;")
    w.check("the copy keeps the description", desc == "Proxies and a word to the lab", desc)
    german_case(d, artifacts, workflow_id, note)


def german_case(d, artifacts, workflow_id, note):
    pick(d, "#language", "de")
    # The screen is drawn again in the new language: the workflow is opened from its list
    # until its form shows.
    label = w.wait_until(lambda: d.run(
        f"""const l = document.querySelector('.step-form[data-step-id="{note}"] .step-field[data-key="channel_id"] label');
            if (l && l.textContent === "Kanal") return true;
            const r = document.querySelector('#workflows-table tr[data-workflow-id="{workflow_id}"]');
            if (r && !r.classList.contains("selected")) r.click();
            return null;"""))
    w.check("in German the step form reads German", label is True)
    said = w.wait_until(lambda: d.run(
        'const p = document.getElementById("workflow-schedule-words"); return p && p.textContent.startsWith("Um ") ? p.textContent : null;'))
    w.check("in German the schedule is said in German",
            said is not None and said.startswith("Um 06:30:00 UTC (") and said.endswith("am Montag–Freitag."), said)
    road.screenshot(d, artifacts, "e2e-workflows-de.png")
    pick(d, "#language", "en")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-workflows-")
    server = None
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        log = os.path.join(root, "requests.jsonl")
        server, port = w.start_recorder(log)
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-workflows.log",
                                 lambda d: workflows_case(d, args.artifacts, port, log))
    finally:
        if server:
            w.stop_server(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
