#!/usr/bin/env python3
"""Thumbnails of two clips of one name on one card, through the real window.

The card holds DCIM/100CANON/MVI_0001.MP4 (red) and DCIM/101CANON/MVI_0001.MP4 (blue), as a
camera whose file counter was reset writes them, and DCIM/100CANON/MVI_0002.MP4 (green). The
clip table shows three thumbnails, each of its own clip's first frame: the two clips of one
name no longer share one file, the second made replacing the first. DCIM/100CANON/MVI_%04d.MP4
(black) is a name ffmpeg would take for a frame-number pattern: its thumbnail keeps its name.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
A screenshot of the clip table goes to the artifacts folder.
"""
import json
import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

CLIPS = [("100CANON/MVI_0001.MP4", "red"), ("101CANON/MVI_0001.MP4", "blue"), ("100CANON/MVI_0002.MP4", "green"),
         ("100CANON/MVI_%04d.MP4", "black")]

# The table's thumbnails once all have loaded: [clip path cell text, image source] per row.
THUMBS = """
const rows = Array.from(document.querySelectorAll("#clips-table tbody tr"));
const out = rows.map(r => { const i = r.querySelector("td.clip-thumb img");
  return i && i.complete && i.naturalWidth > 0 ? [r.dataset.clipId, i.getAttribute("src")] : null; });
return out.length === 4 && out.every(x => x) ? out : null;
"""


def make_fixture(root):
    card = os.path.join(root, "A001")
    for rel, colour in CLIPS:
        path = os.path.join(card, "DCIM", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"color=c={colour}:s=320x240:r=25:d=1",
                        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", path], check=True, timeout=120)
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w") as f:
        json.dump([{"mount_point": card, "label": "A001", "serial": "6A7B8C9D", "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    return volumes


def colour_of(jpeg):
    """The one bright channel of the picture's average colour: "red", "green", "blue", "black"
    when none is, or None."""
    # As a still, never a frame-number pattern ("MVI_%04d.jpg" would read MVI_0002.jpg).
    rgb = subprocess.run(["ffmpeg", "-v", "error", "-f", "image2", "-pattern_type", "none", "-i", jpeg, "-vf",
                          "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True,
                         timeout=60).stdout
    if len(rgb) != 3:
        return None
    bright = [c > 100 for c in rgb]
    names = ["red", "green", "blue"]
    if all(c < 40 for c in rgb):
        return "black"
    return names[bright.index(True)] if bright.count(True) == 1 else None


def thumbnails_case(d, artifacts, data_dir):
    road.go(d, "cards", "#cards-body")
    row = d.find("tr[data-card-id]", timeout=30)
    card_id = d.attribute(row, "data-card-id")
    road.click(d, f'tr[data-card-id="{card_id}"] .show-clips')
    d.find("#clips-table tbody tr", timeout=30)
    thumbs = w.wait_until(lambda: d.run(THUMBS), timeout=60)
    w.check("four thumbnails show", thumbs is not None, thumbs)
    road.screenshot(d, artifacts, "e2e-thumbnails.png")
    if thumbs is None:
        return
    sources = [src for _, src in thumbs]
    w.check("each clip has a thumbnail file of its own", len(set(sources)) == 4, sources)
    folder = os.path.join(data_dir, "thumbnails", card_id)
    files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    w.check("the lone name keeps its plain file, the shared name adds the clip's id",
            len(files) == 4 and "MVI_0002.jpg" in files and all(f.startswith("MVI_") for f in files), files)
    w.check("a \"%\" in a clip's name is kept in its file's name", "MVI_%04d.jpg" in files, files)
    colours = {}
    for _, src in thumbs:
        name = urllib.parse.unquote(src.rstrip("/").rsplit("/", 1)[-1].split("?")[0])
        colours[name] = colour_of(os.path.join(folder, name))
    w.check("each thumbnail is its own clip's picture: red, blue, green and black once each",
            sorted(c for c in colours.values() if c) == ["black", "blue", "green", "red"], colours)


def main():
    holder = {}

    def fixture(root):
        holder["data"] = os.path.join(root, "data")
        return make_fixture(root)

    return w.run_fixture_test("thumbnails", fixture, lambda d, artifacts: thumbnails_case(d, artifacts, holder["data"]))


if __name__ == "__main__":
    sys.exit(main())
