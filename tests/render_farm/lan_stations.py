#!/usr/bin/env python3
"""Three stations on a network of the test's own: a bridge namespace and three station
namespaces joined by veth pairs on 10.203.0.0/24 (that subnet exists only there), and a fourth
namespace for a hostile host with sixteen addresses. Each station runs in `unshare --mount
--uts` with tmpfs on /run/dbus and /run/avahi-daemon, its own host name, a system D-Bus and
avahi-daemon on its veth, and then the headless harness.

Shows: the stations find one another over DNS-SD ("lan-instance-discovered" with host
"<name>.local.", role and port 9847) and advertise the six TXT keys (farm protocol "3" among
them); a role change reaches the peers. Station C holds no cluster key and advertises twelve
keyless coordinators: the worker B still attaches to the real coordinator A within 5 s. The
hostile host holds sixteen idle connections from each of its sixteen addresses and sends a
thousand bad lines: every heartbeat of B is answered meanwhile, both stations' logs keep their
start-up lines, and A's peak memory grows by less than 64 MiB. A routes a "backup" job to B
(B reaches its folders), which runs it and reports its end over the farm link; what passes on
the bridge meanwhile holds no job payload in clear text. B restarts, and C plays the recorded
traffic back as a coordinator advertised first: B never follows it, A refuses it at the
handshake, and the job ran once in all. With A's lease at 3 s and B's own timeout at 120 s, B
is cut off mid-backup: B's copy ends cancelled (its part files removed) before A's copy
starts, and A's ends complete. A SIGKILLed worker is announced lost and its job is taken
back and completed by the coordinator; a fixture card ingested on one station is refused on
another ("Ingest locked by another instance: ", "ingest-duplicate-warning").

Every daemon is stopped by its pid and every namespace deleted, also on a failure. Exit 0
when every check passes, 1 on a failure, 77 when not root or a tool is missing.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
PREFIX = f"hvx{os.getpid() % 100000}-"
SUBNET = "10.203.0"
failures = []


def check(name, ok, detail=""):
    print(("ok:   " if ok else "FAIL: ") + name + ("" if ok else f" ({detail})"), flush=True)
    if not ok:
        failures.append(name)


def wait_until(fn, timeout=30, step=0.2):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(step)
    return None


def run(*args, timeout=30):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, check=True)


AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
"""


class Network:
    """The bridge namespace and the station namespaces; deleted by `down`."""

    def __init__(self):
        self.namespaces = []
        self.bridge = None

    def add(self, name):
        ns = PREFIX + name
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        return ns

    def up(self, stations):
        br = self.add("br")
        self.bridge = br
        run("ip", "-n", br, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", br, "link", "set", "br0", "up")
        addresses = {}
        for i, name in enumerate(stations):
            ns = self.add(name)
            port = f"p{i}"
            run("ip", "-n", br, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
            run("ip", "-n", br, "link", "set", port, "master", "br0")
            run("ip", "-n", br, "link", "set", port, "up")
            addr = f"{SUBNET}.{11 + i}"
            run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "multicast", "on")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            addresses[name] = (ns, addr)
        return addresses

    def down(self):
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=30)


