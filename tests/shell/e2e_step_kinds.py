#!/usr/bin/env python3
"""A workflow with one step of every kind, made through the Workflows screen's forms, runs to
the end; so does a workflow made from each template.

The data folder holds a Sony XDCAM card of two MXF clips (made by ffmpeg), offloaded once (its
destination holds the copy, with a hash list of the copies), a webhook channel to a loopback recorder, a
storage provider for a real moto_server bucket, and deployed connectors for the delivery kinds:
an EDL folder, a MediaCentral and a Vantage service (loopback peers of the test's own), an LTO
library and an Aspera bridge (the stand-in programs) and a MASV service (a loopback peer). In
the window a workflow is made and, for each of the 22 step kinds, a step is added with the
Add button and its form is given only what only the user can name (a clip, a folder, files, a
channel, a provider, a connector); everything else stays as the form starts it. The workflow is
run with Run: every step ends completed. Then a workflow is made from each template with its
button, its steps' forms are filled the same way, and each runs to completed. Exit 0 when
every check passes, 1 on a failure, 77 when no X server can be started or moto_server is
missing. Screenshots: e2e-step-kinds.png and e2e-step-kinds-<template>.png.
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (the Sony card, click, go)
import e2e_watches as watches  # noqa: E402  (a moto_server with a bucket)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "enterprise", "standins")
WEB_PEER = os.path.join(HERE, "..", "enterprise", "peers", "web_peer.py")
KINDS = ["ingest", "mhl_verify", "qc_check", "metadata_check", "proxy", "transcode", "rewrap", "backup", "watermark",
         "lut_bake", "file_delivery", "report_generation", "notification", "conditional", "audio_extract", "s3_upload",
         "editorial_export", "mam_publish", "broadcast_dispatch", "lto_archive", "aspera_transfer", "masv_transfer"]
CONNECTOR = {"editorial_export": "editorial.edl", "mam_publish": "mam.mediacentral",
             "broadcast_dispatch": "broadcast.vantage", "lto_archive": "archive.lto",
             "aspera_transfer": "transfer.aspera", "masv_transfer": "transfer.masv"}
TEMPLATES = ["News Quick Turnaround", "Drama Dailies", "Sports Highlights"]


def web_peer(kind, name, root, script):
    """A loopback stand-in for a web service (tests/enterprise/peers/web_peer.py): (process, base)."""
    log = os.path.join(root, f"{name}.log")
    script_file = os.path.join(root, f"{name}.json")
    with open(script_file, "w") as f:
        json.dump(script, f)
    proc = subprocess.Popen([sys.executable, WEB_PEER, kind, log, script_file], stdout=subprocess.PIPE)
    return proc, f"http://127.0.0.1:{int(proc.stdout.readline())}"


def deploy(harness, data_dir, connectors):
    """The connectors as a portal deployment leaves them (the database made by the harness)."""
    subprocess.run([harness], input=b"", env=dict(os.environ, HOLVEX_DATA_DIR=data_dir), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    with sqlite3.connect(os.path.join(data_dir, "holvex.db")) as db:
        db.execute("INSERT OR REPLACE INTO enterprise_runtime_state (key, value_json, updated_at) "
                   "VALUES ('deployment:integration_connectors', ?, '2026-12-19T08:00:00Z')", (json.dumps(connectors),))


def standin(root, name, stdout):
    """A stand-in program (tests/enterprise/standins) linked into the test's folder with what it
    answers beside it."""
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    command = os.path.join(bin_dir, name)
    os.symlink(os.path.abspath(os.path.join(STANDINS, name)), command)
    with open(command + ".json", "w", encoding="utf-8") as f:
        json.dump({"record": os.path.join(root, f"{name}-runs.jsonl"), "stdout": stdout, "stderr": "", "exit_code": 0}, f)
    return command


def connectors(root, peers):
    def one(key, category, config):
        return {"id": "kinds-" + key.replace(".", "-"), "connector_key": key, "category": category,
                "display_name": key, "enabled": True, "config": config}
    return [one("editorial.edl", "editorial", {"output_dir": os.path.join(root, "edl")}),
            one("mam.mediacentral", "mam", {"endpoint_url": peers["mam"] + "/jobs"}),
            one("broadcast.vantage", "broadcast", {"endpoint_url": peers["vantage"] + "/jobs"}),
            one("archive.lto", "archive", {"handoff_command": standin(root, "lto_handoff", "external_job_id=ARC-1"),
                                           "archive_root": os.path.join(root, "tape")}),
            one("transfer.aspera", "transfer", {"command_path": standin(root, "aspera_bridge", "transfer_id=T-1"),
                                                "host": "ingest.example", "username": "dit", "remote_path": "/dailies",
                                                "port": 33001}),
            one("transfer.masv", "transfer", {"api_base_url": peers["masv"] + "/api", "destination_id": "D-1", "portal_id": "PORTAL",
                                              "api_key": "k"})]


def ok(reply, what):
    w.check(what, "ok" in reply, reply)
    return reply.get("ok")


class Fill:
    """What only the user can name in a step's form, given through the form's own controls."""

    def __init__(self, d, workflow_id, card_id, clip, files, folders, mhl, channel, provider):
        self.d, self.workflow_id, self.card_id, self.clip = d, workflow_id, card_id, clip
        self.files, self.folders, self.mhl, self.channel, self.provider = files, folders, mhl, channel, provider

    def settings(self, step_id):
        for s in self.d.invoke("get_workflow_steps", {"workflowId": self.workflow_id}).get("ok") or []:
            if s["id"] == step_id:
                return json.loads(s["config_json"] or "{}")
        return {}

    def set(self, step_id, key, value, css=None):
        """Puts a value into the field's control as a user would and waits until it is stored."""
        css = css or f"#step-{step_id}-{key}"
        d = self.d
        d.find(css, timeout=20)
        d.run("const e = document.querySelector(%s); e.value = %s; e.dispatchEvent(new Event('change'));"
              % (json.dumps(css), json.dumps(value)))
        return w.wait_until(lambda: key in self.settings(step_id) or None, timeout=20)

    def pick_clip(self, step_id):
        base = f"#step-{step_id}-clip"
        self.d.choose(base + "-card", self.card_id)
        self.d.choose(base, self.clip["id"])
        member = "clip_id" if "qc" in self.kind else "source_file"
        return w.wait_until(lambda: member in self.settings(step_id) or None, timeout=20)

    def step(self, step_id, kind, folder):
        self.kind = kind
        got = True
        if kind in ("proxy", "transcode", "rewrap", "watermark", "lut_bake", "audio_extract", "qc_check"):
            got = self.pick_clip(step_id) and got
        if kind in ("proxy", "transcode", "rewrap", "watermark", "lut_bake", "audio_extract"):
            got = self.set(step_id, "dest_dir", folder) and got
        if kind == "qc_check" and "profile_id" not in self.settings(step_id):
            got = self.set(step_id, "profile_id", "standard") and got  # a template's step names none
        if kind == "mhl_verify":
            got = self.set(step_id, "mhl_path", self.mhl[0]) and self.set(step_id, "base_dir", self.mhl[1]) and got
        if kind == "backup":
            got = self.set(step_id, "source_root", self.folders["card"]) and got
            got = self.set(step_id, "dest_dirs", folder) and got
        if kind in ("file_delivery", "s3_upload", *CONNECTOR):
            got = self.set(step_id, "source_paths", "\n".join(self.files)) and got
        if kind == "file_delivery":
            got = self.set(step_id, "destination_path", folder) and got
        if kind == "s3_upload":
            got = self.set(step_id, "provider_id", self.provider) and got
        if kind == "notification":
            got = self.set(step_id, "channel_id", self.channel) and got
        if kind in CONNECTOR:
            got = self.set(step_id, "connector_key", CONNECTOR[kind]) and got
        w.check(f"the {kind} step's form takes what only the user can name", got is True, self.settings(step_id))


