#!/usr/bin/env python3
"""Drives the clip browser through the real window with two fixture Sony cards.

Card A001 holds three clips, card B001 one clip that overlaps A001's first in timecode.
The first clip gets four stars and a tag, the three clips of A001 are renamed with a
previewed 'Shot_{n:03}', and Find multicam proposes the two overlapping clips, which are
accepted as a group. The group is renamed, gets the two other clips of A001 and loses B001's,
and one clip is renamed from the side panel (a name past 4 KiB is refused). The native side is
asked afterwards what it stored.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
The screenshots catalogue.png, e2e-catalogue-groups.png and e2e-catalogue-long-name.png go to the
artifacts folder.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, type_into, go, exists)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

CLIP_XML = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00">'
            '<Duration value="250"/>'
            '<LtcChangeTable tcFps="25"><LtcChange frameCount="0" value="{tc}" status="increment"/></LtcChangeTable>'
            '</NonRealTimeMeta>')


def make_card(root, label, timecodes):
    clip_dir = os.path.join(root, label, "XDROOT", "Clip")
    os.makedirs(clip_dir)
    for n, tc in enumerate(timecodes, start=1):
        stem = f"C{n:04}01"
        with open(os.path.join(clip_dir, stem + ".MXF"), "wb") as f:
            f.write(b"\0" * 4096)
        with open(os.path.join(clip_dir, stem + "M01.XML"), "w") as f:
            f.write(CLIP_XML.replace("{tc}", tc))
    return os.path.join(root, label)


def make_fixture(root):
    a = make_card(root, "A001", ["01:00:00:00", "01:00:30:00", "01:01:00:00"])
    b = make_card(root, "B001", ["01:00:05:00"])
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w") as f:
        json.dump([{"mount_point": a, "label": "A001", "serial": "0A0A0A0A", "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824},
                   {"mount_point": b, "label": "B001", "serial": "0B0B0B0B", "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    return volumes


def rows(d):
    return d.run('return [...document.querySelectorAll("#catalogue-grid tbody tr")].map(r => ({'
                 'id: r.dataset.clipId, name: r.querySelector(".focus-clip").textContent,'
                 'stars: r.querySelectorAll(".star.on").length,'
                 'tags: [...r.querySelectorAll(".tag")].map(t => t.dataset.tag)}));')


def text_of(d, css):
    return d.run(f'const e = document.querySelector({json.dumps(css)}); return e ? e.textContent : null;')


def members(d, group):
    return d.run(f'return [...document.querySelectorAll({json.dumps(group + " .group-members li")})]'
                 '.map(l => [l.dataset.cardId, l.dataset.clipId]);')


def edit_group(d, artifacts, group_id, card_a, card_b, ids, b_clip):
    """Renames the group, adds A001's other two clips, takes B001's out, renames one clip."""
    group = f'#group-list li[data-group-id="{group_id}"]'
    road.type_into(d, f"{group} .group-name-input", "Scene 4")
    road.click(d, f"{group} .group-rename")
    name = w.wait_until(lambda: (lambda t: t if t == "Scene 4" else None)(text_of(d, f"{group} .group-name")), 10)
    w.check("Rename renames the group", name == "Scene 4", name)
    w.check("and empties its field", d.run(f'return document.querySelector({json.dumps(group + " .group-name-input")})'
                                           '.value;') == "")

    for clip_id in ids[1:]:
        road.click(d, f'#catalogue-grid tr[data-clip-id="{clip_id}"] .select-clip')
    road.click(d, f"{group} .group-add")
    want = [[card_a, ids[0]], [card_b, b_clip], [card_a, ids[1]], [card_a, ids[2]]]
    added = w.wait_until(lambda: (lambda m: m if len(m) == 4 else None)(members(d, group)), 10)
    w.check("Add clips puts the checked clips into the group", added == want, added)
    road.click(d, f'{group} .group-members li[data-card-id="{card_b}"] .group-remove-clip')
    left = w.wait_until(lambda: (lambda m: m if len(m) == 3 else None)(members(d, group)), 10)
    w.check("its remove button takes a clip out", left == [want[0], want[2], want[3]], left)

    road.click(d, f'#catalogue-grid tr[data-clip-id="{ids[1]}"] .focus-clip')
    w.wait_until(lambda: text_of(d, "#clip-panel-name") == "Shot_008" or None, timeout=10)
    w.check("the side panel's name field holds the clip's name",
            d.run('return document.getElementById("clip-rename-input").value;') == "Shot_008")
    road.type_into(d, "#clip-rename-input", "Hero wide")
    road.click(d, "#clip-rename")
    renamed = w.wait_until(lambda: (lambda r: r if r[1]["name"] == "Hero wide" else None)(rows(d)), 10)
    w.check("Rename renames the clip in the grid", renamed and [r["name"] for r in renamed] ==
            ["Shot_007", "Hero wide", "Shot_009"], renamed)
    w.check("and in the group", "Hero wide" in (text_of(d, f"{group} .group-members") or ""),
            text_of(d, f"{group} .group-members"))

    # A name past 4 KiB is refused, saying why, and the clip keeps the one it had.
    d.run('const f = document.getElementById("clip-rename-input"); f.value = "N".repeat(5000);'
          'f.dispatchEvent(new Event("input"));')
    road.click(d, "#clip-rename")
    refused = w.wait_until(lambda: text_of(d, "#catalogue-error") or None, 10)
    w.check("a name of 5000 bytes is refused with its reason",
            refused is not None and "may be at most 4096 bytes long; this one is 5000 bytes" in refused, refused)
    w.check("and the clip keeps its name", [r["name"] for r in rows(d)] == ["Shot_007", "Hero wide", "Shot_009"],
            rows(d))
    d.run('document.getElementById("catalogue-error").scrollIntoView({block: "center"});')
    road.screenshot(d, artifacts, "e2e-catalogue-long-name.png")
    d.run("window.scrollTo(0, 0);")
    # The window's screenshot shows the top of the page only: the panels above the groups are
    # set aside for the picture and put back.
    above = '["clip-panel", "rename", "multicam"].forEach(id => document.getElementById(id).style.display = "{}");'
    d.run(above.format("none"))
    road.screenshot(d, artifacts, "e2e-catalogue-groups.png")
    d.run(above.format(""))


def catalogue_case(d, artifacts):
    road.go(d, "clips", "#catalogue-card")
    cards = w.wait_until(lambda: d.run(
        'const o = [...document.querySelectorAll("#catalogue-card option[value]")].filter(o => o.value);'
        'return o.length === 2 ? o.map(x => [x.value, x.textContent]) : null;'), timeout=30)
    w.check("both cards are offered", cards is not None and sorted(n for _, n in cards) == ["A001", "B001"], cards)
    card_a = next(v for v, n in cards if n == "A001")
    card_b = next(v for v, n in cards if n == "B001")
    d.choose("#catalogue-card", card_a)
    listed = w.wait_until(lambda: (lambda r: r if len(r) == 3 else None)(rows(d)), timeout=30)
    w.check("the card's three clips list", listed and [r["name"] for r in listed] == ["C0001", "C0002", "C0003"], listed)
    first = listed[0]["id"]

    road.click(d, f'tr[data-clip-id="{first}"] .star[data-value="4"]')
    starred = w.wait_until(lambda: rows(d)[0]["stars"] == 4 or None, timeout=10)
    w.check("four stars on the first clip", starred is True, rows(d))

    road.click(d, f'tr[data-clip-id="{first}"] .focus-clip')
    panel = w.wait_until(lambda: d.run(
        'const n = document.getElementById("clip-panel-name"); return n && n.textContent;') == "C0001" or None,
        timeout=10)
    w.check("the focused clip's panel shows it", panel is True)
    d.find("#clip-tag-input")
    road.type_into(d, "#clip-tag-input", "  Hero ")
    road.click(d, "#clip-tag-add")
    tagged = w.wait_until(lambda: rows(d)[0]["tags"] == ["hero"] or None, timeout=10)
    w.check("the tag shows on the clip, trimmed and lower-cased", tagged is True, rows(d))

    road.type_into(d, "#rename-pattern", "Shot_{n:03}")
    road.type_into(d, "#rename-start", "7")
    road.click(d, "#rename-preview")
    preview = w.wait_until(lambda: d.run(
        'const c = [...document.querySelectorAll("#rename-table td.new-name")].map(e => e.textContent);'
        'return c.length === 3 ? c : null;'), timeout=10)
    w.check("the preview lists the new names", preview == ["Shot_007", "Shot_008", "Shot_009"], preview)
    w.check("nothing is renamed before Apply", [r["name"] for r in rows(d)] == ["C0001", "C0002", "C0003"], rows(d))
    road.click(d, "#rename-apply")
    renamed = w.wait_until(lambda: (lambda n: n if n[0] == "Shot_007" else None)([r["name"] for r in rows(d)]), 10)
    w.check("Apply renames the clips", renamed == ["Shot_007", "Shot_008", "Shot_009"], renamed)

    road.click(d, "#find-multicam")
    proposal = d.find(".proposal", timeout=10)
    text = d.text(proposal)
    w.check("one multicam proposal of two clips, five seconds", "Group 1" in text and "2 clips" in text
            and "5.0 s" in text and d.run('return document.querySelectorAll(".proposal").length;') == 1, text)
    road.click(d, ".proposal .accept")
    group = d.find("#group-list li", timeout=10)
    w.check("the accepted proposal is a group", "Group 1" in d.text(group) and "Shot_007" in d.text(group),
            d.text(group))
    w.check("and leaves the proposals", w.wait_until(lambda: not road.exists(d, ".proposal") or None, 5) is True)
    road.screenshot(d, artifacts, "catalogue.png")

    group_id = d.attribute(group, "data-group-id")
    # B001 holds C000101.MXF too, at the same place on its card: its clip is another clip.
    b_clips = d.invoke("get_clips", {"cardId": card_b}).get("ok") or [{}]
    w.check("the other card's clip at the same path has an id of its own", b_clips[0].get("id") not in (None, first),
            b_clips)
    edit_group(d, artifacts, group_id, card_a, card_b, [r["id"] for r in listed], b_clips[0].get("id"))

    marks = d.invoke("get_clip_metadata", {"cardId": card_a, "clipId": first})
    w.check("the native side keeps the marks", marks.get("ok", {}).get("rating") == 4
            and marks["ok"].get("tags") == ["hero"], marks)
    groups = d.invoke("get_groups", {}).get("ok") or [{}]
    w.check("and the group under its new name with A001's three clips",
            groups[0].get("name") == "Scene 4" and groups[0].get("clip_refs") ==
            [{"card_id": card_a, "clip_id": r["id"]} for r in listed], groups)
    clips = d.invoke("get_clips", {"cardId": card_a}).get("ok") or []
    w.check("and the renamed clip", [c["name"] for c in clips] == ["Shot_007", "Hero wide", "Shot_009"], clips)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-catalogue-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        volumes = make_fixture(root)
        return w.run_window_test(args.binary, args.artifacts,
                                 {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}, "e2e-catalogue.log",
                                 lambda d: catalogue_case(d, args.artifacts))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