class Station:
    """One station: its daemons and the harness, inside its namespace. `fresh=False` starts it
    again on the folder of an earlier run (its database and logs kept)."""

    def __init__(self, name, ns, root, harness, env_extra, command=None, wrapper="", fresh=True):
        self.name = name
        self.ns = ns
        self.host = f"station-{name}"
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, "data"), exist_ok=not fresh)
        conf = os.path.join(self.dir, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write(AVAHI_CONF)
        self.pids = []
        script = f"""set -e
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon
hostname {self.host}
dbus-daemon --system --fork --print-pid > {self.dir}/dbus.pid
avahi-daemon -D --no-chroot --no-drop-root -f {conf}
i=0; while [ ! -s /run/avahi-daemon/pid ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
cp /run/avahi-daemon/pid {self.dir}/avahi.pid
i=0; while ! avahi-resolve-host-name -4 {self.host}.local >/dev/null 2>&1 && [ $i -lt 50 ]; do sleep 0.2; i=$((i+1)); done
exec {command or (wrapper + harness)}
"""
        env = dict(os.environ, HOLVEX_DATA_DIR=os.path.join(self.dir, "data"), **env_extra)
        self.log_path = os.path.join(self.dir, "harness.log")
        self.log = open(self.log_path, "ab")
        # Another program in place of the harness writes to the log and is only waited for.
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, "unshare", "--mount", "--uts", "sh", "-c", script],
                                     stdin=subprocess.PIPE, stdout=self.log if command else subprocess.PIPE,
                                     stderr=self.log, env=env)
        self.next_id = 0
        self.replies = {}
        self.events = []
        self.cv = threading.Condition()
        if not command:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                msg = json.loads(raw)
            except ValueError:
                continue
            with self.cv:
                if "event" in msg:
                    msg["received"] = time.time()
                    self.events.append(msg)
                elif "id" in msg:
                    self.replies[msg["id"]] = msg
                self.cv.notify_all()

    def daemon_pids(self):
        out = []
        for f in ("dbus.pid", "avahi.pid"):
            try:
                with open(os.path.join(self.dir, f)) as fh:
                    out.append(int(fh.read().split()[0]))
            except (OSError, ValueError, IndexError):
                pass
        return out

    def call(self, cmd, args=None, timeout=60):
        self.next_id += 1
        rid = self.next_id
        line = json.dumps({"id": rid, "cmd": cmd, "args": args or {}}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        with self.cv:
            self.cv.wait_for(lambda: rid in self.replies, timeout=timeout)
            reply = self.replies.get(rid)
        if reply is None:
            raise RuntimeError(f"{self.name}: no reply to {cmd}")
        if "err" in reply:
            raise RuntimeError(f"{self.name}: {cmd} failed: {reply['err']}")
        return reply.get("ok")

    def event(self, name, pred=lambda p: True, timeout=60):
        with self.cv:
            found = []

            def look():
                for e in self.events:
                    if e["event"] == name and pred(e.get("payload")):
                        found.append(e)
                        return True
                return False

            self.cv.wait_for(look, timeout=timeout)
            return found[0].get("payload") if found else None

    def count(self, name, pred=lambda p: True):
        with self.cv:
            return sum(1 for e in self.events if e["event"] == name and pred(e.get("payload")))

    def nsenter(self, *args, timeout=30):
        """Runs a tool in the station's namespaces (its D-Bus and avahi-daemon)."""
        return subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "-u", "-n", *args], capture_output=True,
                              text=True, timeout=timeout)

    def spawn(self, *args):
        """A program of the test's own in the station's namespaces, stopped by `stop_spawned`."""
        return subprocess.Popen(["nsenter", "-t", str(self.proc.pid), "-m", "-u", "-n", *args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def file_log(self):
        """The station's own log file and the one kept before it."""
        text = ""
        for name in ("holvex.log.1", "holvex.log"):
            try:
                with open(os.path.join(self.dir, "data", "logs", name), "rb") as f:
                    text += f.read().decode(errors="replace")
            except OSError:
                pass
        return text

    def harness_log_from(self, offset):
        with open(self.log_path, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")

    def stop(self, hard=False):
        if self.proc.poll() is None:
            if hard:
                self.proc.kill()
            else:
                try:
                    self.proc.stdin.close()
                except OSError:
                    pass
                try:
                    self.proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
            self.proc.wait(timeout=15)
        pids = self.daemon_pids()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL if hard else signal.SIGTERM)
            except OSError:
                pass
        # Gone before a station starts again in the same namespace.
        wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in pids), timeout=15, step=0.1)
        self.log.close()


def config(**changes):
    c = {"enabled": False, "mode": "Standalone", "cluster_name": "holvex-farm", "port": 9847, "psk": "",
         "max_concurrent_jobs": 2, "auto_discovery": True, "heartbeat_interval_secs": 1, "heartbeat_timeout_secs": 5}
    c.update(changes)
    return c


def browse(station):
    out = station.nsenter("avahi-browse", "-rpt", "_holvex._tcp")
    return [line.split(";") for line in out.stdout.splitlines() if line.startswith("=")]


def txt_of(record):
    # The last field holds "key=value" items in double quotes.
    items = {}
    for part in record[-1].split('" "'):
        part = part.strip('"')
        if "=" in part:
            k, v = part.split("=", 1)
            items[k] = v
    return items


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


# Keyless coordinators on station C: each port accepts and holds its connections without a word;
# the first one plays back, to each connection in turn, the coordinator's side of a recorded
# connection once the test has written them (a JSON list of hex texts), counting its callers.
INTRUDER = r"""
import json, os, select, socket, sys
replay_file, count_file, ports = sys.argv[1], sys.argv[2], [int(p) for p in sys.argv[3].split(",")]
listeners = []
for p in ports:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", p))
    s.listen(64)
    listeners.append(s)
held, callers = [], 0
while True:
    ready, _, _ = select.select(listeners, [], [], 1)
    for s in ready:
        c, _ = s.accept()
        if s is listeners[0] and os.path.exists(replay_file):
            with open(replay_file) as f:
                streams = json.load(f)
            try:
                c.sendall(bytes.fromhex(streams[callers % len(streams)]))
            except OSError:
                pass
            callers += 1
            with open(count_file + ".tmp", "w") as f:
                f.write(str(callers))
            os.replace(count_file + ".tmp", count_file)
        held.append(c)
    held = held[-2000:]
"""

# Run in the bridge namespace: every TCP segment to or from port 9847 through the worker's
# bridge port, put back together per connection (by sequence number) until SIGTERM, then printed.
SNIFFER = r"""
import json, signal, socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(3))
s.bind((sys.argv[1], 0))
s.settimeout(0.5)
segments = {}
opened = set()
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
print("ready", flush=True)
while not stop:
    try:
        frame = s.recv(65535)
    except (socket.timeout, InterruptedError):
        continue
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
        continue
    ihl = (frame[14] & 15) * 4
    tcp = 14 + ihl
    sport, dport, seq = struct.unpack("!HHI", frame[tcp:tcp + 8])
    payload = frame[tcp + (frame[tcp + 12] >> 4) * 4:14 + struct.unpack("!H", frame[16:18])[0]]
    if 9847 not in (sport, dport):
        continue
    # Only connections opened while the capture ran: one already under way is seen mid-stream.
    if dport == 9847 and frame[tcp + 13] & 0x12 == 0x02:
        opened.add(sport)
    if not payload:
        continue
    key = (dport, "s2c") if sport == 9847 else (sport, "c2s")
    segments.setdefault(key, {})[seq] = payload
out = {}
for (port, way), parts in segments.items():
    if port in opened:
        out.setdefault(str(port), {})[way] = b"".join(parts[k] for k in sorted(parts)).hex()
print(json.dumps(out), flush=True)
"""