def step_ids(d):
    return d.run("return [...document.querySelectorAll('#steps-table tr[data-step-id]')].map(r => r.dataset.stepId);")


def run_and_wait(d, workflow_id, what):
    road.click(d, "#workflow-run")
    runs = w.wait_until(lambda: (lambda rs: rs if rs and rs[0]["status"] not in ("running", "paused") else None)(
        d.invoke("get_workflow_executions", {"workflowId": workflow_id}).get("ok")), timeout=300)
    w.check(f"{what}: the run ends completed", bool(runs) and runs[0]["status"] == "completed", runs and runs[0])
    if runs:
        steps = d.invoke("get_step_executions", {"executionId": runs[0]["id"]}).get("ok") or []
        bad = [(s["step_id"], s["status"], s.get("error_message")) for s in steps if s["status"] != "completed"]
        w.check(f"{what}: every step ends completed", steps and not bad, bad)


def open_workflow(d, workflow_id):
    d.find(f'#workflows-table tr[data-workflow-id="{workflow_id}"]', timeout=20)
    d.run(f'document.querySelector(\'#workflows-table tr[data-workflow-id="{workflow_id}"]\').click();')
    d.find("#step-new-type", timeout=20)


def kinds_case(d, artifacts, fixture):
    road.go(d, "workflows", "#workflow-new-name")
    road.type_into(d, "#workflow-new-name", "Every kind")
    road.click(d, "#workflow-create")
    d.find("#workflows-table tr[data-workflow-id]", timeout=20)
    workflow_id = d.run("return document.querySelector('#workflows-table tr[data-workflow-id]').dataset.workflowId;")
    open_workflow(d, workflow_id)
    fill = Fill(d, workflow_id, **fixture)
    for i, kind in enumerate(KINDS):
        d.choose("#step-new-type", kind)
        road.click(d, "#step-add")
        got = w.wait_until(lambda: len(step_ids(d)) == i + 1 or None)
        w.check(f"the {kind} step is added", got is True, step_ids(d))
        step_id = step_ids(d)[i]
        fill.step(step_id, kind, os.path.join(fixture["folders"]["out"], f"{i:02d}-{kind}"))
    w.save_screenshot(d, os.path.join(artifacts, "e2e-step-kinds.png"))
    run_and_wait(d, workflow_id, "every step kind")


