#!/usr/bin/env python3
"""Three stations on a network of the test's own: a bridge namespace and three station
namespaces joined by veth pairs on 10.203.0.0/24 (that subnet exists only there). Each station
runs in `unshare --mount --uts` with tmpfs on /run/dbus and /run/avahi-daemon, its own host
name, a system D-Bus and avahi-daemon on its veth, and then the headless harness.

Shows: the stations find one another over DNS-SD ("lan-instance-discovered" with host
"<name>.local.", role and port 9847) and advertise the six TXT keys (the farm protocol among them); a role change reaches
the peers; a coordinator routes a "backup" job to a worker, which runs it and reports its end
over the signed farm link ("completed" on the coordinator), routed there because the worker
reaches its folders; a SIGKILLed worker is announced
lost and its job is taken back and completed by the coordinator; a fixture card ingested on
one station is refused on another ("Ingest locked by another instance: ",
"ingest-duplicate-warning"). A keyless host on station C advertises a coordinator, replays a
heartbeat and a reply seen on the wire, holds 1100 idle connections to the coordinator (which
runs with at most 1024 descriptors) and sends 4 MiB without a line feed over 200 more: the
worker stays registered and answered, its job runs once, and the coordinator's peak memory
grows by less than 64 MiB.

Every daemon is stopped by its pid and every namespace deleted, also on a failure. Exit 0
when every check passes, 1 on a failure, 77 when not root or a tool is missing.
"""
import argparse
import json
import os
import queue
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

    def add(self, name):
        ns = PREFIX + name
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        return ns

    def up(self, stations):
        br = self.add("br")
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
    """One station: its daemons and the harness, inside its namespace."""

    def __init__(self, name, ns, root, harness, env_extra, command=None, wrapper=""):
        self.name = name
        self.host = f"station-{name}"
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, "data"))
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
        self.log = open(os.path.join(self.dir, "harness.log"), "wb")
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
                        found.append(e.get("payload"))
                        return True
                return False

            self.cv.wait_for(look, timeout=timeout)
            return found[0] if found else None

    def nsenter(self, *args, timeout=30):
        """Runs a tool in the station's namespaces (its D-Bus and avahi-daemon)."""
        return subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "-u", "-n", *args], capture_output=True,
                              text=True, timeout=timeout)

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
        for pid in self.daemon_pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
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


# A keyless coordinator: it answers with a line it cannot sign, or with the reply in the file
# named by its argument once the test has captured one.
INTRUDER = """
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 9850))
s.listen(16)
while True:
    c, _ = s.accept()
    c.settimeout(5)
    try:
        c.recv(65536)
        if os.path.exists(sys.argv[1]):
            with open(sys.argv[1]) as f:
                c.sendall(bytes.fromhex(f.read()))
        else:
            c.sendall(b'{"body":{"v":2,"from":"x","ctr":1,"len":2,"mac":"00"},"sig":"00"}\\n{}')
    except OSError:
        pass
    c.close()
"""


# Run in the worker's namespace: the first heartbeat and its reply seen on the wire, as sent.
SNIFFER = r"""
import json, socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(3))
s.bind(("eth0", 0))
s.settimeout(1)
streams = {}
def complete(data):
    nl = data.find(b"\n")
    if nl < 0:
        return False
    try:
        length = json.loads(data[:nl])["body"]["len"]
    except (ValueError, KeyError, TypeError):
        return False
    return len(data) >= nl + 1 + length
deadline = time.time() + 60
while time.time() < deadline:
    try:
        frame, addr = s.recvfrom(65535)
    except socket.timeout:
        continue
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
        continue
    ihl = (frame[14] & 15) * 4
    tcp = 14 + ihl
    sport, dport = struct.unpack("!HH", frame[tcp:tcp + 4])
    payload = frame[tcp + (frame[tcp + 12] >> 4) * 4:14 + struct.unpack("!H", frame[16:18])[0]]
    if not payload or 9847 not in (sport, dport):
        continue
    key = (dport, "reply") if sport == 9847 else (sport, "request")
    streams[key] = streams.get(key, b"") + payload
    port = key[0]
    req, rep = streams.get((port, "request"), b""), streams.get((port, "reply"), b"")
    if complete(req) and complete(rep):
        print(json.dumps({"request": req.hex(), "reply": rep.hex()}), flush=True)
        sys.exit(0)
sys.exit(1)
"""