# Run in the hostile namespace: sixteen idle connections from each address, each made again as
# soon as the coordinator closes it, for the seconds given; then a thousand bad lines.
FLOOD = r"""
import json, resource, socket, sys, time
target, seconds, addresses = sys.argv[1], float(sys.argv[2]), sys.argv[3].split(",")
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
out = {"connected": 0, "closed_by_coordinator": 0, "bad_lines": 0}
def connect(a):
    s = socket.socket()
    s.bind((a, 0))
    s.settimeout(5)
    s.connect((target, 9847))
    s.setblocking(False)
    out["connected"] += 1
    return s
held = {}
for a in addresses:
    for i in range(16):
        try:
            held[(a, i)] = connect(a)
        except OSError:
            pass
end = time.time() + seconds
while time.time() < end:
    for slot, s in list(held.items()):
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                raise ConnectionResetError()
        except BlockingIOError:
            continue
        except OSError:
            pass
        out["closed_by_coordinator"] += 1
        s.close()
        try:
            held[slot] = connect(slot[0])
        except OSError:
            del held[slot]
    time.sleep(0.05)
for s in held.values():
    s.close()
lines = [b"GET / HTTP/1.0\r\n\r\n", b'{"body":{"v":2,"from":"x","ctr":1,"len":2,"mac":"00"},"sig":"00"}\n{}',
         b'{"v":3,"len":2}\n{}', b"\x16\x03\x01\x00\x05hello"]
for i in range(1000):
    try:
        s = socket.socket()
        s.bind((addresses[i % len(addresses)], 0))
        s.settimeout(5)
        s.connect((target, 9847))
        s.sendall(lines[i % len(lines)])
        s.close()
        out["bad_lines"] += 1
    except OSError:
        pass
print(json.dumps(out), flush=True)
"""

# Run in the hostile namespace: what a worker sent on each recorded connection, played to the
# coordinator on a new connection each; what came back.
REPLAY_TO_COORDINATOR = r"""
import json, socket, sys
target, streams = sys.argv[1], json.load(open(sys.argv[2]))
answers = []
for hexed in streams:
    c = socket.create_connection((target, 9847), timeout=10)
    c.settimeout(5)
    back = b""
    try:
        c.sendall(bytes.fromhex(hexed))
        while True:
            got = c.recv(65536)
            if not got:
                break
            back += got
    except OSError:
        pass
    c.close()
    answers.append(back.hex())
print(json.dumps(answers), flush=True)
"""

# Run in the hostile namespace: answers on the mDNS group, every 100 ms for the seconds given,
# that the name given is its own, as a host that claims every name it hears would: a service
# name ("service", another host and port) or a host name ("host", its own address).
MDNS_CLAIM = r"""
import socket, struct, sys, time
kind, name, seconds, source = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
def encoded(n):
    return b"".join(bytes([len(p.encode())]) + p.encode() for p in n.split(".") if p) + b"\0"
def record(owner, rtype, data):
    return owner + struct.pack("!HHIH", rtype, 0x8001, 120, len(data)) + data
if kind == "service":
    owner = encoded(name + "._holvex._tcp.local")
    records = [record(owner, 33, struct.pack("!HHH", 0, 0, 9899) + encoded("intruder.local")),
               record(owner, 16, b"\x0frole=coordinator")]
else:
    records = [record(encoded(name), 1, socket.inet_aton(source))]
packet = struct.pack("!HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((source, 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
sent, end = 0, time.time() + seconds
while time.time() < end:
    s.sendto(packet, ("224.0.0.251", 5353))
    sent += 1
    time.sleep(0.1)
print(sent, flush=True)
"""

HOSTILE_ADDRESSES = [f"{SUBNET}.{100 + i}" for i in range(16)]
KEY = "set-key-of-the-farm"


def moment(text):
    """A job's time stamp (RFC 3339, up to nine digits of fraction) as seconds."""
    if not text:
        return None
    from datetime import datetime
    head, _, rest = text.partition(".")
    fraction = ""
    if rest:
        digits = "".join(ch for ch in rest if ch.isdigit())
        fraction = "." + digits[:6]
        text = head + fraction + rest[len(digits):]
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def workers_of(station):
    return station.call("get_farm_status")["workers"]


def follows(station, coordinator):
    """Whether the station follows the coordinator at its own address (a host name can be
    claimed by another host; the daemon then takes another)."""
    got = (station.call("get_farm_status").get("coordinator") or {}).get("address", "")
    return got.rsplit(":", 1)[0] == coordinator.address


