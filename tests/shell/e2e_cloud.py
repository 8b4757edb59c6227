#!/usr/bin/env python3
"""Drives the Cloud screen of the real window against a real moto_server (on 127.0.0.1,
checking every signature after its set-up, stopped by PID).

A provider is added through the form (the secret typed into a password field), tested
("Connected"), a 20,000,000-byte clip is uploaded and reaches "completed", and the bucket
browser lists it under the provider's prefix. Then the uploads that do not end well: one to a
provider whose secret key is wrong fails; a provider whose endpoint was mistyped is shown
unreachable by the monitor while the others stay reachable, an upload to it is deferred,
stays deferred when resumed and leaves no offline item once cancelled; the wrong provider is
edited in its form (its secret never shown back), and the failed upload, resumed, ends
verified. A bucket watch is added and edited. The secret is never shown on the page.
Exit 0 when every check passes, 1 on a failure, 77 when no X server or no moto_server.
"""
import argparse
import json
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
    keys = json.loads(out.stdout)
    return proc, port, keys


def upload_status(d):
    return d.run('const r = document.querySelector("#cloud-uploads-table tr[data-upload-id]");'
                 'return r ? r.dataset.status : null;')


def row_of(d, css):
    """The dataset and text of the first match, read in one step (a redraw may replace it)."""
    return d.run(f"const r = document.querySelector({json.dumps(css)});"
                 "return r ? {status: r.dataset.status, id: r.dataset.uploadId, deferred: r.dataset.deferred,"
                 " reachable: r.dataset.reachable, text: r.innerText} : null;")


def choose(d, select_id, value):
    return d.choose("#" + select_id, value)


def provider_id(d, name):
    return d.run("return [...document.querySelectorAll('#cloud-providers-table tr[data-provider-id]')]"
                 f".find(r => r.querySelector('.provider-name').textContent === {json.dumps(name)})?.dataset.providerId;")


def add_provider(d, name, bucket, prefix, access, secret, endpoint):
    road.type_into(d, "#provider-name", name)
    choose(d, "provider-type", "MinIO")
    road.type_into(d, "#provider-bucket", bucket)
    if prefix:
        road.type_into(d, "#provider-prefix", prefix)
    road.type_into(d, "#provider-access-key", access)
    road.type_into(d, "#provider-secret-key", secret)
    road.type_into(d, "#provider-region", "us-east-1")
    road.type_into(d, "#provider-endpoint", endpoint)
    road.click(d, "#provider-path-style")
    road.click(d, "#provider-save")
    pid = w.wait_until(lambda: provider_id(d, name), timeout=20)
    w.check(f"the provider {name} is listed", bool(pid))
    return pid


def upload_to(d, pid, clip):
    before = set(d.run("return [...document.querySelectorAll('#cloud-uploads-table tr[data-upload-id]')]"
                       ".map(r => r.dataset.uploadId);") or [])
    choose(d, "upload-provider", pid)
    road.type_into(d, "#upload-path", clip)
    road.click(d, "#upload-start")
    new = w.wait_until(lambda: [i for i in d.run(
        "return [...document.querySelectorAll('#cloud-uploads-table tr[data-upload-id]')].map(r => r.dataset.uploadId);")
        or [] if i not in before], timeout=20)
    w.check("the upload is listed", bool(new), new)
    return new[0] if new else None


