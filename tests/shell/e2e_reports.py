#!/usr/bin/env python3
"""Drives the Reports screen of the real window after an offload run by the program.

A fixture card is offloaded to two folders (a backup job submitted through the page's
bridge, naming only the card's folder); the Reports tab lists its session, whose clip shows
the catalogue's duration and whose other files an empty duration; Generate Report as PDF adds a "PDF" row beside the
offload's own HTML report; View
shows the report ("Ingest Report"); Export writes it into the Downloads folder; Delete
removes the row; the branding is "Saved"; a new template is listed and offered.
The exported PDF's first two pages are read back as text and drawn as images
(e2e-report-pdf-1.png, e2e-report-pdf-2.png).
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
A screenshot of the session with its report goes to the artifacts folder.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (fixture card, screenshot, click, type_into, go, exists)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)


def pdf_pages(pdf, artifacts):
    """The PDF's first two pages as images for the artifacts, each read back as text and
    checked to be drawn (paper white is all a blank page holds)."""
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    pages = int(re.search(r"Pages:\s+(\d+)", info).group(1))
    w.check("the PDF has two pages of clips and one of checksums", pages >= 3, info)
    first = subprocess.run(["pdftotext", "-layout", "-f", "1", "-l", "1", pdf, "-"], capture_output=True, text=True,
                           check=True).stdout
    for part in ("Ingest Report", "Session Summary", "Clip Details", "Clip Name", "Duration", "A001"):
        w.check(f'page 1 of the PDF reads "{part}"', part in first, first)
    w.check("page 1 shows the date in local time to the second",
            re.search(r"Date: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\b", first) is not None
            and "+00:00" not in first, first)
    second = subprocess.run(["pdftotext", "-layout", "-f", "2", "-l", "2", pdf, "-"], capture_output=True, text=True,
                            check=True).stdout
    w.check("page 2 of the PDF goes on with the clips under the table's head",
            "Clip Name" in second and "NOTE" in second and second.find("Clip Name") < second.find("NOTE"), second)
    rest = subprocess.run(["pdftotext", "-layout", "-f", "3", pdf, "-"], capture_output=True, text=True,
                          check=True).stdout
    w.check("the checksums follow on a page of their own", "Checksum Verification" in rest and "Source Hash" in rest,
            rest)
    for page in (1, 2):
        stem = os.path.join(artifacts, f"e2e-report-pdf-{page}")
        subprocess.run(["pdftoppm", "-png", "-r", "60", "-f", str(page), "-l", str(page), "-singlefile", pdf, stem],
                       check=True)
        grey = subprocess.run(["pdftoppm", "-gray", "-r", "20", "-f", str(page), "-l", str(page), "-singlefile", pdf],
                              capture_output=True, check=True).stdout
        header = re.match(rb"P5\s+(\d+)\s+(\d+)\s+\d+\s", grey)
        pixels = grey[header.end():] if header else b""
        inked = sum(1 for b in pixels if b < 200) / max(1, len(pixels))
        w.check(f"page {page} of the PDF is drawn, not blank", inked > 0.005, f"{inked:.2%} inked")
        print("screenshot: " + stem + ".png")


def reports_case(d, artifacts, card, dests, downloads):
    # The card is catalogued (its clips read, as the Clips screen does) before its folder is
    # backed up.
    card_id = w.wait_until(lambda: (lambda r: r["ok"][0]["id"] if r.get("ok") else None)(d.invoke("get_cards", {})),
                           timeout=60)
    clips = d.invoke("get_clips", {"cardId": card_id}) if card_id else {}
    w.check("the card is catalogued with its clip", len(clips.get("ok", [])) == 1, clips)
    # The offload, through the program's own job queue.
    payload = {"source_root": card, "dest_dirs": dests, "hash_algorithms": ["xxh128"], "verify": True}
    job = d.invoke("submit_job", {"jobType": "backup", "payloadJson": json.dumps(payload), "priority": 0})
    w.check("the offload job is queued", "ok" in job, job)
    job_id = job.get("ok", {}).get("id")
    status = w.wait_until(lambda: (lambda j: j if j in ("completed", "failed") else None)(
        d.invoke("get_job", {"jobId": job_id}).get("ok", {}).get("status")), timeout=120)
    w.check("the offload completed", status == "completed", status)
    holvex = [f for dest in dests for r, _, fs in os.walk(dest) for f in fs if f.endswith("_report.html")]
    w.check("each destination got its report in _Holvex", len(holvex) == 2, holvex)

    road.go(d, "reports", "#reports")
    row = d.find("#sessions-table tr[data-session-id]", timeout=20)
    w.check("the session is listed", "A001" in d.text(row), d.text(row))
    d.run('document.querySelector("#sessions-table tr[data-session-id]").click();')
    d.find("#session-title", timeout=10)
    # The backup named only the card's folder: its clip still carries the catalogue's length
    # (250 frames at 25), and a file that is no clip leaves the cell empty.
    cells = w.wait_until(lambda: d.run(
        'return [...document.querySelectorAll("#session-clips tbody tr")].map(r => [r.cells[0].textContent,'
        ' r.querySelector("td.duration").textContent, r.querySelector("td.duration").title]);') or None, timeout=20)
    lengths = {name: (text, title) for name, text, title in cells or []}
    clip = next((k for k in lengths if k.endswith("C000101.MXF")), None)
    w.check("the clip of the bare backup shows its duration", clip is not None
            and lengths[clip] == ("0:00:10", "00:00:10:00"), lengths)
    others = {k: v for k, v in lengths.items() if k != clip}
    w.check("the files that are no clips leave the duration empty", len(others) >= 30
            and all(v == ("", "") for v in others.values()), others)
    auto = d.run('return [...document.querySelectorAll("#reports-list tr.report-row")].map(r => r.dataset.format);')
    w.check("the offload's own HTML report is listed", auto == ["html"], auto)

    d.choose("#report-format", "pdf")
    road.click(d, "#report-generate")
    pdf = w.wait_until(lambda: d.run(
        'const r = document.querySelector("#reports-list tr.report-row[data-format=pdf]");'
        'return r && r.querySelector(".report-format").textContent;'), timeout=60)
    w.check('Generate Report (PDF) adds a "PDF" row', pdf == "PDF", (pdf, d.run(
        'const n = document.getElementById("report-note"); return n && n.textContent;')))
    shown = w.wait_until(lambda: d.run(
        'const f = document.getElementById("report-view");'
        'const b = f && f.contentDocument && f.contentDocument.body;'
        'return b && b.textContent.includes("Ingest Report") ? b.querySelector("h1").textContent : null;'), timeout=20)
    w.check('the report is shown and reads "Ingest Report"', shown == "Ingest Report", shown)
    road.click(d, "#reports-list tr.report-row[data-format=pdf] .report-view")
    shown = w.wait_until(lambda: d.run(
        'const f = document.getElementById("report-view");'
        'const b = f && f.contentDocument && f.contentDocument.body;'
        'return b && b.textContent.includes("Session Summary") || null;'), timeout=20)
    w.check("View shows it again", shown is True, shown)
    road.screenshot(d, artifacts, "e2e-reports.png")

    road.click(d, "#reports-list tr.report-row[data-format=pdf] .report-export")
    note = w.wait_until(lambda: d.run('const n = document.getElementById("report-note"); return n && n.textContent;'), 20)
    exported = [f for f in os.listdir(downloads) if f.endswith(".pdf")] if os.path.isdir(downloads) else []
    w.check("Export writes the PDF into Downloads", len(exported) == 1 and note and downloads in note, (exported, note))
    if exported:
        with open(os.path.join(downloads, exported[0]), "rb") as f:
            w.check("the export is a PDF", f.read(5) == b"%PDF-")
        pdf_pages(os.path.join(downloads, exported[0]), artifacts)

    road.click(d, "#reports-list tr.report-row[data-format=pdf] .report-delete")
    gone = w.wait_until(lambda: d.run(
        'const f = [...document.querySelectorAll("#reports-list tr.report-row")].map(r => r.dataset.format);'
        'return f.length === 1 ? f : null;'), timeout=20)
    w.check("Delete removes the PDF report and keeps the other", gone == ["html"], gone)

    road.type_into(d, "#branding-name", "Acme Post")
    road.click(d, "#branding-save")
    saved = w.wait_until(lambda: d.run('return document.getElementById("branding-note").textContent || null;'), 20)
    w.check('the branding is "Saved"', saved == "Saved", saved)

    road.type_into(d, "#template-name", "Client dailies")
    road.click(d, "#template-save")
    listed = w.wait_until(lambda: d.run(
        'const c = document.querySelector("#templates-table .template-name"); return c && c.textContent;'), 20)
    w.check("the new template is listed", listed == "Client dailies", listed)
    offered = d.run('return [...document.getElementById("report-template").options].map(o => o.textContent);')
    w.check("the generate form offers it beside the built-in report", offered[1:] == ["Client dailies"], offered)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    if not shutil.which("wkhtmltopdf"):
        print("FAIL: wkhtmltopdf is not installed (Debian package wkhtmltopdf)")
        return 1
    root = tempfile.mkdtemp(prefix="holvex-e2e-reports-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        card, volumes, dests = road.make_fixture(root)
        # Enough files for the report's clip table to go on over a second page.
        os.makedirs(os.path.join(card, "PRIVATE"), exist_ok=True)
        for i in range(30):
            with open(os.path.join(card, "PRIVATE", f"NOTE{i:02}.TXT"), "w") as f:
                f.write(f"take {i}\n")
        # GLib's Downloads folder comes from user-dirs.dirs under XDG_CONFIG_HOME.
        config = os.path.join(root, "config")
        downloads = os.path.join(root, "Downloads")
        os.makedirs(config)
        os.makedirs(downloads)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{downloads}"\n')
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes, "XDG_CONFIG_HOME": config}
        return w.run_window_test(args.binary, args.artifacts, env, "e2e-reports.log",
                                 lambda d: reports_case(d, args.artifacts, card, dests, downloads))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
