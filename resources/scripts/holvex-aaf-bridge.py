#!/usr/bin/env python3
"""Builds an AAF file from the spec Holvex writes for an editorial export.

    holvex-aaf-bridge.py --spec SPEC.json --output FILE.aaf

The spec is an object: "title" (text), "card_id" (text), "created_at" (text) and "mobs", a
list of clip rows ("clip_name", "source_path", "reel_name", "mob_kind", and, when present,
"timecode_in", "timecode_out", "frame_rate", "duration_frames", "metadata"). The rows become
one composition: each row a master clip linked to its media file (with a tape carrying its
reel and start timecode), laid end to end on one picture track.

Exit codes: 0 the AAF was written; 2 the arguments or the spec are wrong; 3 the Python
package pyaaf2 (module aaf2) is not installed; 4 writing the AAF failed. The reason is on
standard error. The spec is checked before aaf2 is imported, so a wrong spec is reported
even where pyaaf2 is missing.
"""

import argparse
import fractions
import json
import os
import sys
import urllib.parse

EXIT_SPEC = 2
EXIT_NO_AAF2 = 3
EXIT_WRITE = 4

# Exact rates of the usual drop-frame family.
KNOWN_RATES = {23.976: "24000/1001", 23.98: "24000/1001", 29.97: "30000/1001", 59.94: "60000/1001"}


class SpecError(Exception):
    pass


def fail(code, message):
    sys.stderr.write("holvex-aaf-bridge: " + message + "\n")
    sys.exit(code)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def check_text(row, key, where, optional=False):
    if key not in row:
        if optional:
            return None
        raise SpecError("%s: missing %s" % (where, key))
    value = row[key]
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise SpecError("%s: %s must be text" % (where, key))
    return value


def read_spec(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            spec = json.load(f)
    except OSError as e:
        raise SpecError("cannot read spec %s: %s" % (path, e.strerror or e))
    except ValueError as e:
        raise SpecError("spec %s is not JSON: %s" % (path, e))
    if not isinstance(spec, dict):
        raise SpecError("spec must be a JSON object")
    for key in ("title", "card_id"):
        check_text(spec, key, "spec")
    mobs = spec.get("mobs")
    if not isinstance(mobs, list):
        raise SpecError("spec: mobs must be a list")
    for i, row in enumerate(mobs):
        where = "mobs[%d]" % i
        if not isinstance(row, dict):
            raise SpecError(where + " must be an object")
        check_text(row, "clip_name", where)
        check_text(row, "source_path", where)
        check_text(row, "mob_kind", where)
        check_text(row, "reel_name", where, optional=True)
        for key in ("timecode_in", "timecode_out"):
            tc = check_text(row, key, where, optional=True)
            if tc is not None and parse_timecode(tc, 25) is None:
                raise SpecError("%s: %s %r is no timecode (HH:MM:SS:FF)" % (where, key, tc))
        rate = row.get("frame_rate")
        if rate is not None and (not is_number(rate) or not rate > 0 or rate != rate or rate == float("inf")):
            raise SpecError(where + ": frame_rate must be a number above 0")
        length = row.get("duration_frames")
        if length is not None and (not isinstance(length, int) or isinstance(length, bool) or length < 0):
            raise SpecError(where + ": duration_frames must be a whole number of at least 0")
    return spec


def parse_timecode(text, fps):
    parts = text.replace(";", ":").split(":")
    if len(parts) != 4 or not all(p.isdigit() for p in parts):
        return None
    h, m, s, f = (int(p) for p in parts)
    return ((h * 60 + m) * 60 + s) * fps + f


def edit_rate(rate):
    for known, exact in KNOWN_RATES.items():
        if abs(rate - known) < 0.005:
            return exact
    r = fractions.Fraction(rate).limit_denominator(1001)
    return "%d/%d" % (r.numerator, r.denominator)


def clip_length(row, fps):
    if row.get("duration_frames") is not None:
        return row["duration_frames"]
    tc_in, tc_out = row.get("timecode_in"), row.get("timecode_out")
    if tc_in and tc_out:
        a, b = parse_timecode(tc_in, fps), parse_timecode(tc_out, fps)
        if a is not None and b is not None and b > a:
            return b - a
    return 0


def file_url(path):
    return "file://" + urllib.parse.quote(os.path.abspath(path) if path else path, safe="/")


def write_aaf(aaf2, spec, output):
    rows = spec["mobs"]
    first_rate = next((r["frame_rate"] for r in rows if r.get("frame_rate")), 25.0)
    rate = edit_rate(first_rate)
    with aaf2.open(output, "w") as f:
        comp = f.create.CompositionMob(spec["title"])
        comp.usage = "Usage_TopLevel"
        sequence = f.create.Sequence(media_kind="picture")
        slot = comp.create_timeline_slot(rate)
        slot.segment = sequence
        f.content.mobs.append(comp)

        for row in rows:
            row_rate_value = row.get("frame_rate") or first_rate
            row_rate = edit_rate(row_rate_value)
            fps = int(round(row_rate_value))
            length = clip_length(row, fps)
            start = parse_timecode(row["timecode_in"], fps) if row.get("timecode_in") else 0

            tape = f.create.SourceMob()
            tape_slot, _ = tape.create_tape_slots(row.get("reel_name") or row["clip_name"], row_rate, fps)
            tape_slot.segment.length = start + length
            f.content.mobs.append(tape)

            locator = f.create.NetworkLocator()
            locator.path = file_url(row["source_path"])
            descriptor = f.create.CDCIDescriptor()
            descriptor.locator.append(locator)
            descriptor["ComponentWidth"].value = 8
            descriptor["HorizontalSubsampling"].value = 2
            descriptor["ImageAspectRatio"].value = "16/9"
            descriptor["StoredWidth"].value = 1920
            descriptor["StoredHeight"].value = 1080
            descriptor["FrameLayout"].value = "FullFrame"
            descriptor["VideoLineMap"].value = [42, 0]
            descriptor["SampleRate"].value = row_rate
            descriptor["Length"].value = length
            file_mob = f.create.SourceMob()
            file_mob.descriptor = descriptor
            file_slot = file_mob.create_picture_slot(row_rate)
            file_slot.segment.components.append(tape.create_source_clip(slot_id=1, start=start, length=length))
            f.content.mobs.append(file_mob)

            master = f.create.MasterMob(row["clip_name"])
            master_slot = master.create_picture_slot(row_rate)
            master_slot.segment.components.append(file_mob.create_source_clip(slot_id=1, length=length))
            f.content.mobs.append(master)

            sequence.components.append(master.create_source_clip(slot_id=1, length=length))


def main(argv):
    parser = argparse.ArgumentParser(description="Build an AAF file from a Holvex editorial spec.")
    parser.add_argument("--spec", required=True, help="the spec JSON file")
    parser.add_argument("--output", required=True, help="the AAF file to write")
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        sys.exit(EXIT_SPEC if e.code else 0)

    try:
        spec = read_spec(args.spec)
    except SpecError as e:
        fail(EXIT_SPEC, str(e))
    folder = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(folder):
        fail(EXIT_SPEC, "output folder %s does not exist" % folder)

    try:
        import aaf2
    except ImportError:
        fail(EXIT_NO_AAF2, "the Python package pyaaf2 (module aaf2) is not installed; install it for "
             + (sys.executable or "python3") + " to export AAF")

    try:
        write_aaf(aaf2, spec, args.output)
    except Exception as e:  # the library's own faults, reported as this script's
        fail(EXIT_WRITE, "writing %s failed: %s: %s" % (args.output, type(e).__name__, e))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