def trouble_case(d, port, keys, clip):
    """A failed upload, an unreachable provider with a deferred upload, Resume and Cancel."""
    closed = w.free_port()
    wrong = add_provider(d, "Wrong keys", BUCKET, "retry/", keys["access_key"], "not-the-secret",
                         f"http://127.0.0.1:{port}")
    mistyped = add_provider(d, "Mistyped", BUCKET, "", keys["access_key"], keys["secret_key"],
                            f"http://127.0.0.1:{closed}")

    failed = upload_to(d, wrong, clip)
    row = w.wait_until(lambda: (lambda r: r if r and r["status"] == "failed" else None)(
        row_of(d, f'tr[data-upload-id="{failed}"]')), timeout=60)
    w.check("an upload the storage refuses is shown failed, with the reason",
            row and "Failed to create multipart upload: service error" in row["text"], row)

    # The monitor probes every provider each 30 s: the mistyped one is shown unreachable.
    state = w.wait_until(lambda: (lambda r: r if r and r["reachable"] == "false" else None)(
        row_of(d, f'tr[data-provider-id="{mistyped}"] .provider-connection')), timeout=90)
    w.check("the mistyped provider is shown unreachable", state and "Cannot be reached" in state["text"]
            and "dispatch failure" in state["text"], state)
    others = d.run("return [...document.querySelectorAll('.provider-connection')].map(e => e.dataset.reachable);")
    w.check("the other providers stay reachable", sorted(others) == ["false", "true", "true"], others)
    notice = d.text_of("#cloud-offline-notice")
    w.check("the notice names the unreachable provider only", "Mistyped" in notice and "Wrong keys" not in notice,
            notice)

    deferred = upload_to(d, mistyped, clip)
    row = w.wait_until(lambda: row_of(d, f'tr[data-upload-id="{deferred}"]'), timeout=20)
    w.check("the upload to the unreachable provider waits for it", row and row["deferred"] == "true"
            and "Waiting for Mistyped to answer (offline)" in row["text"], row)
    queued = w.wait_until(lambda: d.run("return document.querySelectorAll('#cloud-queue-table tr[data-item-id]').length;"),
                          timeout=20)
    w.check("the deferred upload waits in the offline queue", queued == 1, queued)
    return wrong, failed, deferred


def resume_cancel_case(d, artifacts, keys, wrong, failed, deferred):
    road.click(d, f'tr[data-upload-id="{deferred}"] .upload-resume')
    note = w.wait_until(lambda: d.run("const n = document.getElementById('upload-note'); return n ? n.innerText : null;"),
                        timeout=40)
    w.check("Resume of the deferred upload says it waits for its storage",
            note and "stays deferred until Mistyped can be reached" in note, note)
    road.click(d, f'tr[data-upload-id="{deferred}"] .upload-cancel')
    row = w.wait_until(lambda: (lambda r: r if r and r["status"] == "cancelled" else None)(
        row_of(d, f'tr[data-upload-id="{deferred}"]')), timeout=40)
    w.check("Cancel ends the deferred upload", row is not None, row_of(d, f'tr[data-upload-id="{deferred}"]'))
    empty = w.wait_until(lambda: d.run("return document.querySelectorAll('#cloud-queue-table tr[data-item-id]').length === 0"
                                       " ? true : null;"), timeout=20)
    w.check("the cancelled upload leaves no offline item", empty is True)

    # The wrong secret is mended in the provider's form; the secret is never shown back.
    road.click(d, f'tr[data-provider-id="{wrong}"] .provider-edit')
    title = d.text_of("#cloud-provider-editor h2")
    w.check("the form edits the provider", title == "Edit provider Wrong keys", title)
    fields = d.run("const s = document.getElementById('provider-secret-key');"
                   "return {secret: s.value, hint: s.placeholder, type: s.type,"
                   " access: document.getElementById('provider-access-key').value,"
                   " prefix: document.getElementById('provider-prefix').value};")
    w.check("the stored secret is not shown back", fields["secret"] == "" and fields["type"] == "password"
            and "keep the stored secret" in fields["hint"], fields)
    w.check("the form holds the stored values", fields["access"] == keys["access_key"] and fields["prefix"] == "retry/",
            fields)
    road.type_into(d, "#provider-secret-key", keys["secret_key"])
    road.click(d, "#provider-save")
    w.wait_until(lambda: d.text_of("#cloud-provider-editor h2") == "New provider" or None, timeout=20)
    road.click(d, f'tr[data-provider-id="{wrong}"] .provider-test')
    got = w.wait_until(lambda: d.run(f'const r = document.querySelector(\'tr[data-provider-id="{wrong}"] .provider-result\');'
                                     'return r && r.textContent !== "Testing…" ? r.textContent : null;'), timeout=40)
    w.check("the edited provider connects", got == "Connected", got)

    road.click(d, f'tr[data-upload-id="{failed}"] .upload-resume')
    # The progress event's "completed" shows before the list is read again with the size check.
    row = w.wait_until(lambda: (lambda r: r if r and (r["status"] == "failed" and "Failed to create" not in r["text"]
                                                      or r["status"] == "completed" and "size verified" in r["text"])
                                else None)(row_of(d, f'tr[data-upload-id="{failed}"]')), timeout=120)
    w.check("the failed upload, resumed, ends verified", row and row["status"] == "completed"
            and "size verified" in row["text"] and f"s3://{BUCKET}/retry/A001.mov" in row["text"], row)


