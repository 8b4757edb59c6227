#!/usr/bin/env python3
"""The window's page process dies under it (as a crash would end it): the window loads the page
again by itself, and the reloaded page answers and shows its screen. Exit 0 when every check
passes, 1 on a failure, 77 only when no X server can be started. No screenshot after the crash:
WebDriver ends its session with the page it drove; the program's log shows the page back.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

ROOT = {}


def make_fixture(root):
    ROOT["data"] = os.path.join(root, "data")
    return w.ffmpeg_card(root, "S001_T001.MXF", "5E6F7A8B", [
        "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-t", "1", "-c:v", "mpeg2video"])


def program_pid():
    """The window program of this test: the process whose data folder is this test's."""
    want = ("HOLVEX_DATA_DIR=" + ROOT["data"]).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if want in env and comm.startswith("holvex"):
            return int(pid)
    return None


def page_processes(parent):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == parent and comm.startswith("WebKitWebProces"):
            found.append(int(pid))
    return found


def crash_case(d, artifacts):
    road.go(d, "cards", "#cards-body")
    w.check("the Cards screen lists the card", w.wait_until(
        lambda: d.run('return document.querySelector("tr[data-card-id]") !== null || null;'), timeout=30) is True)
    holvex = program_pid()
    pages = page_processes(holvex) if holvex else []
    w.check("the window's page process is found", len(pages) == 1, (holvex, pages))
    if len(pages) != 1:
        return
    os.kill(pages[0], signal.SIGKILL)
    fresh = w.wait_until(lambda: [p for p in page_processes(holvex) if p != pages[0]] or None, timeout=30)
    w.check("a new page process is started", fresh is not None, fresh)
    # WebDriver ends its session with the page it drove; the program's log tells the rest.
    log = ROOT["log"]

    def logged(line):
        with open(log, encoding="utf-8", errors="replace") as f:
            return line in f.read() or None

    w.check("the crash is logged and the page loaded again",
            w.wait_until(lambda: logged("The window's page stopped (it crashed); loading it again"), timeout=30))
    w.check("the reloaded page calls the application again",
            w.wait_until(lambda: logged("The window's page is back: it calls the application again"), timeout=60))
    w.check("the program still runs", os.path.exists(f"/proc/{holvex}"))


def main():
    args = [a for a in sys.argv if a.startswith("--artifacts")]
    artifacts = sys.argv[sys.argv.index("--artifacts") + 1] if "--artifacts" in sys.argv else (args[0].split("=", 1)[1] if args else ".")
    ROOT["log"] = os.path.join(artifacts, "e2e-page-crash.log")
    return w.run_fixture_test("page-crash", make_fixture, crash_case)


if __name__ == "__main__":
    sys.exit(main())
