#!/usr/bin/env python3
"""Starts the real holvex window under Xvfb through WebKitWebDriver and drives the page.

Exit 0 when every check passes, 1 on a failure, 77 (skipped) only when no X server can be
started here. A screenshot is written to the artifacts folder.
"""
import argparse
import base64
import contextlib
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
PNG_1X1 = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Found(str):
    """A WebDriver element id that remembers the selector it was found by."""

    def __new__(cls, eid, css):
        obj = super().__new__(cls, eid)
        obj.css = css
        return obj


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: HTTP {e.code}: {e.read().decode(errors='replace')}") from None

    def s(self, method, path, body=None, timeout=30):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def find(self, css, timeout=20):
        deadline = time.time() + timeout
        while True:
            try:
                found = self.s("POST", "/element", {"using": "css selector", "value": css})
                return Found(next(iter(found.values())), css)
            except RuntimeError:
                if time.time() > deadline:
                    raise RuntimeError(f"no element matches {css!r} after {timeout} s") from None
                time.sleep(0.2)

    # What WebKitWebDriver answers when a re-render replaced the element during a call: stale,
    # or (while the old node is being taken out) its editable state unreadable.
    REPLACED = ("stale element", "Could not parse element editable state")

    def on_element(self, eid, ask, attempts=3):
        """Asks about a found element; when a re-render replaced it, the element its selector
        matches now is asked instead."""
        for i in range(attempts):
            try:
                return ask(eid)
            except RuntimeError as e:
                replaced = any(m in str(e) for m in self.REPLACED)
                if not replaced or not isinstance(eid, Found) or i == attempts - 1:
                    raise
                eid = self.find(eid.css)

    def text(self, eid):
        return self.on_element(eid, lambda e: self.s("GET", f"/element/{e}/text"))

    def text_of(self, css, timeout=20):
        """The rendered text of the first match, read in one step: a re-render between a find
        and a read cannot leave a stale element behind."""
        self.find(css, timeout)
        return self.run(f"const e = document.querySelector({json.dumps(css)}); return e ? e.innerText : null;")

    def click(self, css, timeout=20):
        """Clicks the first match once it stands still (a click lands at the point it was
        computed for: while lists above it still load, the element moves and the click would
        hit something else), finding it again when a re-render replaced it in between."""
        found = self.find(css, timeout)
        wait_until(lambda: self.run_async(
            "const [sel, done] = [arguments[0], arguments[arguments.length - 1]];"
            "const at = () => { const e = document.querySelector(sel); if (!e) return null;"
            " const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };"
            "const first = at();"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(first !== null && first === at() || null)));",
            css), timeout=5)  # one that keeps moving (a growing log above it) is clicked anyway
        return self.on_element(found, lambda e: self.s("POST", f"/element/{e}/click", {}))

    def choose(self, css, value, timeout=20):
        """Sets a select to `value` once it is on the page and offers it (a form drawn after a
        reply, or a list still loading, would take no value), with its change event; the value.
        Raises with the options it did offer when it never offers that one."""
        script = ("const s = document.querySelector(%s);"
                  "if (!s || !Array.from(s.options).some((o) => o.value === %s)) return null;"
                  "s.value = %s; s.dispatchEvent(new Event('change'));"
                  "return s.value;") % ((json.dumps(css),) + (json.dumps(value),) * 2)
        got = wait_until(lambda: self.run(script), timeout)
        if got != value:
            offered = self.run("const s = document.querySelector(%s);"
                               "return s ? Array.from(s.options).map((o) => o.value) : null;" % json.dumps(css))
            raise RuntimeError(f"{css} never offered {value!r} within {timeout} s (it offered {offered})")
        return got

    def attribute(self, eid, name):
        return self.on_element(eid, lambda e: self.s("GET", f"/element/{e}/attribute/{name}"))

    def run(self, script):
        return self.s("POST", "/execute/sync", {"script": script, "args": []})

    def run_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, cmd, args):
        """The native reply to one command, called from the page: {"ok": value} or {"err": text}."""
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            f"window.__HOLVEX__.invoke({json.dumps(cmd)}, {json.dumps(args)})"
            ".then(v => done({ok: v}), e => done({err: String(e)}));")