# Run in the intruder's namespace: a captured heartbeat sent again, 1100 idle connections held
# at once, then 200 connections that each send 4 MiB without a line feed.
FLOOD = r"""
import concurrent.futures, json, resource, socket, sys, time
target, request = sys.argv[1], bytes.fromhex(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
out = {}
c = socket.create_connection((target, 9847), timeout=10)
c.sendall(request)
c.settimeout(10)
try:
    out["replay_answer"] = c.recv(65536).decode(errors="replace")
except OSError as e:
    out["replay_answer"] = "error: " + str(e)
c.close()
held = []
for i in range(1100):
    try:
        held.append(socket.create_connection((target, 9847), timeout=10))
    except OSError:
        pass
out["idle_connected"] = len(held)
time.sleep(3)
for h in held:
    h.close()
chunk = b"x" * (4 * 1024 * 1024)
def push(_):
    try:
        k = socket.create_connection((target, 9847), timeout=10)
        k.settimeout(15)
        k.sendall(chunk)
        k.close()
        return "sent"
    except OSError as e:
        return type(e).__name__
with concurrent.futures.ThreadPoolExecutor(50) as pool:
    results = list(pool.map(push, range(200)))
out["big"] = {r: results.count(r) for r in set(results)}
print(json.dumps(out), flush=True)
"""


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def hostile_peers(stations, root, ids):
    """The keyless host of station C replays what it saw of the worker's traffic and floods the
    coordinator; the worker stays registered and is answered through it all."""
    a, b, c = stations["a"], stations["b"], stations["c"]
    sniff = b.nsenter(sys.executable, "-c", SNIFFER, timeout=90)
    captured = json.loads(sniff.stdout) if sniff.returncode == 0 and sniff.stdout.strip() else None
    check("a heartbeat and its reply are captured on the wire", captured is not None, sniff.stderr[-500:])
    if not captured:
        return
    before = peak_rss_kib(a.proc.pid)
    flood = c.nsenter(sys.executable, "-c", FLOOD, a.address, captured["request"], timeout=300)
    result = json.loads(flood.stdout) if flood.returncode == 0 and flood.stdout.strip() else {}
    check("the flood ran", bool(result), flood.stderr[-500:])
    check("the replayed heartbeat gets no answer", result.get("replay_answer") == "", result.get("replay_answer"))
    grown = peak_rss_kib(a.proc.pid) - before
    print(f"flood: {json.dumps({k: v for k, v in result.items() if k != 'replay_answer'})}, peak memory grew {grown} KiB",
          flush=True)
    check("every idle connection was made", result.get("idle_connected") == 1100, result.get("idle_connected"))
    check("the coordinator's peak memory grows by less than 64 MiB", grown < 64 * 1024, f"{grown} KiB")
    check("the coordinator lives", a.proc.poll() is None, a.proc.poll())
    # A valid heartbeat is answered after it all, and the worker is registered from its own address.
    seen = a.call("get_farm_status")["workers"]
    stamp = seen[0]["last_heartbeat"] if seen else ""
    fresh = wait_until(lambda: (lambda w: w if w and w[0]["last_heartbeat"] > stamp else None)(
        a.call("get_farm_status")["workers"]), timeout=30)
    check("the worker's next heartbeat is answered", fresh is not None and fresh[0]["instance_id"] == ids.get("b"),
          fresh)
    check("the worker is registered from its own address, not the replayer's",
          fresh is not None and fresh[0]["ip_address"] == b.address, fresh)
    with open(os.path.join(a.dir, "harness.log"), "rb") as f:
        log = f.read().decode(errors="replace")
    check("the coordinator names the replay", "was seen before (a replay)" in log, None)
    # The captured reply, answered to the worker by the keyless coordinator it tries first when
    # it looks for one again, is refused.
    with open(os.path.join(root, "intruder-reply.tmp"), "w") as f:
        f.write(captured["reply"])
    os.rename(os.path.join(root, "intruder-reply.tmp"), os.path.join(root, "intruder-reply.hex"))
    b.call("disable_render_farm")
    b.call("enable_render_farm", {"mode": "Worker"})
    followed = wait_until(lambda: (b.call("get_farm_status").get("coordinator") or {}).get("host") == a.host or None,
                          timeout=60)
    check("the worker follows the real coordinator again", followed is True, b.call("get_farm_status"))
    with open(os.path.join(b.dir, "harness.log"), "rb") as f:
        wlog = f.read().decode(errors="replace")
    check("the worker refuses the replayed reply", "the reply answers another request" in wlog, None)


