#!/usr/bin/env python3
"""Drives the Render farm screen of the real window inside a station namespace of the test's
own (as tests/render_farm/lan_stations.py makes them), with a worker station beside it.

Station B runs the headless harness as a Worker with the cluster key; in station A the
window is opened under the enterprise interface mode, the key is typed into the password
field, Coordinator is enabled, station B is listed among the LAN stations and as a worker,
and the top bar reads "Farm: 1/1 workers". Station C coordinates a cluster of its own: station A,
made a worker of a cluster with no coordinator, counts no workers in its badge and says it is
looking for one, and of C's cluster shows that it follows C; with its key cleared from the form
it follows none, and disabled, its badge is not displayed. Screenshots go to the artifacts folder.
Exit 0 when every check passes, 1 on a failure, 77 when not root, a tool is missing or no X
server can be started.
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "render_farm"))
import e2e_road as road  # noqa: E402
import e2e_window as w  # noqa: E402
import lan_stations as lan  # noqa: E402

KEY = "set-key-7-of-the-farm"
# Station C coordinates a cluster of its own, which station A joins as a worker at the end.
C_CLUSTER = "farm-of-station-c"
C_ADDRESS = os.environ.get("HOLVEX_E2E_FARM_C_ADDRESS", "")


def text_of_id(d, element_id):
    return d.run(f'const e = document.getElementById("{element_id}"); return e ? e.textContent : "absent";')


def check_shows(d, name, element_id, want, timeout=30):
    """Waits until the element reads `want`; the check names what it read otherwise."""
    got = w.wait_until(lambda: text_of_id(d, element_id) == want or None, timeout=timeout)
    w.check(name, got is True, text_of_id(d, element_id))


def farm_case(d, artifacts):
    d.find("#app[data-ready=true]")
    d.run('localStorage.setItem("holvex.uiMode", "enterprise"); location.hash = "#/farm"; location.reload();')
    d.find("a.tab[data-route=farm]")
    road.go(d, "farm", "#farm-settings #farm-psk")
    shown = d.run('const b = document.getElementById("farm-badge"); return b ? getComputedStyle(b).display : "absent";')
    w.check("the farm badge is not displayed while the farm is disabled", shown in ("none", "absent"), shown)
    kind = d.run('return document.getElementById("farm-psk").type;')
    w.check("the cluster key is a password field", kind == "password", kind)
    road.type_into(d, "#farm-psk", KEY)
    road.type_into(d, "#farm-interval", "1")
    d.click("#farm-save")
    d.find("#farm-saved")
    d.choose("#farm-mode", "Coordinator")
    d.click("#farm-enable")
    got = w.wait_until(lambda: "Coordinator" in d.text_of("#farm-current") or None, timeout=20)
    w.check("the farm runs as coordinator", got is True, d.text_of("#farm-current"))
    host = w.wait_until(lambda: (lambda t: t if "station-b.local." in t else None)(
        d.run('const t = document.getElementById("farm-stations-table"); return t ? t.textContent : "";')), timeout=60)
    w.check("station B is listed among the LAN stations", host is not None, host)
    worker = w.wait_until(lambda: (lambda t: t if "station-b" in t else None)(
        d.run('const t = document.getElementById("farm-workers-table"); return t ? t.textContent : "";')), timeout=60)
    w.check("station B is listed as a worker", worker is not None, worker)
    badge = w.wait_until(lambda: (lambda t: t if t == "Farm: 1/1 workers" else None)(d.text_of("#farm-badge")),
                         timeout=30)
    w.check("the badge counts the worker", badge is not None, d.text_of("#farm-badge"))
    dot = d.run('return document.querySelector("#farm-badge .dot").classList.contains("online");')
    w.check("the badge's dot is online", dot is True, dot)
    shown = d.run('return document.getElementById("farm-psk").value === "" ? "" : '
                  'document.body.innerText.includes("' + KEY + '") ? "shown" : "hidden";')
    w.check("the key is not shown as text", shown != "shown", shown)
    road.screenshot(d, artifacts, "e2e-farm.png")
    # After a reload the page knows only that a key is set; saving the empty field keeps it.
    d.run('location.reload();')
    d.find("#app[data-ready=true]")
    road.go(d, "farm", "#farm-settings #farm-psk")
    field = d.run('const f = document.getElementById("farm-psk"); return [f.value, f.placeholder];')
    w.check("the reloaded key field is empty and says a key is set",
            field == ["", "Set (leave empty to keep it)"], field)
    d.click("#farm-save")
    d.find("#farm-saved")
    badge = w.wait_until(lambda: (lambda t: t if t == "Farm: 1/1 workers" else None)(d.text_of("#farm-badge")),
                         timeout=30)
    w.check("the worker still reaches the coordinator after the save", badge is not None, d.text_of("#farm-badge"))
    road.screenshot(d, artifacts, "e2e-farm-key-kept.png")
    # As a worker of a cluster that has no coordinator it is looking for one; of station C's
    # cluster it follows C.
    road.type_into(d, "#farm-cluster", "nobody-coordinates")
    d.click("#farm-save")
    d.find("#farm-saved")
    d.choose("#farm-mode", "Worker")
    d.click("#farm-enable")
    # Its workers of the coordinator days are gone from the badge.
    badge = w.wait_until(lambda: (lambda t: t if t == "Farm: 0/0 workers" else None)(d.text_of("#farm-badge")),
                         timeout=30)
    w.check("as a worker the badge counts no workers of its coordinator days", badge is not None,
            d.text_of("#farm-badge"))
    check_shows(d, "a worker without a coordinator says it is looking for one", "farm-coordinator",
                "Looking for a coordinator")
    road.type_into(d, "#farm-cluster", C_CLUSTER)
    d.click("#farm-save")
    d.find("#farm-saved")
    check_shows(d, "the worker shows the coordinator it follows", "farm-coordinator",
                f"Following station-c ({C_ADDRESS}:9847)", timeout=60)
    road.screenshot(d, artifacts, "e2e-farm-following.png")
    # The key is cleared from the form: the worker stops and the form no longer says one is set.
    d.click("#farm-psk-clear")
    check_shows(d, "the cleared key is confirmed", "farm-saved", "Cluster key cleared.")
    field = w.wait_until(lambda: (lambda f: f if f == ["", False] else None)(d.run(
        'const f = document.getElementById("farm-psk"); '
        'return [f.placeholder, !!document.getElementById("farm-psk-clear")];')), timeout=20)
    w.check("the form no longer says a key is set", field is not None,
            d.run('return document.getElementById("farm-psk").placeholder;'))
    check_shows(d, "without the key the worker follows no coordinator", "farm-coordinator", "Looking for a coordinator")
    road.screenshot(d, artifacts, "e2e-farm-key-cleared.png")
    # Disabled, the badge is not displayed (its style, not its text).
    d.click("#farm-disable")
    hidden = w.wait_until(lambda: d.run('const b = document.getElementById("farm-badge"); '
                                        'return b && getComputedStyle(b).display === "none" ? true : null;'),
                          timeout=20)
    w.check("the farm badge is not displayed once the farm is disabled", hidden is True,
            d.run('const b = document.getElementById("farm-badge"); return b ? getComputedStyle(b).display : "absent";'))


def inner(args):
    data = tempfile.mkdtemp(prefix="holvex-e2e-farm-")
    try:
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data}, "e2e-farm.log",
                                 lambda d: farm_case(d, args.artifacts))
    finally:
        shutil.rmtree(data, ignore_errors=True)


def outer(args):
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return lan.SKIP
    for tool in ("ip", "unshare", "dbus-daemon", "avahi-daemon", "xvfb-run", "WebKitWebDriver"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed (scripts/install-deps installs it)")
            return lan.SKIP
    root = tempfile.mkdtemp(prefix="holvex-e2e-farm-lan-")
    net = lan.Network()
    stations = []
    code = 1
    try:
        addresses = net.up(["a", "b", "c"])
        b = lan.Station("b", addresses["b"][0], root, os.path.abspath(args.harness), {})
        stations.append(b)
        b.call("set_farm_config", {"config": lan.config(psk=KEY)})
        b.call("enable_render_farm", {"mode": "Worker"})
        c = lan.Station("c", addresses["c"][0], root, os.path.abspath(args.harness), {})
        stations.append(c)
        c.call("set_farm_config", {"config": lan.config(psk=KEY, cluster_name=C_CLUSTER)})
        c.call("enable_render_farm", {"mode": "Coordinator"})

        me = os.path.abspath(__file__)
        command = (f"{sys.executable} {me} --inner --binary {os.path.abspath(args.binary)} "
                   f"--artifacts {os.path.abspath(args.artifacts)}")
        a = lan.Station("a", addresses["a"][0], root, "", {"HOLVEX_E2E_FARM_C_ADDRESS": addresses["c"][1]},
                        command=command)
        stations.append(a)
        code = a.proc.wait(timeout=600)
    except Exception as e:
        print("FAIL: " + str(e))
        code = 1
    finally:
        for s in stations:
            try:
                s.stop()
            except Exception as e:
                print("cleanup: " + str(e))
        net.down()
        try:
            with open(os.path.join(root, "a", "harness.log"), "rb") as f:
                sys.stdout.write(f.read().decode(errors="replace")[-4000:])
        except OSError:
            pass
        shutil.rmtree(root, ignore_errors=True)
    return code


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--harness")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--inner", action="store_true")
    args = ap.parse_args()
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main())