def templates_case(d, artifacts, fixture):
    road.go(d, "workflows", "#workflow-template")
    for tpl in TEMPLATES:
        before = {r["id"] for r in d.invoke("get_all_workflows", {}).get("ok") or []}
        d.choose("#workflow-template", tpl)
        road.click(d, "#workflow-from-template")
        made = w.wait_until(lambda: [r for r in d.invoke("get_all_workflows", {}).get("ok") or [] if r["id"] not in before]
                            or None)
        w.check(f"a workflow is made from {tpl}", bool(made), made)
        if not made:
            continue
        workflow_id = made[0]["id"]
        open_workflow(d, workflow_id)
        fill = Fill(d, workflow_id, **fixture)
        steps = d.invoke("get_workflow_steps", {"workflowId": workflow_id}).get("ok") or []
        for s in steps:
            fill.step(s["id"], s["step_type"], os.path.join(fixture["folders"]["out"], f"{tpl}-{s['sort_order']}"))
        w.save_screenshot(d, os.path.join(artifacts, f"e2e-step-kinds-{tpl.lower().replace(' ', '-')}.png"))
        run_and_wait(d, workflow_id, tpl)


def seed(d, card, dests, port, moto_port):
    """The offload, the channel and the provider the steps name."""
    cards = w.wait_until(lambda: d.invoke("get_cards", {}).get("ok") or None, timeout=30) or []
    card_id = cards[0]["id"] if cards else None
    clips = w.wait_until(lambda: d.invoke("get_clips", {"cardId": card_id}).get("ok") or None, timeout=60) or []
    w.check("the card's clips are read", len(clips) == 2, clips)
    payload = {"source_root": card, "dest_dirs": dests, "hash_algorithms": ["xxh128"], "verify": True, "card_id": card_id}
    job = ok(d.invoke("submit_job", {"jobType": "backup", "payloadJson": json.dumps(payload), "priority": 0}),
             "the offload is queued") or {}
    status = w.wait_until(lambda: (lambda j: j if j in ("completed", "failed") else None)(
        d.invoke("get_job", {"jobId": job.get("id")}).get("ok", {}).get("status")), timeout=120)
    w.check("the offload completed", status == "completed", status)
    channel = ok(d.invoke("create_notification_channel", {"name": "Lab desk", "channelType": "webhook",
                                                          "configJson": json.dumps({"url": f"http://127.0.0.1:{port}/hook"})}),
                 "a channel is saved") or {}
    road.go(d, "cloud", "#cloud-provider-form #provider-name")
    watches.add_provider(d, "Lab bucket", moto_port)
    d.find("#cloud-providers-table tr[data-provider-id]", timeout=20)
    provider = d.run('return document.querySelector("#cloud-providers-table tr[data-provider-id]").dataset.providerId;')
    return card_id, clips, channel.get("id"), provider


