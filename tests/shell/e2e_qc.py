#!/usr/bin/env python3
"""Checks a card's clips with the "Standard" QC profile through the real window.

The fixture card holds one clip made by ffmpeg here: 5 s of white with four 0.4 s black gaps
and no sound. On the QC screen, with the card and "Standard" chosen, Run QC marks the clip
"warn" and its "Black Frame Detection" row reads "4 black segments detected (threshold: 3)",
its finding lists the four stretches by time, and a toggle shows and hides the raw lines.
A profile is then added through the form, its black-segment limit typed into its number
field (with its unit beside it, no JSON): a word in that field is refused by name, the number
is taken, the profile lists the parameter in words, and the next run with it passes the clip,
its black row reading "4 black segment(s) within threshold".
Started again on the same data, the QC screen shows the clip's last verdict and its black
row as they were (the added profile itself is not kept).
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshots of the results, before and after the restart, go to the artifacts folder.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, go, exists)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

GAPS = "+".join(f"between(t,{s}.5,{s}.9)" for s in range(4))


def make_fixture(root):
    return w.ffmpeg_card(root, "A001C002_240101_R1AB.mov", "9C0D1E2F", [
        "-f", "lavfi", "-i", "color=c=white:s=320x240:r=25:d=5", "-vf", f"drawbox=t=fill:c=black:enable='{GAPS}'",
        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"])


def clip_badge(d, timeout):
    """The clip's verdict badge, "status|text", once it shows one."""
    return w.wait_until(lambda: d.run(
        'const b = document.querySelector("#qc-table tr.qc-clip .qc-badge");'
        'return b && b.dataset.status !== "none" ? b.dataset.status + "|" + b.textContent : null;'), timeout=timeout)


def qc_case(d, artifacts):
    road.go(d, "qc", "#qc")
    row = d.find("#qc-table tr.qc-clip", timeout=40)
    w.check("the card's clip lists", "A001C002_240101_R1AB" in d.text(row), d.text(row))
    standard = w.wait_until(lambda: d.run(
        'const s = document.getElementById("qc-profile");'
        'const o = Array.from(s.options).find((x) => x.textContent === "Standard");'
        'if (!o) return null; s.value = o.value; s.dispatchEvent(new Event("change")); return o.value;'), timeout=20)
    w.check('"Standard" is chosen', standard == "standard", standard)

    road.click(d, "#qc-run")
    busy = w.wait_until(lambda: d.run(
        'const b = document.getElementById("qc-run"); return b.disabled || document.querySelector(".qc-badge[data-status=warn]") !== null || null;'),
        timeout=10)
    w.check("Run QC starts (busy, or already done)", busy is True, busy)
    status = clip_badge(d, 120)
    w.check('the clip\'s badge reads "warn"', status == "warn|warn", status)
    black = d.run(
        'const r = document.querySelector("#qc-table tr.qc-check[data-check-id=black_frame]");'
        'return r && [r.querySelector(".qc-check-name").textContent, r.querySelector(".qc-check-message").textContent];')
    w.check("the Black Frame Detection row reads the four gaps",
            black == ["Black Frame Detection", "4 black segments detected (threshold: 3)"], black)
    idle = d.run('return document.getElementById("qc-run").disabled;')
    w.check("Run QC is ready again", idle is False, idle)

    # The finding: the times of the four gaps, not the filter's log lines.
    row = '#qc-table tr.qc-check[data-check-id=black_frame]'
    gaps = d.run(f'return [...document.querySelectorAll("{row} .qc-segment")].map((li) => li.textContent);')
    w.check("the finding lists the four black stretches by time", len(gaps or []) == 4 and all(
        re.fullmatch(r"0:00:0\d\.\d – 0:00:0\d\.\d \(0\.\d s\)", g) for g in gaps), gaps)
    w.check("the first black stretch starts at half a second", bool(gaps) and gaps[0].startswith("0:00:00.5 – "), gaps)
    raw = f'const p = document.querySelector("{row} pre.qc-raw"); return p ? p.textContent : null;'
    w.check("the raw detection lines are hidden at first", d.run(raw) is None, d.run(raw))
    road.click(d, f"{row} .qc-raw-toggle")
    shown = w.wait_until(lambda: d.run(raw), timeout=10)
    w.check("the toggle shows the raw detection lines", shown is not None and "black_start" in shown, shown)
    label = d.run(f'return document.querySelector("{row} .qc-raw-toggle").textContent;')
    w.check('the toggle then reads "Hide raw output"', label == "Hide raw output", label)
    road.screenshot(d, artifacts, "e2e-qc.png")
    road.click(d, f"{row} .qc-raw-toggle")
    hidden = w.wait_until(lambda: d.run(raw) is None or None, timeout=10)
    w.check("the toggle hides them again", hidden is True, d.run(raw))
    profile_case(d, artifacts)