def attach_despite_keyless_adverts(stations, ids):
    """B enabled as a worker beside twelve keyless coordinators attaches to A within 5 s."""
    a, b = stations["a"], stations["b"]
    started = time.time()
    b.call("enable_render_farm", {"mode": "Worker"})
    got = wait_until(lambda: [w for w in workers_of(a) if w["hostname"] == f"{b.host}.local."] or None, timeout=30,
                     step=0.1)
    took = time.time() - started
    print(f"attach: {took:.2f} s beside 12 keyless adverts", flush=True)
    check("the worker is attached to the real coordinator within 5 s", got is not None and took <= 5.0,
          f"{took:.2f} s")
    if got:
        ids["b"] = got[0]["instance_id"]
    # Its registration is seen a moment before the worker records whom it follows.
    check("the worker follows the real coordinator, not a keyless one",
          wait_until(lambda: follows(b, a), timeout=10) is True, b.call("get_farm_status").get("coordinator"))


def flood_beside_a_worker(stations, hostile_ns):
    """Sixteen addresses with sixteen idle connections each, then a thousand bad lines, while the
    worker's heartbeats go on being answered."""
    a, b = stations["a"], stations["b"]
    offset = os.path.getsize(b.log_path)
    before = peak_rss_kib(a.proc.pid)
    seen = set()
    done = threading.Event()

    def watch():
        while not done.is_set():
            for w in workers_of(a):
                if w["hostname"] == f"{b.host}.local.":
                    seen.add(w["last_heartbeat"])
            time.sleep(0.3)

    watcher = threading.Thread(target=watch)
    watcher.start()
    seconds = 15
    flood = subprocess.run(["ip", "netns", "exec", hostile_ns, sys.executable, "-c", FLOOD, a.address, str(seconds),
                            ",".join(HOSTILE_ADDRESSES)], capture_output=True, text=True, timeout=240)
    done.set()
    watcher.join()
    result = json.loads(flood.stdout) if flood.returncode == 0 and flood.stdout.strip() else {}
    print(f"flood: {json.dumps(result)}, {len(seen)} heartbeats answered, peak memory grew "
          f"{peak_rss_kib(a.proc.pid) - before} KiB", flush=True)
    check("the flood ran", result.get("connected", 0) >= 256 and result.get("bad_lines") == 1000, flood.stderr[-500:])
    failed = [line for line in b.harness_log_from(offset).splitlines() if "Heartbeat to" in line and "failed" in line]
    check("every heartbeat of the worker is answered through the flood", not failed, failed[:3])
    check("the coordinator answered a heartbeat of the worker every second or so", len(seen) >= seconds - 3,
          len(seen))
    grown = peak_rss_kib(a.proc.pid) - before
    # The address sanitizer keeps freed memory in quarantine: the release build measures the bound.
    if "sanitize" not in a.harness:
        check("the coordinator's peak memory grows by less than 64 MiB", grown < 64 * 1024, f"{grown} KiB")
    check("the coordinator lives", a.proc.poll() is None, a.proc.poll())
    for s in (a, b):
        check(f"{s.name}'s log keeps its start-up lines", "Open file limit:" in s.file_log(), len(s.file_log()))
    log = a.file_log()
    named = {ip for ip in HOSTILE_ADDRESSES if f"Refused a farm connection from {ip}:" in log}
    check("each hostile address is named in the coordinator's log", len(named) == 16, len(named))
    lines = sum(1 for line in log.splitlines() if "Refused a farm connection from" in line)
    check("at most one refusal line a minute for each address", lines <= 32, lines)