def hash_list(d, folder, files):
    """A simple hash list of the copies, for the verify step (an ASC MHL is not such a list)."""
    rel = [os.path.relpath(f, folder) for f in files]
    path = ok(d.invoke("generate_mhl", {"request": {"session_id": "kinds", "base_dir": folder, "file_paths": rel,
                                                    "algorithms": ["xxh128"], "version": "V2", "dest_dir": folder}}),
              "a hash list of the copies is written")
    return path, folder


def copy_of(dest, name):
    for r, _, fs in os.walk(dest):
        if name in fs:
            return os.path.join(r, name)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    if not shutil.which("ffmpeg"):
        print("FAIL: ffmpeg is not installed (Debian package ffmpeg)")
        return 1
    if not shutil.which("moto_server"):
        print("SKIP: moto_server is not installed")
        return w.SKIP
    root = tempfile.mkdtemp(prefix="holvex-e2e-step-kinds-")
    procs = []
    try:
        card, volumes, names = road.xdcam_card(root, clips=2)
        dests = [os.path.join(root, "raid")]
        out = os.path.join(root, "out")
        for folder in (*dests, out):
            os.makedirs(folder)
        moto, moto_port = watches.start_moto()
        procs.append(moto)
        recorder, port = w.start_recorder(os.path.join(root, "hooks.log"))
        procs.append(recorder)
        mam, mam_base = web_peer("mam", "mam", root, {"POST /jobs": [{"status": 201, "body": {"external_asset_id": "A1"}}]})
        vantage, vantage_base = web_peer("mam", "vantage", root, {"POST /jobs": [{"status": 201, "body": {"job_id": "V1"}}]})
        masv, masv_base = web_peer("masv", "masv", root, {
            "POST /api/packages": [{"status": 201, "body": {"package_id": "P-1", "uploads": [
                {"file_name": f"{n}.MXF", "upload_url": "{base}/up/" + n} for n in names]}}],
            "PUT *": [{"status": 204, "body": ""}],
            "GET /api/packages/P-1": [{"status": 200, "body": {"status": "COMPLETED"}}]})
        procs += [mam, vantage, masv]
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        deploy(args.harness, data_dir, connectors(root, {"mam": mam_base, "vantage": vantage_base, "masv": masv_base}))

        def body(d):
            d.find("#app[data-ready=true]", timeout=30)
            card_id, clips, channel, provider = seed(d, card, dests, port, moto_port)
            files = [copy_of(dests[0], f"{n}.MXF") for n in names]
            w.check("the offload left its copies", all(files), files)
            mhl = hash_list(d, dests[0], files)
            fixture = {"card_id": card_id, "clip": clips[0] if clips else {}, "files": files,
                       "folders": {"card": card, "out": out}, "mhl": mhl, "channel": channel, "provider": provider}
            kinds_case(d, args.artifacts, fixture)
            templates_case(d, args.artifacts, fixture)

        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes},
                                 "e2e-step-kinds.log", body)
    finally:
        for p in procs:
            w.stop_server(p)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