def profile_case(d, artifacts):
    field = "#qc-new-black_frame-black_threshold_frames"
    label = d.text_of(f'label[for="{field[1:]}"]')
    w.check("the black-segment limit is a labelled field with its unit",
            label.startswith("Warn above this many black segments") and label.endswith("segments"), label)
    textareas = d.run('return document.querySelectorAll("#qc-add textarea").length;')
    w.check("the profile form asks for no JSON", textareas == 0, textareas)
    road.type_into(d, "#qc-new-id", "lenient")
    road.type_into(d, "#qc-new-name", "Lenient")
    road.type_into(d, field, "five")
    road.click(d, "#qc-add-submit")
    refused = w.wait_until(lambda: d.run(
        'const n = document.getElementById("qc-add-note"); return n && n.textContent.includes("must") ? n.textContent : null;'))
    w.check("a word in a number field is refused by name",
            refused == "Warn above this many black segments of Black Frame Detection must be a whole number.", refused)
    road.type_into(d, field, "5")
    road.click(d, "#qc-add-submit")
    added = w.wait_until(lambda: d.run(
        'const s = document.getElementById("qc-profile");'
        'const o = Array.from(s.options).find((x) => x.textContent === "Lenient");'
        'if (!o) return null; s.value = o.value; s.dispatchEvent(new Event("change")); return o.value;'), timeout=20)
    w.check("the new profile is offered and chosen", added == "lenient", added)
    words = w.wait_until(lambda: d.run(
        'const r = document.querySelector("#qc-profile-checks tr[data-check-id=black_frame] .qc-profile-params");'
        'return r && r.textContent.includes("5") ? r.textContent : null;'))
    w.check("the profile shows the parameter in words", words == "Warn above this many black segments: 5 segments",
            words)

    road.click(d, "#qc-run")
    black = w.wait_until(lambda: d.run(
        'const r = document.querySelector("#qc-table tr.qc-check[data-check-id=black_frame]");'
        'const m = r && r.querySelector(".qc-check-message").textContent;'
        'return m && m.includes("within threshold") ? [r.dataset.severity, m] : null;'), timeout=120)
    w.check("the next run uses the typed limit", black == ["pass", "4 black segment(s) within threshold"], black)
    road.screenshot(d, artifacts, "e2e-qc-profile.png")


def restarted_case(d, artifacts):
    road.go(d, "qc", "#qc")
    row = d.find("#qc-table tr.qc-clip", timeout=40)
    w.check("the card's clip lists again", "A001C002_240101_R1AB" in d.text(row), d.text(row))
    status = clip_badge(d, 30)
    w.check('after a restart the clip\'s badge still reads "warn"', status == "warn|warn", status)
    black = w.wait_until(lambda: d.run(
        'const r = document.querySelector("#qc-table tr.qc-check[data-check-id=black_frame]");'
        'return r && [r.dataset.severity, r.querySelector(".qc-check-message").textContent];'), timeout=10)
    w.check("and its black row reads as the last run left it", black == ["pass", "4 black segment(s) within threshold"],
            black)
    road.screenshot(d, artifacts, "e2e-qc-restarted.png")


def main():
    return w.run_fixture_test("qc", make_fixture, qc_case, restarted=restarted_case)


if __name__ == "__main__":
    sys.exit(main())
