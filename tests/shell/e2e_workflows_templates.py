#!/usr/bin/env python3
"""Runs the three built-in workflow templates from the Workflows screen of the real window.

A card "A001" holds two clips made by ffmpeg: one of colour bars with a tone, and one of white
with four black gaps that the "Strict" QC profile fails. Two copies of the card are made, each
with its MHL list; in one copy a byte of the bars clip is then changed. The workflows are made
from the template picker and their steps pointed at the copies, the clips, an output folder, a
webhook channel of a loopback recorder and a provider of a real moto_server; then each is run
with Run, and its steps' status and result are read as the screen shows them:
  News Quick Turnaround over the damaged copy stops at its MHL Verify, which names the damage;
  Drama Dailies over the intact copy passes MHL Verify and stops at QC Check on the clip that
  fails QC;
  Sports Highlights makes its proxy and transcode and stops at its File Delivery, which the
  template leaves without files;
  the same template sending its file to the moto bucket completes, its upload queued (and then
  in the bucket) and its notification at the recorder.
No step after a failed "stop" step runs. Exit 0 when every check passes, 1 on a failure, 77
when no X server or no moto_server. The screenshots go to the artifacts folder.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_cloud as cloud  # noqa: E402  (start_moto)
import e2e_road as road  # noqa: E402  (screenshot, click, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

GOOD = "A001C001_240101_R1AB.mov"
BAD = "A001C002_240101_R1AB.mov"
GAPS = "+".join(f"between(t,{s}.5,{s}.9)" for s in range(4))
CHANNEL = "Lab desk"


def make_fixture(root):
    volumes = w.ffmpeg_card(root, BAD, "7A8B9C0D", [
        "-f", "lavfi", "-i", "color=c=white:s=320x240:r=25:d=5", "-vf", f"drawbox=t=fill:c=black:enable='{GAPS}'",
        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"])
    card = os.path.join(root, "A001")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=s=320x240:r=25:d=2",
                    "-f", "lavfi", "-i", "sine=frequency=1000:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", os.path.join(card, GOOD)], check=True,
                   timeout=120)
    for copy in ("copy-damaged", "copy-intact"):
        shutil.copytree(card, os.path.join(root, copy))
    os.makedirs(os.path.join(root, "out"))
    return volumes


def steps_of(d, workflow_id):
    return d.invoke("get_workflow_steps", {"workflowId": workflow_id}).get("ok") or []


def configure(d, workflow_id, changes):
    """Merges `changes` (by step name) into the stored settings of the workflow's steps."""
    for step in steps_of(d, workflow_id):
        if step["name"] not in changes:
            continue
        settings = json.loads(step["config_json"] or "{}")
        settings.update(changes[step["name"]])
        got = d.invoke("update_workflow_step", {"stepId": step["id"], "configJson": json.dumps(settings)})
        w.check(f"the {step['name']} step is set up", "ok" in got, got)


def from_template(d, name):
    road.go(d, "workflows", "#workflow-template")
    d.choose("#workflow-template", name)
    before = d.run("return [...document.querySelectorAll('#workflows-table tr[data-workflow-id]')]"
                   ".map(r => r.dataset.workflowId);") or []
    road.click(d, "#workflow-from-template")
    made = w.wait_until(lambda: d.run(
        "const r = document.querySelector('#workflows-table tr.selected');"
        f"return r && !{json.dumps(before)}.includes(r.dataset.workflowId) ? r.dataset.workflowId : null;"))
    w.check(f'"{name}" is made from its template and opened', made is not None, made)
    return made


def run_and_read(d, workflow_id, count, timeout=240):
    """Runs the open workflow with Run; answers its status and, per step shown, its name,
    status word, error and result as the screen writes them."""
    opened = w.wait_until(lambda: d.run(
        f"""const r = document.querySelector('#workflows-table tr[data-workflow-id="{workflow_id}"]');
            if (r && r.classList.contains("selected") && document.getElementById("workflow-run")) return true;
            if (r) r.click();
            return null;"""))
    w.check("the workflow is open", opened is True)
    road.click(d, "#workflow-run")
    status = w.wait_until(lambda: d.run(
        'const r = document.querySelector("#runs-table tr[data-run-id].selected") ||'
        ' document.querySelector("#runs-table tr[data-run-id]");'
        'return r && ["completed", "failed", "cancelled"].includes(r.dataset.status) ? r.dataset.status : null;'),
        timeout=timeout)
    rows = w.wait_until(lambda: (lambda s: s if s and len(s) == count else None)(d.run(
        "return [...document.querySelectorAll('#run-steps-table tr[data-step-execution-id]')].map(r => ({"
        "name: r.cells[0].textContent, status: r.dataset.status, word: r.querySelector('.step-run-status').textContent,"
        "error: r.querySelector('.step-run-error').textContent, result: r.querySelector('.step-run-result').textContent"
        "}));")), timeout=30)
    if rows is None:
        rows = d.run("return [...document.querySelectorAll('#run-steps-table tr[data-step-execution-id]')]"
                     ".map(r => r.innerText);")
        w.check(f"the run shows {count} steps", False, rows)
        return status, []
    return status, rows


