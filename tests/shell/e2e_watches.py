#!/usr/bin/env python3
"""Drives the Cloud screen's bucket watches and offline notice in the real window against a
real moto_server (on 127.0.0.1, stopped by PID) holding two objects under "in/".

A workflow is made on the Workflows screen; on the Cloud screen a provider for the moto bucket
is added, then a watch over "in/" that starts the workflow; the monitor is switched on and the
watch reports the newest key; the workflow's runs show one "Bucket watch" run. A provider on a
free port brings the offline notice, which names it.
Exit 0 when every check passes, 1 on a failure, 77 when no X server or no moto_server.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402
import e2e_window as w  # noqa: E402

BUCKET = "watched"
FLOW = "Lab intake"


def start_moto():
    port = w.free_port()
    proc = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    script = ("import boto3,sys\n"
              "s3 = boto3.client('s3', endpoint_url=sys.argv[1], region_name='us-east-1',"
              " aws_access_key_id='AK', aws_secret_access_key='SK')\n"
              f"s3.create_bucket(Bucket='{BUCKET}')\n"
              f"s3.put_object(Bucket='{BUCKET}', Key='in/A001_C001.mov', Body=b'1')\n"
              f"s3.put_object(Bucket='{BUCKET}', Key='in/A001_C002.mov', Body=b'2')\n")
    out = subprocess.run([sys.executable, "-c", script, f"http://127.0.0.1:{port}"], capture_output=True, text=True,
                         timeout=60)
    if out.returncode != 0:
        proc.kill()
        raise RuntimeError("moto set-up failed: " + out.stdout + out.stderr)
    return proc, port


def pick(d, css, value):
    d.choose(css, value)


def add_provider(d, name, port):
    road.type_into(d, "#provider-name", name)
    pick(d, "#provider-type", "MinIO")
    road.type_into(d, "#provider-bucket", BUCKET)
    road.type_into(d, "#provider-access-key", "AK")
    road.type_into(d, "#provider-secret-key", "SK")
    road.type_into(d, "#provider-region", "us-east-1")
    road.type_into(d, "#provider-endpoint", f"http://127.0.0.1:{port}")
    if not d.run('return document.getElementById("provider-path-style").checked;'):
        road.click(d, "#provider-path-style")
    road.click(d, "#provider-save")


def watches_case(d, artifacts, port):
    road.go(d, "workflows", "#workflow-new-name")
    road.type_into(d, "#workflow-new-name", FLOW)
    road.click(d, "#workflow-create")
    d.text_of("#workflows-table tr[data-workflow-id]", timeout=20)
    flow_id = d.run('return document.querySelector("#workflows-table tr[data-workflow-id]").dataset.workflowId;')

    road.go(d, "cloud", "#cloud-provider-form #provider-name")
    w.check("no offline notice while nothing says offline", not road.exists(d, "#cloud-offline-notice"))
    add_provider(d, "Lab bucket", port)
    d.find("#cloud-providers-table tr[data-provider-id]", timeout=20)
    d.find("#watch-bucket", timeout=20)
    road.type_into(d, "#watch-bucket", BUCKET)
    road.type_into(d, "#watch-prefix", "in/")
    pick(d, "#watch-workflow", flow_id)
    road.type_into(d, "#watch-interval", "30")
    road.click(d, "#watch-add")
    row = d.text_of("#cloud-watches-table tr[data-watch-id]", timeout=20)
    w.check("the watch is listed with its workflow", f"{BUCKET}/in/" in row and FLOW in row, row)

    road.click(d, "#watch-monitor-start")
    state = w.wait_until(lambda: d.run('const s = document.getElementById("watch-monitor-state");'
                                       'return s && s.dataset.on === "true";') or None)
    w.check("the monitor shows as on", state is True)

    def last_seen():
        road.click(d, "#cloud-providers .refresh")
        time.sleep(0.5)
        got = d.run('const c = document.querySelector("#cloud-watches-table .watch-last-seen");'
                    'return c ? c.textContent : null;')
        return got or None
    seen = w.wait_until(last_seen, timeout=40)
    w.check("the watch saw the newest key", seen == "in/A001_C002.mov", seen)
    d.run('document.getElementById("cloud-watches-table").scrollIntoView();')
    road.screenshot(d, artifacts, "e2e-watches.png")

    road.go(d, "workflows", "#workflows-table tr[data-workflow-id]")
    # A table row takes no pointer click through the driver; the page's own click selects it.
    d.run('document.querySelector("#workflows-table tr[data-workflow-id]").click();')
    run = w.wait_until(lambda: d.run('const r = document.querySelector("#runs-table tr[data-run-id]");'
                                     'return r ? r.textContent : null;'), timeout=20)
    w.check("the workflow's runs show a bucket-watch run", run is not None and "Bucket watch" in run, run)
    count = d.run('return document.querySelectorAll("#runs-table tr[data-run-id]").length;')
    w.check("the two objects started one run", count == 1, count)

    road.go(d, "cloud", "#cloud-provider-form #provider-name")
    add_provider(d, "Down bucket", w.free_port())
    notice = w.wait_until(lambda: d.run('const n = document.getElementById("cloud-offline-notice");'
                                        'return n ? n.textContent : null;'), timeout=60)
    w.check("a provider that does not answer brings the offline notice naming it",
            notice is not None and "Cannot reach Down bucket." in notice and "Lab bucket" not in notice, notice)
    bar = d.text_of("#cloud-status-bar")
    w.check("the status bar counts the offline queue", bar.startswith("Offline queue: 0"), bar)
    d.run("window.scrollTo(0, 0);")
    road.screenshot(d, artifacts, "e2e-watches-offline.png")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    if not shutil.which("moto_server"):
        print("SKIP: moto_server is not installed")
        return 77
    root = tempfile.mkdtemp(prefix="holvex-e2e-watches-")
    moto = None
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        moto, port = start_moto()
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-watches.log",
                                 lambda d: watches_case(d, args.artifacts, port))
    finally:
        if moto:
            w.stop_server(moto)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
