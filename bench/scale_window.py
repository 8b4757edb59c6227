#!/usr/bin/env python3
"""The window's part of the scale benchmark (run by holvex-bench-scale --window): opens the
real window (WebKitWebDriver under Xvfb) on the data folder and volumes file the benchmark
filled, and prints the time each screen takes to show its rows, measured in the page from
the change (the screen opened, a card picked in the catalogue) to the frame after the last
row is there, median and max of --turns; then
the resident memory of the program and of its web process.
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
import e2e_road as road  # noqa: E402  (go)
import e2e_window as w  # noqa: E402  (the WebDriver client)

# Runs `act` (a route change, a card picked), then waits frame by frame until `ready` holds;
# answers the milliseconds from the change to the frame after, or -1 after 60 s.
TIMED = """
const done = arguments[arguments.length - 1];
const ready = () => %s;
const t0 = performance.now();
%s
(function poll() {
  if (ready()) {
    requestAnimationFrame(() => done(performance.now() - t0));
    return;
  }
  if (performance.now() - t0 > 60000) { done(-1); return; }
  requestAnimationFrame(poll);
})();
"""


def rows_shown(css, count):
    return f"document.querySelectorAll({css!r}).length >= {count}"


def status_mib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def processes():
    """(pid, parent pid, executable) of every process this user can see."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            exe = os.readlink(f"/proc/{name}/exe")
        except OSError:
            continue
        out.append((int(name), ppid, exe))
    return out


def descendants(root, procs):
    found, todo = [], [root]
    while todo:
        p = todo.pop()
        for pid, ppid, exe in procs:
            if ppid == p:
                found.append((pid, exe))
                todo.append(pid)
    return found


def timed(d, act, ready, before=None):
    if before:
        before()
    t = d.run_async(TIMED % (ready, act))
    if t is None or t < 0:
        raise RuntimeError(f"not shown within 60 s: {ready}")
    return t


def figures(name, ms):
    print(f"window_{name}_ms_median={statistics.median(ms):.1f}\nwindow_{name}_ms_max={max(ms):.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cards", type=int, required=True)
    ap.add_argument("--clips", type=int, required=True)
    ap.add_argument("--sessions", type=int, required=True)
    ap.add_argument("--turns", type=int, default=5)
    args = ap.parse_args()
    binary = os.path.realpath(args.binary)
    env = {"HOLVEX_DATA_DIR": os.path.join(args.dir, "data"),
           "HOLVEX_VOLUMES_FILE": os.path.join(args.dir, "volumes.json")}

    def body(d):
        d.s("POST", "/timeouts", {"script": 120000})
        road.go(d, "clips", "#catalogue-card")
        listed = w.wait_until(lambda: d.run(
            'const o = [...document.querySelectorAll("#catalogue-card option[value]")].filter(o => o.value);'
            f'return o.length >= {args.cards} ? o.map(x => x.value) : null;'), timeout=600)
        if not listed:
            raise RuntimeError("the cards were not all offered in the catalogue")
        # The first cards: a station takes the ingest locks of the cards it saw first, and a
        # card past its limit is listed with that error.
        home = lambda: road.go(d, "home", "#app")  # noqa: E731
        grid = "#catalogue-grid tbody tr"

        def card(k):  # cards after the first, round again on a station with few
            return listed[k % len(listed)]

        def pick(k):
            return ('const s = document.getElementById("catalogue-card");'
                    f's.value = {card(k)!r}; s.dispatchEvent(new Event("change"));')

        def picked(k):
            return f'document.getElementById("catalogue-card").value === {card(k)!r} && {rows_shown(grid, args.clips)}'

        # A card picked for the first time is read from the card; later it comes from memory.
        first = [timed(d, pick(k), picked(k)) for k in range(1, 1 + args.turns)]
        again = [timed(d, pick(k), picked(k)) for k in range(1, 1 + args.turns)]
        visit = [timed(d, 'location.hash = "#/clips";', rows_shown(grid, args.clips), home) for _ in range(args.turns)]
        reports = [timed(d, 'location.hash = "#/reports";',
                         rows_shown("#sessions-table tr[data-session-id]", args.sessions), home)
                   for _ in range(args.turns)]
        figures("catalogue_open", visit)
        figures("catalogue_pick_new_card", first)
        figures("catalogue_pick_card_again", again)
        figures("reports_open", reports)
        procs = processes()
        for pid, _, exe in procs:
            if exe == binary:
                print(f"window_rss_mib={status_mib(pid, 'VmRSS:'):.1f}\n"
                      f"window_peak_rss_mib={status_mib(pid, 'VmHWM:'):.1f}")
                for child, child_exe in descendants(pid, procs):
                    if "WebProcess" in os.path.basename(child_exe):
                        print(f"web_process_rss_mib={status_mib(child, 'VmRSS:'):.1f}\n"
                              f"web_process_peak_rss_mib={status_mib(child, 'VmHWM:'):.1f}")
                        # What the resident memory is: the page's own, the mapped libraries' and
                        # files' pages (shared with every other WebKit process), shared memory.
                        print(f"web_process_rss_anon_mib={status_mib(child, 'RssAnon:'):.1f}\n"
                              f"web_process_rss_file_mib={status_mib(child, 'RssFile:'):.1f}\n"
                              f"web_process_rss_shmem_mib={status_mib(child, 'RssShmem:'):.1f}")
        sys.stdout.flush()

    return w.run_window_test(binary, os.path.join(args.dir, "artifacts"), env, "scale-window.log", body)


if __name__ == "__main__":
    sys.exit(main())