def shot(d, artifacts, name):
    """A screenshot of the run and its steps as the screen shows them."""
    d.run("document.getElementById('runs-table').scrollIntoView({block: 'start'});")
    road.screenshot(d, artifacts, name)


def templates_case(d, artifacts, root, recorder_log, recorder_port, moto_port, keys):
    road.go(d, "cards", "#cards-body")
    cards = w.wait_until(lambda: (d.invoke("get_cards", {}).get("ok") or None), timeout=40)
    w.check("the card is listed", cards is not None and len(cards) == 1, cards)
    card = cards[0]
    clips = w.wait_until(lambda: (lambda c: c if len(c) == 2 else None)(
        d.invoke("get_clips", {"cardId": card["id"]}).get("ok") or []), timeout=60)
    w.check("its two clips are read", clips is not None, clips)
    by_name = {os.path.basename(c["file_path"]): c for c in clips or []}
    good, bad = by_name.get(GOOD), by_name.get(BAD)

    # Each copy gets its list; then one copy is damaged where the list cannot see it.
    lists = {}
    for copy in ("copy-damaged", "copy-intact"):
        base = os.path.join(root, copy)
        made = d.invoke("generate_mhl", {"request": {"session_id": copy, "base_dir": base, "file_paths": [GOOD, BAD],
                                                     "algorithms": ["md5"], "version": "V2", "dest_dir": base}})
        w.check(f"the MHL list of {copy} is written", "ok" in made, made)
        lists[copy] = made.get("ok")
    with open(os.path.join(root, "copy-damaged", GOOD), "r+b") as f:
        f.seek(2000)
        byte = f.read(1)
        f.seek(2000)
        f.write(bytes([byte[0] ^ 0xFF]))

    channel = d.invoke("create_notification_channel", {"name": CHANNEL, "channelType": "webhook", "configJson": json.dumps(
        {"url": f"http://127.0.0.1:{recorder_port}/hooks/highlights"})})
    w.check("a webhook channel exists", "ok" in channel, channel)
    provider = d.invoke("add_cloud_provider", {"name": "Lab bucket", "providerType": "MinIO", "credentialsJson": json.dumps(
        {"access_key": keys["access_key"], "secret_key": keys["secret_key"], "region": "us-east-1",
         "endpoint_url": f"http://127.0.0.1:{moto_port}", "force_path_style": True}), "bucket": cloud.BUCKET,
        "prefix": "highlights/"})
    w.check("a storage provider exists", "ok" in provider, provider)
    channel_id = channel.get("ok", {}).get("id")
    provider_id = provider.get("ok", {}).get("id")

    out = os.path.join(root, "out")
    intact = {"mhl_path": lists["copy-intact"], "base_dir": os.path.join(root, "copy-intact")}
    clip_of = {"source_card_id": card["id"], "source_clip_id": good["id"] if good else "",
               "source_file": good["file_path"] if good else "",
               "config": {"codec": "libx264", "container": "mov", "preset": "ultrafast"}}
    transcode_of = dict(clip_of, config={"codec": "prores_ks", "container": "mov", "extra_args": []})

    # News: the damaged copy stops the run at its verification.
    news = from_template(d, "News Quick Turnaround")
    configure(d, news, {"MHL Verify": {"mhl_path": lists["copy-damaged"], "base_dir": os.path.join(root, "copy-damaged")},
                        "Proxy": dict(clip_of, dest_dir=os.path.join(out, "news")),
                        "Notification": {"channel_id": channel_id}})
    status, rows = run_and_read(d, news, 2)
    w.check("News Quick Turnaround ends failed", status == "failed", status)
    w.check("its Ingest says it only noted its settings",
            rows[:1] and rows[0]["status"] == "completed" and rows[0]["result"].startswith("Recorded only"), rows[:1])
    w.check("its MHL Verify fails naming the damaged file",
            len(rows) == 2 and rows[1]["name"] == "MHL Verify" and rows[1]["status"] == "failed"
            and rows[1]["error"] == "Workflow error: Verification failed: 1 mismatched, 0 missing, 0 unreadable "
                                    "of 2 listed files", rows[1:])
    shot(d, artifacts, "e2e-workflows-templates-news.png")

    # Drama: the intact copy passes; the clip that fails QC stops the run.
    drama = from_template(d, "Drama Dailies")
    configure(d, drama, {"MHL Verify": intact,
                         "QC Check": {"card_id": card["id"], "clip_id": bad["id"] if bad else "",
                                      "file_path": bad["file_path"] if bad else "", "profile_id": "strict"}})
    status, rows = run_and_read(d, drama, 3)
    w.check("Drama Dailies ends failed", status == "failed", status)
    w.check("its MHL Verify passes over the intact copy",
            len(rows) == 3 and rows[1]["status"] == "completed"
            and rows[1]["result"] == "Passed: All 2 listed files verified", rows[1:2])
    qc_error = rows[2]["error"] if len(rows) == 3 else ""
    w.check("its QC Check fails on the clip, saying how many checks failed",
            len(rows) == 3 and rows[2]["name"] == "QC Check" and rows[2]["status"] == "failed"
            and qc_error.startswith("Workflow error: QC failed: ")
            and qc_error.endswith(" checks failed on A001C002_240101_R1AB"), rows[2:])
    shot(d, artifacts, "e2e-workflows-templates-drama.png")

    # Sports, as the template leaves its delivery: no files to deliver stops it there.
    sports = from_template(d, "Sports Highlights")
    configure(d, sports, {"MHL Verify": intact, "Proxy": dict(clip_of, dest_dir=os.path.join(out, "proxy")),
                          "Transcode": dict(transcode_of, dest_dir=os.path.join(out, "transcode")),
                          "File Delivery": {"destination_path": os.path.join(out, "share")},
                          "Notification": {"channel_id": channel_id}})
    status, rows = run_and_read(d, sports, 5)
    w.check("Sports Highlights without files to deliver ends failed", status == "failed", status)
    w.check("its proxy and transcode are made",
            [r["status"] for r in rows[:4]] == ["completed"] * 4 and os.listdir(os.path.join(out, "proxy"))
            and os.listdir(os.path.join(out, "transcode")), rows[:4])
    w.check("its File Delivery fails: the step names no source files",
            len(rows) == 5 and rows[4]["name"] == "File Delivery" and rows[4]["status"] == "failed"
            and rows[4]["error"] == "Workflow error: No files to deliver: the step names no source files", rows[4:])
    w.check("no notification went out", not w.recorded_requests(recorder_log), w.recorded_requests(recorder_log))
    shot(d, artifacts, "e2e-workflows-templates-sports.png")

    # Sports again, its delivery sending the clip to the bucket: the run completes.
    upload = from_template(d, "Sports Highlights")
    configure(d, upload, {"MHL Verify": intact, "Proxy": dict(clip_of, dest_dir=os.path.join(out, "proxy2")),
                          "Transcode": dict(transcode_of, dest_dir=os.path.join(out, "transcode2")),
                          "File Delivery": {"dest_type": "s3", "provider_id": provider_id,
                                            "source_paths": [good["file_path"] if good else ""], "include_mhl": False},
                          "Notification": {"channel_id": channel_id}})
    status, rows = run_and_read(d, upload, 6)
    w.check("Sports Highlights delivering to the bucket completes", status == "completed", rows)
    w.check("its File Delivery says the upload is queued, not done",
            len(rows) == 6 and rows[4]["status"] == "completed" and rows[4]["result"] == "1 upload(s) queued, not yet done",
            rows[4:5])
    sent = w.wait_until(lambda: w.recorded_requests(recorder_log) or None)
    w.check("its notification reached the recorder once", sent is not None and len(sent) == 1
            and sent[0]["path"] == "/hooks/highlights", sent)
    done = w.wait_until(lambda: (lambda u: u if u and u[0]["status"] in ("completed", "failed") else None)(
        d.invoke("get_all_cloud_uploads", {}).get("ok")), timeout=60)
    w.check("the upload is in the bucket, verified", done is not None and done[0]["status"] == "completed"
            and done[0]["checksum_verified"] and done[0]["s3_key"] == "highlights/" + GOOD, done)
    shot(d, artifacts, "e2e-workflows-templates-upload.png")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    if not shutil.which("moto_server"):
        print("SKIP: moto_server is not installed")
        return 77
    if not shutil.which("ffmpeg"):
        print("FAIL: ffmpeg is not installed (Debian package ffmpeg)")
        return 1
    root = tempfile.mkdtemp(prefix="holvex-e2e-workflows-templates-")
    moto = recorder = None
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        volumes = make_fixture(root)
        log = os.path.join(root, "requests.jsonl")
        recorder, recorder_port = w.start_recorder(log)
        moto, moto_port, keys = cloud.start_moto()
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}
        return w.run_window_test(args.binary, args.artifacts, env, "e2e-workflows-templates.log",
                                 lambda d: templates_case(d, args.artifacts, root, log, recorder_port, moto_port, keys))
    finally:
        if recorder:
            w.stop_server(recorder)
        if moto:
            w.stop_server(moto)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