def watch_case(d):
    pid = provider_id(d, "Production bucket")
    choose(d, "watch-provider", pid)
    road.type_into(d, "#watch-bucket", BUCKET)
    road.type_into(d, "#watch-prefix", "day1/")
    road.click(d, "#watch-add")
    wid = w.wait_until(lambda: d.run("const r = document.querySelector('#cloud-watches-table tr[data-watch-id]');"
                                     "return r ? r.dataset.watchId : null;"), timeout=20)
    w.check("the watch is listed", bool(wid))
    road.click(d, f'tr[data-watch-id="{wid}"] .watch-edit')
    road.type_into(d, "#watch-edit-prefix", "day2/")
    road.type_into(d, "#watch-edit-interval", "120")
    road.click(d, "#watch-edit-save")
    text = w.wait_until(lambda: (lambda t: t if t and "day2/" in t else None)(
        d.run(f"const r = document.querySelector('tr[data-watch-id=\"{wid}\"]'); return r && !r.classList.contains('editing')"
              " ? r.innerText : null;")), timeout=20)
    w.check("the edited watch shows its new prefix and interval", text and f"{BUCKET}/day2/" in text and "120" in text,
            text)


def cloud_case(d, artifacts, port, keys, clip):
    road.go(d, "cloud", "#cloud-provider-form #provider-name")
    road.type_into(d, "#provider-name", "Production bucket")
    choose(d, "provider-type", "MinIO")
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

    wrong, failed, deferred = trouble_case(d, port, keys, clip)
    road.screenshot(d, artifacts, "e2e-cloud-unreachable.png")
    resume_cancel_case(d, artifacts, keys, wrong, failed, deferred)
    watch_case(d)
    page = d.run("return document.body.innerText;")
    w.check("the secret is still not on the page", keys["secret_key"] not in page)
    providers_layout_case(d, artifacts)
    road.screenshot(d, artifacts, "e2e-cloud.png")


def providers_layout_case(d, artifacts):
    """The provider table reads at the window's size: no word of a name, type or bucket is
    broken over two lines, the buttons stand in one row, and the table is not squeezed."""
    got = d.run("""const table = document.getElementById("cloud-providers-table");
        document.getElementById("cloud-providers").scrollIntoView();
        const broken = [];
        for (const td of table.querySelectorAll("tbody td:nth-child(-n+3)")) {
          const node = td.firstChild;
          if (!node || node.nodeType !== Node.TEXT_NODE) continue;
          const text = node.textContent;
          for (const m of text.matchAll(/\S+/g)) {
            const r = document.createRange();
            r.setStart(node, m.index);
            r.setEnd(node, m.index + m[0].length);
            if (r.getClientRects().length > 1) broken.push(m[0]);
          }
        }
        const rows = [...table.querySelectorAll("tbody td.actions")].map(td =>
          new Set([...td.querySelectorAll("button")].map(b => Math.round(b.getBoundingClientRect().top))).size);
        return {broken, rows, share: table.getBoundingClientRect().width / window.innerWidth,
                names: [...table.querySelectorAll(".provider-name")].map(e => e.textContent)};""")
    w.check("the provider table lists the three providers", got is not None and len(got["names"]) == 3, got)
    w.check("no word of a provider's name, type or bucket is broken", got is not None and got["broken"] == [], got)
    w.check("each provider's buttons stand in one row", got is not None and got["rows"] and set(got["rows"]) == {1}, got)
    w.check("the provider table takes over half the window's width", got is not None and got["share"] > 0.5, got)
    road.screenshot(d, artifacts, "e2e-cloud-providers.png")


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