failures = []


def check(name, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        failures.append(name)


# The page's background colour (--bg in the style sheet).
PAGE_BACKGROUND = (0x15, 0x17, 0x1a)


def content_share(png_path):
    """The share of the window below its top bar that is not page background, read from the
    screenshot itself (ffmpeg samples it on a 280 x 180 grid)."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", png_path, "-vf", "scale=280:180:flags=neighbor",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    body = raw[280 * 3 * 27:]
    if not body:
        return 0.0
    bg = PAGE_BACKGROUND
    shown = sum(1 for i in range(0, len(body) - 2, 3)
                if max(abs(body[i] - bg[0]), abs(body[i + 1] - bg[1]), abs(body[i + 2] - bg[2])) > 8)
    return shown / (len(body) // 3)


def save_screenshot(d, path):
    """Saves the window's screenshot and checks that it shows a screen, not the bare page."""
    # The screenshot is the last picture painted: wait until what the checks read is painted.
    d.run_async("const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    png = base64.b64decode(d.s("GET", "/screenshot"))
    with open(path, "wb") as f:
        f.write(png)
    check("screenshot " + os.path.basename(path), png.startswith(b"\x89PNG"), path)
    share = content_share(path)
    check("screenshot " + os.path.basename(path) + " shows the screen", share >= 0.03,
          f"{share:.1%} of the window below the top bar is not page background: {path}")
    print("screenshot: " + path)


def wait_until(fn, timeout=20):
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(0.2)
    return last


def window_case(d, artifacts, data_dir):
    caps_el = d.find("#runtime-capabilities-body dl")
    got = json.loads(d.attribute(caps_el, "data-json"))
    elevated = os.geteuid() == 0  # root counts as elevated
    want = {"removable_media_enabled": True, "admin_required_at_launch": elevated,
            "launch_mode": "windows_elevated" if elevated else "normal"}
    check("runtime capabilities came through the bridge", got == want, got)
    wording = "Running as root" if elevated else "Normal user"
    check("the launch mode is shown in this system's terms", wording in d.text(caps_el) and
          "windows" not in d.text(caps_el), d.text(caps_el))

    busy = d.find("#busy-state-body [data-active-offloads]")
    check("busy state is shown", d.attribute(busy, "data-active-offloads") == "0")

    drives = d.find("#drives-body .drives, #drives-body .empty")
    check("the drives section lists the drives", not exists_error(d), d.text(drives))

    unknown = d.run_async("""
        const done = arguments[arguments.length - 1];
        window.__HOLVEX__.invoke("no_such_command", {}).then(v => done({ok: v}), e => done({err: e}));""")
    check("an unknown command's error string reaches the page",
          unknown == {"err": "Command no_such_command not found"}, unknown)

    acl = d.run_async("""
        const done = arguments[arguments.length - 1];
        window.__HOLVEX__.invoke("plugin:fs|read_file", {path: "/etc/passwd"})
          .then(v => done({ok: v}), e => done({err: e}));""")
    check("a shell operation outside the list is refused",
          acl == {"err": "Command plugin:fs|read_file not allowed by ACL"}, acl)

    event = d.run_async("""
        const done = arguments[arguments.length - 1];
        const off = window.__HOLVEX__.listen("e2e-ping", p => { off(); done(p); });
        window.__HOLVEX__.invoke("plugin:automation|emit", {event: "e2e-ping", payload: {n: 42, text: "ø日"}})
          .catch(e => done({err: e}));""")
    check("an event emitted natively reaches a listener", event == {"n": 42, "text": "ø日"}, event)

    after = d.run_async("""
        const done = arguments[arguments.length - 1];
        let calls = 0;
        const off = window.__HOLVEX__.listen("e2e-quiet", () => { calls++; });
        off();
        window.__HOLVEX__.listen("e2e-marker", () => setTimeout(() => done(calls), 100));
        window.__HOLVEX__.invoke("plugin:automation|emit", {event: "e2e-quiet"})
          .then(() => window.__HOLVEX__.invoke("plugin:automation|emit", {event: "e2e-marker"}));""")
    check("a removed listener hears nothing", after == 0, after)

    late = d.run_async("""
        const done = arguments[arguments.length - 1];
        const H = window.__HOLVEX__;
        H.invoke("plugin:automation|emit", {event: "e2e-late", payload: 1}).then(() => {
          let calls = 0;
          H.listen("e2e-late", () => { calls++; });
          H.listen("e2e-marker2", () => setTimeout(() => done(calls), 100));
          return H.invoke("plugin:automation|emit", {event: "e2e-marker2"});
        });""")
    check("an event with no listener is not kept for a later one", late == 0, late)

    frame = d.run_async("""
        const done = arguments[arguments.length - 1];
        fetch("holvex-frame://localhost/frame")
          .then(r => done({status: r.status})).catch(e => done({err: String(e)}));""")
    # The page's origin differs from holvex-frame's: the fetch succeeds only when the
    # answer carries the CORS header.
    check("holvex-frame answers 204 with CORS while there is no player", frame == {"status": 204}, frame)

    def load_image(path):
        return d.run_async("""
            const done = arguments[arguments.length - 1];
            const img = new Image();
            img.onload = () => done({width: img.naturalWidth});
            img.onerror = () => done({error: true});
            img.src = "holvex-asset://localhost" + """ + json.dumps(urllib.request.pathname2url(path)) + ";")
    inside = load_image(os.path.join(data_dir, "thumbnails", "clip 1.png"))
    check("a thumbnail inside the folder is shown", inside == {"width": 1}, inside)
    for outside in [os.path.join(data_dir, "secret.png"), os.path.join(data_dir, "thumbnails", "..", "secret.png")]:
        got = load_image(outside)
        check("a thumbnail request outside the folder is refused: " + outside, got == {"error": True}, got)

    styled = d.run("return getComputedStyle(document.documentElement).backgroundColor;")
    check("the style sheet applies", styled == "rgb(21, 23, 26)", styled)

    inline_blocked = d.run("""
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true;";
        document.head.appendChild(s);
        return window.__inlineRan !== true;""")
    check("the page security policy blocks inline scripts", inline_blocked is True, inline_blocked)

    d.run("""const sel = document.getElementById("language");
             sel.value = "nb"; sel.dispatchEvent(new Event("change"));""")
    tab = wait_until(lambda: d.text(d.find("a.tab[data-route=home]")) == "Oversikt" or None, timeout=5)
    check("the interface language changes", tab is True, tab)
    d.s("POST", "/refresh", {})
    kept = wait_until(lambda: d.text(d.find("a.tab[data-route=home]")) == "Oversikt" or None, timeout=10)
    check("the interface language is kept across a reload", kept is True, kept)
    d.run("""const sel = document.getElementById("language");
             sel.value = "en"; sel.dispatchEvent(new Event("change"));""")
    d.find("#drives-body .drives, #drives-body .empty")
    d.find("#runtime-capabilities-body dl")
    d.find("#busy-state-body [data-active-offloads]")

    save_screenshot(d, os.path.join(artifacts, "e2e-window.png"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    data_dir = tempfile.mkdtemp(prefix="holvex-e2e-")
    try:
        os.makedirs(os.path.join(data_dir, "thumbnails"))
        for name in [os.path.join("thumbnails", "clip 1.png"), "secret.png"]:
            with open(os.path.join(data_dir, name), "wb") as f:
                f.write(PNG_1X1)
        return run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-window.log",
                               lambda d: window_case(d, args.artifacts, data_dir))
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def ffmpeg_card(root, clip_name, serial, ffmpeg_args):
    """A fixture card "A001" under root holding one clip that ffmpeg makes from ffmpeg_args,
    and the volumes file listing it; answers the volumes file's path."""
    card = os.path.join(root, "A001")
    os.makedirs(card)
    subprocess.run(["ffmpeg", "-v", "error", "-y", *ffmpeg_args, os.path.join(card, clip_name)], check=True,
                   timeout=120)
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w") as f:
        json.dump([{"mount_point": card, "label": "A001", "serial": serial, "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    return volumes


def run_fixture_test(name, make_fixture, body, restarted=None):
    """The main of a window test on a fixture card made by ffmpeg: reads --binary and
    --artifacts, makes the data folder and make_fixture(root) -> volumes file in a temporary
    folder, and runs body(driver, artifacts) with them; the log is e2e-NAME.log. With
    `restarted`, the program is then started again on the same data folder and card and
    restarted(driver, artifacts) runs (log e2e-NAME-restarted.log)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    if not shutil.which("ffmpeg"):
        print("FAIL: ffmpeg is not installed (Debian package ffmpeg)")
        return 1
    root = tempfile.mkdtemp(prefix=f"holvex-e2e-{name}-")
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        volumes = make_fixture(root)
        env = {"HOLVEX_DATA_DIR": data_dir, "HOLVEX_VOLUMES_FILE": volumes}
        code = run_window_test(args.binary, args.artifacts, env, f"e2e-{name}.log", lambda d: body(d, args.artifacts))
        if code != 0 or restarted is None:
            return code
        return run_window_test(args.binary, args.artifacts, env, f"e2e-{name}-restarted.log",
                               lambda d: restarted(d, args.artifacts))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_window_test(binary, artifacts, env_extra, log_name, body):
    """Starts WebKitWebDriver under Xvfb with `env_extra`, opens a session on the program and
    runs body(driver). Returns the exit code: 0, 1 on a failure, SKIP when no X server starts."""
    if not shutil.which("xvfb-run") or not shutil.which("Xvfb"):
        print("SKIP: Xvfb is not installed, so no X server can be started (scripts/install-deps installs it)")
        return SKIP
    probe = subprocess.run(["xvfb-run", "-a", "true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        print("SKIP: no X server could be started: " + probe.stderr.decode(errors="replace").strip())
        return SKIP
    driver_bin = shutil.which("WebKitWebDriver")
    if not driver_bin:
        print("FAIL: WebKitWebDriver is not installed (Debian package webkit2gtk-driver)")
        return 1
    os.makedirs(artifacts, exist_ok=True)
    env = dict(os.environ, **env_extra)
    env.pop("WAYLAND_DISPLAY", None)
    # Under Xvfb GL is Mesa's software rasterizer, which crashed the page's process when WebKit's
    # GPU painter and its compositor drew on two threads at once (segfaults in swrast_dri.so,
    # seen by the kernel): the page paints on the CPU here.
    env.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
    log_path = os.path.join(artifacts, log_name)
    log = open(log_path, "wb")
    proc, d = start_driver(driver_bin, env, log, log_path)
    try:
        if proc.poll() is not None or not _status_ready(d):
            print("FAIL: WebKitWebDriver did not start")
            return 1
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(binary), "args": ["--automation"]}}}}
        with session_starts_in_turn():
            d.session = d.request("POST", "/session", caps, timeout=60)["value"]["sessionId"]
        body(d)
    except Exception as e:  # a broken step is a failure with its reason, not a hang
        failures.append(str(e))
        print("FAIL: " + str(e))
    finally:
        if failures and d.session:
            describe_page(d, os.path.join(artifacts, os.path.splitext(log_name)[0] + "-failed.png"))
        shut_down(d, proc, log)
    if failures:
        print(f"{len(failures)} check(s) failed; driver and program log: {log_path}")
        # CI keeps only what the test printed: the log's end usually says why.
        print("the log's last lines:")
        for line in log_tail(log_path):
            print("  | " + line)
        return 1
    return 0


def describe_page(d, png_path):
    """What the page showed when a check failed: its address, the screen and the start of its
    text, and a picture of the window (CI keeps only what the test printed)."""
    try:
        seen = d.request("POST", f"/session/{d.session}/execute/sync", {"script": (
            "const s = document.getElementById('screen');"
            "return [location.href, document.readyState, document.getElementById('app')?.dataset.ready ?? null,"
            " s?.firstElementChild?.className ?? null, (s?.innerText ?? '').slice(0, 600)];"), "args": []},
            timeout=10)["value"]
        print(f"the page at the failure: {seen[0]} ({seen[1]}, ready {seen[2]}), screen {seen[3]!r}")
        print("  its text: " + " | ".join(str(seen[4]).split("\n"))[:600])
    except Exception as e:
        print(f"the page at the failure could not be read: {e}")
    try:
        png = base64.b64decode(d.request("GET", f"/session/{d.session}/screenshot", timeout=10)["value"])
        with open(png_path, "wb") as f:
            f.write(png)
        print("its picture: " + png_path)
    except Exception as e:
        print(f"no picture of the page: {e}")


def log_tail(path, lines=40, most=64 * 1024):
    """The last `lines` lines of a log, read from at most its last `most` bytes."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - most))
            text = f.read().decode("utf-8", "replace")
    except OSError as e:
        return [f"(the log could not be read: {e})"]
    return [line[:400] for line in text.splitlines()[-lines:]]


HTTP_RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "workflow", "http_recorder.py")


def start_recorder(log):
    """A loopback HTTP server that appends each request to `log` as a JSON line: (process, port)."""
    proc = subprocess.Popen([sys.executable, HTTP_RECORDER, log], stdout=subprocess.PIPE)
    return proc, int(proc.stdout.readline())


def recorded_requests(log):
    """The requests the recorder has logged so far, oldest first."""
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def stop_server(proc):
    """Ends a helper server the test started: SIGTERM, then SIGKILL after ten seconds."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def driver_port():
    """A free port below the range the system hands out by itself (to outgoing connections and
    binds of port 0): another test's connection cannot take it between this pick and the driver's
    bind, which only takes a port number."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    return free_port()


@contextlib.contextmanager
def session_starts_in_turn():
    """WebKitWebDriver starts the program with a port for its inspector server that it found
    free (a port of the system's own range, bound by the program a moment later): two window
    tests starting their programs at once were given the same port, one program could not
    listen ("Address already in use") and its driver took over the other test's program.
    Session starts of the window tests that run side by side, on this machine, take turns."""
    with open(os.path.join(tempfile.gettempdir(), "holvex-window-session-start.lock"), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def start_driver(driver_bin, env, log, log_path, attempts=5):
    """WebKitWebDriver under Xvfb, answering on a port of its own: (process, Driver). A port
    another program took after the pick ("Unable to listen" and the driver gone) is picked again;
    the answer comes only from a driver still running, so never from the other program."""
    for _ in range(attempts):
        port = driver_port()
        proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", driver_bin, f"--port={port}"],
                                env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        d = Driver(port)
        deadline = time.time() + 30
        while time.time() < deadline and proc.poll() is None and not _status_ready(d):
            time.sleep(0.2)
        if proc.poll() is None:
            return proc, d
        log.flush()
        with open(log_path, "rb") as f:
            taken = b"Unable to listen" in f.read()
        if not taken:
            return proc, d
        print(f"the driver's port {port} was taken by another program; picking another", flush=True)
    return proc, d


def shut_down(d, proc, log):
    """Ends the WebDriver session, then the driver and the program it started."""
    if d.session:
        try:
            d.request("DELETE", f"/session/{d.session}", timeout=10)
        except Exception:
            pass
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)
    except Exception:
        os.killpg(proc.pid, signal.SIGKILL)
    log.close()


def exists_error(d):
    return d.run('return document.getElementById("drives-error") !== null;')


def _status_ready(d):
    try:
        return d.request("GET", "/status", timeout=2)["value"].get("ready", False)
    except Exception:
        return False


if __name__ == "__main__":
    sys.exit(main())
