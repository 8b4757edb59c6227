#!/usr/bin/env python3
"""Drives the Cloud screen of the real window against a real moto_server (on 127.0.0.1,
checking every signature after its set-up, stopped by PID).

A provider is added through the form (the secret typed into a password field), tested
("Connected"), a 20,000,000-byte clip is uploaded and reaches "completed", and the bucket
browser lists it under the provider's prefix. The secret is never shown on the page.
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

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud", "moto_setup.py")
BUCKET = "dailies"


def start_moto():
    port = w.free_port()
    env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="4")
    proc = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    out = subprocess.run([sys.executable, SETUP, f"http://127.0.0.1:{port}", BUCKET], capture_output=True, text=True,
                         timeout=60)
    if out.returncode != 0:
        proc.kill()
        raise RuntimeError("moto set-up failed: " + out.stdout + out.stderr)
    import json
    keys = json.loads(out.stdout)
    return proc, port, keys


def upload_status(d):
    return d.run('const r = document.querySelector("#cloud-uploads-table tr[data-upload-id]");'
                 'return r ? r.dataset.status : null;')


def cloud_case(d, artifacts, port, keys, clip):
    road.go(d, "cloud", "#cloud-provider-form #provider-name")
    road.type_into(d, "#provider-name", "Production bucket")
    d.run('const s = document.getElementById("provider-type"); s.value = "MinIO"; s.dispatchEvent(new Event("change"));')
    road.type_into(d, "#provider-bucket", BUCKET)
    road.type_into(d, "#provider-prefix", "day1/")
    road.type_into(d, "#provider-access-key", keys["access_key"])
    road.type_into(d, "#provider-secret-key", keys["secret_key"])
    road.type_into(d, "#provider-region", "us-east-1")
    road.type_into(d, "#provider-endpoint", f"http://127.0.0.1:{port}")
    road.click(d, "#provider-path-style")
    kind = d.run('return document.getElementById("provider-secret-key").type;')
    w.check("the secret is typed into a password field", kind == "password", kind)
    road.click(d, "#provider-save")
    row = d.find("#cloud-providers-table tr[data-provider-id]", timeout=20)
    w.check("the provider is listed", "Production bucket" in d.text(row), d.text(row))

    road.click(d, ".provider-test")
    got = w.wait_until(lambda: d.run('const r = document.querySelector(".provider-result");'
                                     'return r && r.textContent !== "Testing…" ? r.textContent : null;'), timeout=40)
    w.check("the connection test says connected", got == "Connected", got)

    road.type_into(d, "#upload-path", clip)
    road.click(d, "#upload-start")
    status = w.wait_until(lambda: upload_status(d) if upload_status(d) in ("completed", "failed") else None,
                          timeout=120)
    w.check("the upload completes", status == "completed",
            d.text(d.find("#cloud-uploads-table")) if road.exists(d, "#cloud-uploads-table") else status)
    text = d.text(d.find("#cloud-uploads-table"))
    w.check("the upload shows its object and verified size", f"s3://{BUCKET}/day1/A001.mov" in text
            and "size verified" in text, text)

    road.click(d, "#browse-list")
    listed = w.wait_until(lambda: d.run('return [...document.querySelectorAll("#cloud-objects-table .object-key")]'
                                        '.map(e => e.textContent);') or None, timeout=40)
    w.check("the bucket browser lists the clip", listed == ["day1/A001.mov"], listed)
    page = d.run("return document.body.innerText;")
    w.check("the secret is not on the page", keys["secret_key"] not in page)
    road.screenshot(d, artifacts, "e2e-cloud.png")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    if not shutil.which("moto_server"):
        print("SKIP: moto_server is not installed")
        return 77
    root = tempfile.mkdtemp(prefix="holvex-e2e-cloud-")
    moto = None
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        clip = os.path.join(root, "A001.mov")
        with open(clip, "wb") as f:
            f.write(bytes(range(256)) * (20000000 // 256) + bytes(20000000 % 256))
        moto, port, keys = start_moto()
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-cloud.log",
                                 lambda d: cloud_case(d, args.artifacts, port, keys, clip))
    finally:
        if moto:
            w.stop_server(moto)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