def routed_backup_recorded(stations, root, ids, net):
    """A backup routed to the worker, recorded on the bridge while it runs to its end."""
    a, b = stations["a"], stations["b"]
    shared = os.path.join(root, "shared")
    src = os.path.join(shared, "src")
    os.makedirs(src)
    with open(os.path.join(src, "C001.mov"), "wb") as f:
        f.write(os.urandom(200000))
    dest = os.path.join(shared, "dest1")
    os.makedirs(dest)
    sniffer = subprocess.Popen(["ip", "netns", "exec", net.bridge, sys.executable, "-c", SNIFFER, "p1"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    check("the capture on the bridge starts", sniffer.stdout.readline().strip() == "ready", sniffer.poll())
    payload = json.dumps({"source_files": [os.path.join(src, "C001.mov")], "dest_dir": dest, "source_root": src})
    job = a.call("submit_job", {"jobType": "backup", "payloadJson": payload, "priority": 0})
    check("the job is routed to the worker", job.get("assigned_to") == ids.get("b"), job)
    done = a.event("job-completed", lambda p: p["job_id"] == job["id"], timeout=60)
    check("the worker's job ends completed on the coordinator", done is not None, done)
    ran_on_b = b.event("job-completed", lambda p: p["job_id"] == job["id"], timeout=5)
    check("the worker ran it under the coordinator's id", ran_on_b is not None, ran_on_b)
    # Two heartbeats later, to have the acknowledgement on the wire too.
    for _ in range(2):
        stamp = max((w["last_heartbeat"] for w in workers_of(a)), default="")
        wait_until(lambda: any(w["last_heartbeat"] > stamp for w in workers_of(a)), timeout=30)
    sniffer.send_signal(signal.SIGTERM)
    out, _ = sniffer.communicate(timeout=30)
    captured = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
    streams = [c for c in captured.values() if c.get("s2c") and c.get("c2s")]
    check("heartbeats are captured on the bridge", len(streams) >= 3, len(streams))
    clear = [n for n in ("C001.mov", "dest1", job["id"], "source_root", "payload_json")
             if any(n.encode().hex() in c["s2c"] or n.encode().hex() in c["c2s"] for c in streams)]
    check("no job payload crosses the bridge in clear text", not clear, clear)
    check("each connection opens with a TLS handshake", all(c["c2s"].startswith("16") for c in streams),
          [c["c2s"][:10] for c in streams])
    sample = streams[0] if streams else {}
    print(f"one heartbeat on the bridge: request {len(sample.get('c2s', '')) // 2} bytes "
          f"({sample.get('c2s', '')[:64]}...), reply {len(sample.get('s2c', '')) // 2} bytes", flush=True)
    return job, streams


def replayed_after_restart(stations, root, net, job, streams, env):
    """The worker restarts; the keyless host plays the recorded traffic back to it as a
    coordinator advertised first, and to the coordinator as a worker."""
    a, c = stations["a"], stations["c"]
    old_b = stations["b"]
    ns = old_b.ns
    old_b.stop()
    replay_file = os.path.join(root, "replay.json")
    with open(replay_file + ".tmp", "w") as f:
        json.dump([s["s2c"] for s in streams], f)
    os.replace(replay_file + ".tmp", replay_file)
    b = Station("b", ns, root, old_b.harness, env, fresh=False)
    b.address = old_b.address
    b.harness = old_b.harness
    stations["b"] = b
    b.call("set_farm_config", {"config": config(psk=KEY, heartbeat_timeout_secs=120)})
    b.call("enable_render_farm", {"mode": "Worker"})
    followed = wait_until(lambda: follows(b, a), timeout=60)
    check("the restarted worker follows the real coordinator", followed is True, b.call("get_farm_status"))
    # Looking for its coordinator again, with every advert known: all are tried side by side,
    # the player of the recording among them.
    b.call("disable_render_farm")
    b.call("enable_render_farm", {"mode": "Worker"})
    callers = wait_until(lambda: (lambda t: int(t) if t else None)(
        open(os.path.join(root, "replay.count")).read() if os.path.exists(os.path.join(root, "replay.count")) else ""),
        timeout=30)
    check("the restarted worker was played the recording", callers is not None and callers >= 1, callers)
    followed = wait_until(lambda: follows(b, a), timeout=60)
    check("the restarted worker follows the real coordinator again", followed is True, b.call("get_farm_status"))
    following = [line for line in b.harness_log_from(0).splitlines() if "Following coordinator" in line]
    check("the worker never follows the keyless host", following and all(a.host in line for line in following),
          following)
    # Played to the coordinator as a worker: refused at the handshake, nothing answered.
    streams_file = os.path.join(root, "to-coordinator.json")
    with open(streams_file, "w") as f:
        json.dump([s["c2s"] for s in streams], f)
    before = workers_of(a)
    out = c.nsenter(sys.executable, "-c", REPLAY_TO_COORDINATOR, a.address, streams_file, timeout=120)
    answers = json.loads(out.stdout) if out.returncode == 0 and out.stdout.strip() else None
    check("the coordinator was played what the worker sent", answers is not None, out.stderr[-300:])
    # What comes back is the coordinator's handshake and its alert, never a reply: no bigger
    # than a handshake's flight.
    check("the coordinator answers a replay with no reply", answers is not None and all(len(x) // 2 < 600 for x in answers),
          [len(x) // 2 for x in answers or []])
    log = a.file_log()
    # Past sixteen hostile addresses in the window, the address is named as one of many.
    check("the coordinator refuses the replay at the handshake",
          re.search(rf"Refused a farm connection from {re.escape(c.address)}( \(one of many addresses\))?: "
                    "the handshake failed", log) is not None, None)
    after = workers_of(a)
    check("no worker is registered from the replaying host", all(w["ip_address"] != c.address for w in after),
          after)
    # The job ran once in all: one end on the coordinator, one run on the worker before its
    # restart, none after.
    check("the job ended once on the coordinator", a.count("job-completed", lambda p: p["job_id"] == job["id"]) == 1,
          a.count("job-completed", lambda p: p["job_id"] == job["id"]))
    check("the restarted worker never ran it again",
          b.count("job-completed", lambda p: p["job_id"] == job["id"]) == 0 and
          b.call("get_job", {"jobId": job["id"]})["status"] == "completed", b.call("get_job", {"jobId": job["id"]}))
    check("the coordinator still has it completed", a.call("get_job", {"jobId": job["id"]})["status"] == "completed",
          a.call("get_job", {"jobId": job["id"]}))
    del before


def cut_off_mid_backup(stations, root, ids):
    """A at a 3 s lease, B at 120 s of its own: B cut off mid-backup stops its copy before A's
    starts, and A's ends complete."""
    a, b = stations["a"], stations["b"]
    ids["b"] = wait_until(lambda: next((w["instance_id"] for w in workers_of(a)
                                         if w["hostname"] == f"{b.host}.local." and w["instance_id"] != ids.get("b")),
                                        None), timeout=30) or ids.get("b")
    # Only the restarted worker is registered once the old session's entry has timed out.
    wait_until(lambda: len(workers_of(a)) == 1 or None, timeout=30)
    big = os.path.join(root, "shared", "big")
    os.makedirs(big)
    files = {}
    for i in range(20000):
        data = os.urandom(2048)
        name = f"F{i:05d}.mov"
        with open(os.path.join(big, name), "wb") as f:
            f.write(data)
        files[name] = hashlib.sha256(data).hexdigest()
    dest = os.path.join(root, "shared", "dest-cut")
    os.makedirs(dest)
    payload = json.dumps({"source_root": big, "dest_dir": dest})
    job = a.call("submit_job", {"jobType": "backup", "payloadJson": payload, "priority": 0})
    check("the big backup is routed to the worker", job.get("assigned_to") == ids.get("b"), job)
    running = b.event("offload-progress", lambda p: p["job_id"] == job["id"] and p["files_done"] >= 100, timeout=60)
    check("the worker is mid-backup", running is not None, running)
    run("ip", "-n", b.ns, "link", "set", "eth0", "down")
    cut = time.time()
    stopped = b.event("job-cancelled", lambda p: p["job_id"] == job["id"], timeout=60)
    check("the cut-off worker's copy ends cancelled", stopped is not None, stopped)
    done = a.event("job-completed", lambda p: p["job_id"] == job["id"], timeout=180)
    check("the coordinator's copy ends completed", done is not None, done)
    on_b = b.call("get_job", {"jobId": job["id"]})
    on_a = a.call("get_job", {"jobId": job["id"]})
    print(f"cut at {time.strftime('%H:%M:%S', time.gmtime(cut))}: worker's copy {on_b.get('started_at')} to "
          f"{on_b.get('completed_at')} ({on_b.get('status')}), coordinator's {on_a.get('started_at')} to "
          f"{on_a.get('completed_at')} ({on_a.get('status')})", flush=True)
    ended, started = moment(on_b.get("completed_at")), moment(on_a.get("started_at"))
    check("never two writers: the worker's copy ended before the coordinator's started",
          on_b.get("status") == "cancelled" and ended and started and ended < started,
          (on_b.get("completed_at"), on_a.get("started_at")))
    wlog = b.harness_log_from(0)
    check("the worker stopped at the coordinator's lease, not its own timeout",
          "within its lease of 3 s: this worker stops its farm jobs" in wlog, None)
    got = {}
    for name in os.listdir(dest):
        path = os.path.join(dest, name)
        if os.path.isfile(path) and name.endswith(".mov"):
            with open(path, "rb") as f:
                got[name] = hashlib.sha256(f.read()).hexdigest()
    parts = [n for _, _, names in os.walk(dest) for n in names if n.endswith(".holvex-part")]
    check("the destination holds every file whole", got == files,
          f"{len(got)} files, {sum(1 for n in got if got[n] != files.get(n))} differ")
    check("no part file is left in the destination", not parts, parts[:5])
    run("ip", "-n", b.ns, "link", "set", "eth0", "up")
    back = wait_until(lambda: any(w["hostname"] == f"{b.host}.local." for w in workers_of(a)) or None, timeout=90)
    check("the worker is back once its network is", back is True, workers_of(a))


def name_claimed_by_a_keyless_host(stations, hostile_ns):
    """The hostile host claims the coordinator's service name on the mDNS group: the coordinator
    is advertised again under another name and stays found."""
    a, c = stations["a"], stations["c"]
    records = wait_until(lambda: [r for r in browse(c) if a.host in r[6]] or None, timeout=30)
    check("the station is advertised before the claim", records is not None, browse(c))
    if not records:
        return
    name = records[0][3]
    claim = subprocess.run(["ip", "netns", "exec", hostile_ns, sys.executable, "-c", MDNS_CLAIM, "service", name, "6",
                            HOSTILE_ADDRESSES[0]], capture_output=True, text=True, timeout=60)
    check("the claim of its name was sent", claim.returncode == 0 and int(claim.stdout.strip() or 0) > 20,
          claim.stderr[-300:])
    again = wait_until(lambda: [r for r in browse(c) if a.host in r[6] and r[3] != name] or None, timeout=30)
    check("the station is advertised again under another name", again is not None,
          [(r[3], r[6]) for r in browse(c)])
    check("the coordinator says its name was claimed",
          f"Another host on the network claims the mDNS name {name}: advertising as " in a.file_log(), None)


def host_claimed_by_a_keyless_host(stations, ids, hostile_ns):
    """The hostile host claims the coordinator's host name on the mDNS group: the daemon takes
    another, and the coordinator's service points at it, so peers still reach the coordinator
    and not the claimer."""
    a, c = stations["a"], stations["c"]
    mine = lambda: [r for r in browse(c) if txt_of(r).get("instance_id") == ids.get("a")]
    records = wait_until(lambda: mine() or None, timeout=30)
    check("the station's address is advertised before the claim", records is not None, browse(c))
    if not records:
        return
    address = records[0][7]
    claimed = f"{a.host}.local"
    claim = subprocess.run(["ip", "netns", "exec", hostile_ns, sys.executable, "-c", MDNS_CLAIM, "host", claimed, "6",
                            HOSTILE_ADDRESSES[1]], capture_output=True, text=True, timeout=60)
    check("the claim of its host name was sent", claim.returncode == 0 and int(claim.stdout.strip() or 0) > 20,
          claim.stderr[-300:])
    moved = wait_until(lambda: [r for r in mine() if r[6] != claimed and r[7] == address] or None, timeout=30)
    check("the station is advertised on another host name at its own address", moved is not None,
          [(r[3], r[6], r[7]) for r in mine()])
    check("the coordinator says its host name was claimed",
          f"Another host on the network claims the mDNS host name {claimed}: advertising on " in a.file_log(), None)


def scenario(stations, root, ids, net, hostile_ns, env_of):
    a, b, c = stations["a"], stations["b"], stations["c"]
    a.call("set_farm_config", {"config": config(psk=KEY, heartbeat_timeout_secs=3)})
    b.call("set_farm_config", {"config": config(psk=KEY, heartbeat_timeout_secs=120)})
    # Station C holds no key: it is the keyless host of the farm's network.
    c.call("set_farm_config", {"config": config()})
    ports = [9850 + i for i in range(12)]
    intruder = [c.spawn(sys.executable, "-c", INTRUDER, os.path.join(root, "replay.json"),
                        os.path.join(root, "replay.count"), ",".join(map(str, ports)))]
    for i, port in enumerate(ports):
        intruder.append(c.spawn("avahi-publish", "-s", f"holvex-farm-{i:08x}", "_holvex._tcp", str(port),
                                f"instance_id={i:08x}", "cluster_name=holvex-farm", f"port={port}",
                                "role=coordinator", "farm_protocol=3", "active_ingests="))
    stations["intruder"] = intruder
    a.call("enable_render_farm", {"mode": "Coordinator"})
    c.call("enable_render_farm", {"mode": "Worker"})
    for s in (a, c):
        peer = c if s is a else a
        got = s.event("lan-instance-discovered", lambda p, h=peer.host: p["hostname"] == f"{h}.local." and p["port"] == 9847,
                      timeout=60)
        check(f"{s.name} discovers {peer.name}", got is not None, got)
        if got:
            ids[peer.name] = got["instance_id"]
    got = a.event("lan-instance-discovered", lambda p: p["hostname"] == f"{c.host}.local." and p["port"] == 9847)
    check("the worker's role is announced", got is not None and got["role"] == "worker", got)
    records = wait_until(lambda: [r for r in browse(a) if c.host in r[6]] or None, timeout=30)
    keys = set(txt_of(records[0]).keys()) if records else set()
    check("the six TXT keys are advertised",
          keys == {"instance_id", "cluster_name", "port", "role", "farm_protocol", "active_ingests"}, keys)
    check("the farm protocol advertised is 3", records and txt_of(records[0]).get("farm_protocol") == "3",
          records and txt_of(records[0]))
    c.call("enable_render_farm", {"mode": "Standalone"})
    got = a.event("lan-instance-discovered", lambda p: p["hostname"] == f"{c.host}.local." and p["role"] == "standalone")
    check("a role change is seen by a peer", got is not None, got)
    adverts = wait_until(lambda: (lambda r: r if len(r) >= 12 else None)(
        [r for r in browse(b) if r[3].startswith("holvex-farm-0000000")]), timeout=60)
    check("the twelve keyless coordinators are advertised", adverts is not None, len(adverts or []))

    attach_despite_keyless_adverts(stations, ids)
    got = b.event("lan-instance-discovered", lambda p: p["hostname"] == f"{a.host}.local.", timeout=30)
    check("b discovers a", got is not None, got)
    flood_beside_a_worker(stations, hostile_ns)
    name_claimed_by_a_keyless_host(stations, hostile_ns)
    host_claimed_by_a_keyless_host(stations, ids, hostile_ns)
    job, streams = routed_backup_recorded(stations, root, ids, net)
    replayed_after_restart(stations, root, net, job, streams, env_of("b"))
    cut_off_mid_backup(stations, root, ids)
    for p in stations.pop("intruder"):
        p.kill()
        p.wait(timeout=10)

    # A worker killed hard: announced lost, its job taken back and completed here.
    b = stations["b"]
    src = os.path.join(root, "shared", "src")
    b.stop(hard=True)
    dest2 = os.path.join(root, "shared", "dest2")
    os.makedirs(dest2)
    payload2 = json.dumps({"source_files": [os.path.join(src, "C001.mov")], "dest_dir": dest2, "source_root": src})
    job2 = a.call("submit_job", {"jobType": "backup", "payloadJson": payload2, "priority": 0})
    check("the second job goes to the worker still registered", job2.get("assigned_to") == ids.get("b"), job2)
    lost = a.event("lan-instance-lost", lambda p: ids.get("b", "?")[:8] in p["fullname"], timeout=60)
    check("the killed worker is announced lost", lost is not None, lost)
    done2 = a.event("job-completed", lambda p: p["job_id"] == job2["id"], timeout=90)
    check("the dead worker's job is completed by the coordinator", done2 is not None, done2)

    # The same card seen by two stations: the second is refused.
    a.call("start_drive_watcher")
    card = a.event("card-identified", timeout=60)
    check("the card is identified on the first station", card is not None, card)
    prefix = card["fingerprint"][:16] if card else "?"
    adv = wait_until(lambda: any(txt_of(r).get("active_ingests_1") == prefix for r in browse(c) if a.host in r[6]),
                     timeout=30)
    check("the lock is advertised", adv is not None, prefix)
    claim = wait_until(lambda: c.call("check_ingest_lock", {"fingerprint": card["fingerprint"]}) if card else None,
                       timeout=30)
    check("the second station sees the peer's claim", claim is not None and claim["instance_id"] == ids.get("a"), claim)
    c.call("start_drive_watcher")
    warn = c.event("ingest-duplicate-warning", timeout=60)
    check("the second station warns of a duplicate", warn is not None and a.host in warn.get("locked_by", ""), warn)
    seen = c.event("card-identified", timeout=10)
    status_text = json.dumps(seen.get("status")) if seen else ""
    check("its card is locked by another instance", "Ingest locked by another instance: " in status_text, status_text)

    # Forty more locks on the first station: each is advertised, seen and refused by the other.
    many = [f"{i:016x}" + "0" * 48 for i in range(0xbeef00, 0xbeef00 + 40)]
    for fp in many:
        a.call("acquire_ingest_lock", {"fingerprint": fp, "cardName": "MANY"})

    def advertised_by_a():
        for r in browse(c):
            if a.host in r[6]:
                items = txt_of(r)
                got = set()
                for k, v in items.items():
                    if k.startswith("active_ingests"):
                        got.update(x for x in v.split(",") if x)
                return got
        return set()
    want = {fp[:16] for fp in many}
    seen_all = wait_until(lambda: want <= advertised_by_a() or None, timeout=60)
    check("the other station sees all 40 locks", seen_all is True, len(want & advertised_by_a()))
    # The other station's own browser gets the record as a new resolution.
    claims = wait_until(lambda: all((c.call("check_ingest_lock", {"fingerprint": fp}) or {}).get("instance_id")
                                    == ids.get("a") for fp in (many[0], many[-1])) or None, timeout=60)
    check("the other station's browser has the 40 claims", claims is True, None)
    taken = [fp for fp in many if c.call("acquire_ingest_lock", {"fingerprint": fp, "cardName": "MANY"}) is not False]
    check("the other station is refused each of those cards", taken == [], taken)
    # A discovery restart (a role change) keeps the station with its locks on the network.
    a.call("enable_render_farm", {"mode": "Worker"})
    back = wait_until(lambda: want <= advertised_by_a() or None, timeout=60)
    check("after a discovery restart the station is advertised with its locks", back is True,
          len(want & advertised_by_a()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return SKIP
    for tool in ("ip", "unshare", "nsenter", "prlimit", "dbus-daemon", "avahi-daemon", "avahi-browse",
                 "avahi-publish", "avahi-resolve-host-name"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed (scripts/install-deps installs it)")
            return SKIP
    root = tempfile.mkdtemp(prefix="holvex-lan-")
    net = Network()
    stations = {}
    try:
        # The fixture card, listed by the volumes file every station reads.
        card = os.path.join(root, "A001")
        os.makedirs(os.path.join(card, "CLIPS"))
        with open(os.path.join(card, "CLIPS", "A001C001.mov"), "wb") as f:
            f.write(os.urandom(100000))
        # The card on stations A and C; the worker B lists the folder the routed jobs use.
        os.makedirs(os.path.join(root, "shared"))
        listed = {"a": [{"mount_point": card, "label": "A001", "serial": "5A5A0001", "fs_type": "exfat",
                         "total_bytes": 68719476736, "free_bytes": 1073741824}],
                  "b": [{"mount_point": os.path.join(root, "shared"), "label": "SHARED", "serial": "5A5A0002",
                         "fs_type": "ext4", "removable": False, "total_bytes": 68719476736,
                         "free_bytes": 1073741824}]}
        listed["c"] = listed["a"]
        addresses = net.up(["a", "b", "c", "x"])
        hostile_ns = addresses["x"][0]
        for ip in HOSTILE_ADDRESSES:
            run("ip", "-n", hostile_ns, "addr", "add", f"{ip}/24", "dev", "eth0")
        run("ip", "-n", hostile_ns, "route", "add", "224.0.0.0/4", "dev", "eth0")

        def env_of(name):
            volumes = os.path.join(root, f"volumes-{name}.json")
            with open(volumes, "w") as f:
                json.dump(listed[name], f)
            return {"HOLVEX_VOLUMES_FILE": volumes}
        harness = os.path.abspath(args.harness)
        for name in ("a", "b", "c"):
            ns, addr = addresses[name]
            # The coordinator runs with 1024 descriptors at most, a limit it cannot raise.
            stations[name] = Station(name, ns, root, harness, env_of(name),
                                     wrapper="prlimit --nofile=1024:1024 " if name == "a" else "")
            stations[name].address = addr
            stations[name].harness = harness
        scenario(stations, root, {}, net, hostile_ns, env_of)
    except Exception as e:  # a broken step is a failure with its reason, not a hang
        failures.append(str(e))
        print("FAIL: " + str(e))
    finally:
        for p in stations.pop("intruder", []):
            p.kill()
            p.wait(timeout=10)
        for s in stations.values():
            try:
                s.stop()
            except Exception as e:
                print("cleanup: " + str(e))
        net.down()
        if failures:
            print(f"logs kept in {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