def scenario(stations, root, ids):
    a, b, c = stations["a"], stations["b"], stations["c"]
    for s in (a, b, c):
        s.call("set_farm_config", {"config": config(psk="set-key-of-the-farm")})
    # A keyless host advertises a coordinator whose name sorts first, and answers with a line
    # it cannot sign.
    intruder = [
        subprocess.Popen(["nsenter", "-t", str(c.proc.pid), "-m", "-u", "-n", sys.executable, "-c", INTRUDER,
                          os.path.join(root, "intruder-reply.hex")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        subprocess.Popen(["nsenter", "-t", str(c.proc.pid), "-m", "-u", "-n", "avahi-publish", "-s",
                          "holvex-farm-00000000", "_holvex._tcp", "9850", "instance_id=00000000",
                          "cluster_name=holvex-farm", "port=9850", "role=coordinator", "farm_protocol=2",
                          "active_ingests="],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
    ]
    stations["intruder"] = intruder
    a.call("enable_render_farm", {"mode": "Coordinator"})
    b.call("enable_render_farm", {"mode": "Worker"})
    c.call("enable_render_farm", {"mode": "Worker"})
    # Mutual discovery.
    for s in (a, b, c):
        for peer in (a, b, c):
            if peer is s:
                continue
            # The station itself, not the keyless advertisement beside it on station C.
            got = s.event("lan-instance-discovered", lambda p, h=peer.host: p["hostname"] == f"{h}.local." and p["port"] == 9847,
                          timeout=60)
            check(f"{s.name} discovers {peer.name}", got is not None and got["port"] == 9847, got)
            if got:
                ids[peer.name] = got["instance_id"]
    got = a.event("lan-instance-discovered", lambda p: p["hostname"] == f"{b.host}.local.")
    check("the worker's role is announced", got is not None and got["role"] == "worker", got)
    records = wait_until(lambda: [r for r in browse(a) if b.host in r[6]] or None, timeout=30)
    keys = set(txt_of(records[0]).keys()) if records else set()
    check("the six TXT keys are advertised",
          keys == {"instance_id", "cluster_name", "port", "role", "farm_protocol", "active_ingests"}, keys)
    check("the farm protocol is advertised", records and txt_of(records[0]).get("farm_protocol") == "2",
          records and txt_of(records[0]))

    # A role change reaches the peers.
    c.call("enable_render_farm", {"mode": "Standalone"})
    got = a.event("lan-instance-discovered", lambda p: p["hostname"] == f"{c.host}.local." and p["role"] == "standalone")
    check("a role change is seen by a peer", got is not None, got)

    # The worker registers with the coordinator over the signed link.
    status = wait_until(lambda: (lambda st: st if st["total_workers"] == 1 else None)(a.call("get_farm_status")),
                        timeout=30)
    check("the worker is in the coordinator's registry",
          status is not None and status["workers"][0]["instance_id"] == ids.get("b"), status)
    followed = b.call("get_farm_status").get("coordinator") or {}
    check("the worker follows the real coordinator, not the keyless one", followed.get("host") == a.host, followed)
    hostile_peers(stations, root, ids)
    for p in stations.pop("intruder"):
        p.kill()
        p.wait(timeout=10)

    # A routed backup runs on the worker and ends "completed" on the coordinator: its folders
    # are on the volume only the worker lists (a share both reach, standing in for a NAS).
    shared = os.path.join(root, "shared")
    src = os.path.join(shared, "src")
    os.makedirs(src)
    with open(os.path.join(src, "C001.mov"), "wb") as f:
        f.write(os.urandom(200000))
    dest = os.path.join(shared, "dest1")
    os.makedirs(dest)
    payload = json.dumps({"source_files": [os.path.join(src, "C001.mov")], "dest_dir": dest, "source_root": src})
    job = a.call("submit_job", {"jobType": "backup", "payloadJson": payload, "priority": 0})
    check("the job is routed to the worker", job.get("assigned_to") == ids.get("b"), job)
    done = a.event("job-completed", lambda p: p["job_id"] == job["id"], timeout=60)
    check("the worker's job ends completed on the coordinator", done is not None, done)
    ran_on_b = b.event("job-completed", lambda p: p["job_id"] == job["id"], timeout=5)
    check("the worker ran it under the coordinator's id", ran_on_b is not None, ran_on_b)
    # Once: two heartbeats later neither station has run or recorded it again.
    for _ in range(2):
        stamp = (a.call("get_farm_status")["workers"] or [{}])[0].get("last_heartbeat", "")
        wait_until(lambda: any(w["last_heartbeat"] > stamp for w in a.call("get_farm_status")["workers"]), timeout=30)
    for s in (a, b):
        with s.cv:
            runs = sum(1 for e in s.events if e["event"] == "job-completed" and e["payload"]["job_id"] == job["id"])
        check(f"the job ended once on {s.name}", runs == 1, runs)

    # A worker killed hard: announced lost, its job taken back and completed here.
    b.stop(hard=True)
    for pid in b.daemon_pids():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    dest2 = os.path.join(shared, "dest2")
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
                 "avahi-resolve-host-name"):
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
        addresses = net.up(["a", "b", "c"])
        for name, (ns, _addr) in addresses.items():
            volumes = os.path.join(root, f"volumes-{name}.json")
            with open(volumes, "w") as f:
                json.dump(listed[name], f)
            # The coordinator runs with 1024 descriptors at most, a limit it cannot raise.
            stations[name] = Station(name, ns, root, os.path.abspath(args.harness), {"HOLVEX_VOLUMES_FILE": volumes},
                                     wrapper="prlimit --nofile=1024:1024 " if name == "a" else "")
            stations[name].address = _addr
        scenario(stations, root, {})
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
