#!/usr/bin/env python3
"""The DIT's tools on the screens where they are looked for, in the real window.

Cards: the fixture card, locked against writes once identified, is unlocked with its row's
Unlock button (the row then reads "Not protected", the button "Lock", and the card's probe
answers writable), then locked again with Lock.
Jobs: the number of jobs at once is shown as the queue runs it, a 0 is refused in words, a 3 is
set and the queue then runs three. Reports: after an offload of the card (its clips never asked
for by a screen), the search finds its session by the card's name, counting its one clip, and
none for a text no session holds; the hash-list panel writes a
list for three files of a folder (one in a sub-folder), shows the folder's list, verifies the
folder against it clean, and once a file was changed and another removed, names both.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshots: e2e-dit-tools-cards-unlocked.png, -jobs.png, -reports.png, -hashlists.png.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (the fixture card, screenshot, click, type, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

LOCK = "tr[data-card-id] button.write-protect"
FILES = {"A001C001.mov": b"picture " * 4096, "notes.txt": b"day 1 notes\n", "sound/A001T01.wav": b"RIFF" + b"\0" * 8000}


def row_state(d):
    return d.run('const b = document.querySelector(%s); const r = b && b.closest("tr");'
                 'return b && [b.dataset.locked, b.textContent, r.cells[r.cells.length - 2].textContent];'
                 % json.dumps(LOCK))


def cards_case(d, artifacts):
    road.go(d, "cards", LOCK)
    card_id = d.run('return document.querySelector("tr[data-card-id]").dataset.cardId;')
    # A card is locked against writes once it is identified.
    locked = w.wait_until(lambda: (lambda s: s if s and s[0] == "true" else None)(row_state(d)), timeout=30)
    w.check("the card is protected once identified", locked == ["true", "Unlock", "Protected"], row_state(d))
    road.click(d, LOCK)
    unlocked = w.wait_until(lambda: (lambda s: s if s and s[0] == "false" else None)(row_state(d)), timeout=30)
    w.check("Unlock lifts the protection", unlocked == ["false", "Lock", "Not protected"], row_state(d))
    probe = d.invoke("get_card_write_protection", {"cardId": card_id})
    w.check("the card's probe answers writable", probe.get("ok") is False, probe)
    road.screenshot(d, artifacts, "e2e-dit-tools-cards-unlocked.png")
    road.click(d, LOCK)
    locked = w.wait_until(lambda: (lambda s: s if s and s[0] == "true" else None)(row_state(d)), timeout=30)
    w.check("Lock protects the card again", locked == ["true", "Unlock", "Protected"], row_state(d))
    probe = d.invoke("get_card_write_protection", {"cardId": card_id})
    w.check("the card's probe answers read-only", probe.get("ok") is True, probe)
    return card_id


def note(d):
    return d.run('const n = document.getElementById("jobs-workers-note"); return n ? [n.className, n.textContent] : null;')


def jobs_case(d, artifacts):
    road.go(d, "jobs", "#jobs-workers")
    running = d.invoke("get_worker_count", {}).get("ok")
    shown = w.wait_until(lambda: d.run('return document.getElementById("jobs-workers").value || null;'))
    w.check("the field shows how many jobs run at once", shown == str(running), (shown, running))
    road.type_into(d, "#jobs-workers", "0")
    road.click(d, "#jobs-workers-set")
    refused = w.wait_until(lambda: (lambda n: n if n and n[0] == "error" else None)(note(d)))
    w.check("0 is refused in words", refused == ["error", "Give a whole number from 1 to 64."], note(d))
    road.type_into(d, "#jobs-workers", "3")
    road.click(d, "#jobs-workers-set")
    saved = w.wait_until(lambda: (lambda n: n if n and n[0] == "ok" else None)(note(d)))
    w.check("3 is set", saved == ["ok", "Up to 3 jobs now run at once."], note(d))
    w.check("the queue runs three at once", d.invoke("get_worker_count", {}).get("ok") == 3,
            d.invoke("get_worker_count", {}))
    road.screenshot(d, artifacts, "e2e-dit-tools-jobs.png")


def offload(d, card, card_id, dests):
    payload = {"source_root": card, "dest_dirs": dests, "hash_algorithms": ["xxh128"], "verify": True, "card_id": card_id}
    job = d.invoke("submit_job", {"jobType": "backup", "payloadJson": json.dumps(payload), "priority": 0}).get("ok") or {}
    status = w.wait_until(lambda: (lambda j: j if j in ("completed", "failed") else None)(
        d.invoke("get_job", {"jobId": job.get("id")}).get("ok", {}).get("status")), timeout=120)
    w.check("the card's offload completed", status == "completed", status)


def session_rows(d):
    return d.run('return [...document.querySelectorAll("#sessions-table tr[data-session-id]")].map((r) => r.cells[0].textContent);')


def search_case(d, artifacts):
    road.go(d, "reports", "#sessions-table tr[data-session-id]")
    road.type_into(d, "#reports-search", "ZZ-no-such")
    none = w.wait_until(lambda: session_rows(d) == [] and road.exists(d, "#sessions-body .empty") or None)
    w.check("a text no session holds finds none", none is True, session_rows(d))
    road.type_into(d, "#reports-search", "a001")
    found = w.wait_until(lambda: (lambda r: r if r else None)(session_rows(d)))
    w.check("the card's name finds its session", found == ["A001"], found)
    clips = d.run('const r = document.querySelector("#sessions-table tr[data-session-id]"); return r && r.cells[3].textContent;')
    w.check("the session counts the card's one clip, though no screen read its clips", clips == "1", clips)
    road.screenshot(d, artifacts, "e2e-dit-tools-reports.png")


def verify_summary(d):
    return d.run('const s = document.getElementById("hashlist-verify-summary");'
                 'return s ? [s.dataset.clean, s.textContent] : null;')


def hashlists_case(d, artifacts, folder):
    d.run('document.getElementById("hashlists").scrollIntoView();')
    road.type_into(d, "#hashlist-make-dir", folder)
    # One path a line, as the file dialog's choice leaves them.
    d.run('const t = document.getElementById("hashlist-make-files"); t.value = %s; t.dispatchEvent(new Event("input"));'
          % json.dumps("\n".join(os.path.join(folder, name) for name in FILES)))
    d.choose("#hashlist-make-algorithm", "md5")
    road.click(d, "#hashlist-make")
    made = w.wait_until(lambda: d.run('const m = document.getElementById("hashlist-made"); return m ? m.textContent : null;'),
                        timeout=60)
    w.check("a list of the three files is written", bool(made) and made.startswith("A list of 3 file(s) was written: "),
            d.text_of("#hashlist-make-result"))
    path = made.split(": ", 1)[1] if made else ""
    w.check("the list is in the folder", os.path.dirname(path) == folder and os.path.isfile(path), path)

    road.click(d, "#hashlist-chain")
    chain = w.wait_until(lambda: d.run(
        'return [...document.querySelectorAll("#hashlist-chain-table tbody tr")].map((r) => [r.cells[2].textContent, r.cells[3].textContent]);')
        or None)
    w.check("the folder's list is shown with its files and hash", chain == [["3", "md5"]], chain)

    road.type_into(d, "#hashlist-verify-file", path)
    road.type_into(d, "#hashlist-verify-dir", folder)
    road.click(d, "#hashlist-verify")
    clean = w.wait_until(lambda: verify_summary(d), timeout=60)
    w.check("the folder verifies clean", clean == ["true", "3 of 3 files verified, 0 not matching, 0 missing."], clean)

    with open(os.path.join(folder, "notes.txt"), "wb") as f:
        f.write(b"day 1 notes, changed\n")
    os.remove(os.path.join(folder, "sound", "A001T01.wav"))
    d.run('document.getElementById("hashlist-verify-result").replaceChildren();')
    road.click(d, "#hashlist-verify")
    damaged = w.wait_until(lambda: verify_summary(d), timeout=60)
    w.check("the damage is counted", damaged == ["false", "1 of 3 files verified, 1 not matching, 1 missing."], damaged)
    failures = d.run('return [...document.querySelectorAll("#hashlist-verify-result .hashlist-failures li")].map((l) => l.textContent);')
    w.check("the changed and the missing file are named",
            sorted(failures or []) == ["Does not match: notes.txt — The size differs: the list says 12 B, the file has 21 B",
                                       "Missing: sound/A001T01.wav"], failures)
    d.run('document.getElementById("hashlist-verify").scrollIntoView({block: "center"});')
    road.screenshot(d, artifacts, "e2e-dit-tools-hashlists.png")


def tools_case(d, artifacts, card, dests, folder):
    d.find("#app[data-ready=true]", timeout=30)
    card_id = cards_case(d, artifacts)
    jobs_case(d, artifacts)
    offload(d, card, card_id, dests)
    search_case(d, artifacts)
    hashlists_case(d, artifacts, folder)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="holvex-e2e-dit-tools-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        card, volumes, dests = road.make_fixture(root)
        folder = os.path.join(root, "day1")
        for name, body in FILES.items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(body)
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}
        return w.run_window_test(args.binary, args.artifacts, env, "e2e-dit-tools.log",
                                 lambda d: tools_case(d, args.artifacts, card, dests, folder))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
