#!/usr/bin/env python3
"""Drives the Plug-ins screen of the real window.

A test plug-in signed by a key made for this test lies in the plug-ins folder and the window
is started with that key (HOLVEX_TEST_PLUGIN_KEY) and a loopback HTTPS marketplace whose
registry is empty. The screen lists the plug-in; Reload loads it again; a library copied into
the folder is announced with an invitation to reload; Check for updates asks the marketplace
and shows that no update is available. The marketplace then offers barcam 2.0.0: the update
list shows it, and its Install downloads the signed library and loads it, after which no
update is left. With a copy of the plug-in put in by hand under another file name, an
update installed from the marketplace is the one loaded, the result names the copy and the
copy stays. A fixture card that only the plug-in recognises is on the Cards screen with the
plug-in's format and its clip. Screenshots: e2e-plugins.png, e2e-plugins-update.png,
e2e-plugins-installed.png, e2e-plugins-install.png and e2e-plugin-card.png in the artifacts
folder.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

MARKET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugin", "marketplace_server.py")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_key(root):
    """An Ed25519 key: its PEM file and its public key as 64 hexadecimal digits."""
    pem = os.path.join(root, "key.pem")
    der = os.path.join(root, "public.der")
    openssl("genpkey", "-algorithm", "ed25519", "-out", pem)
    openssl("pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", der)
    with open(der, "rb") as f:
        return pem, f.read()[-32:].hex()


def sign(pem, library, root):
    """Writes LIBRARY.sig: the signature of the library's SHA-256 digest, in hexadecimal."""
    digest = os.path.join(root, "digest.bin")
    sig = os.path.join(root, "sig.bin")
    openssl("dgst", "-sha256", "-binary", "-out", digest, library)
    openssl("pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", digest, "-out", sig)
    with open(sig, "rb") as f, open(library + ".sig", "w", encoding="ascii") as out:
        out.write(f.read().hex())


def requests(market_root):
    log = os.path.join(market_root, "requests.log")
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def update_case(d, artifacts, plugins_dir, market_root, port, v2_library, pem):
    """The marketplace offers barcam 2.0.0; Install in the update list puts it in place."""
    served = os.path.join(market_root, "files", "barcam_v2.so")
    shutil.copyfile(v2_library, served)
    sign(pem, served, market_root)
    with open(served + ".sig", encoding="ascii") as f:
        signature = f.read()
    entry = {"name": "barcam", "version": "2.0.0", "description": "Barcam cards",
             "download_url": f"https://127.0.0.1:{port}/files/barcam_v2.so", "signature": signature}
    with open(os.path.join(market_root, "registry.json"), "w", encoding="utf-8") as f:
        json.dump([entry], f)

    road.click(d, "#plugins-check")
    row = '#plugins-updates-table tr[data-plugin-name="barcam"]'
    offered = w.wait_until(lambda: d.run(f'const r = document.querySelector({json.dumps(row)});'
                                         'return r ? [...r.cells].map(c => c.textContent) : null;'), timeout=40)
    w.check("the update list offers barcam 2.0.0 over 1.2.9 with its Install",
            offered == ["barcam", "1.2.9", "2.0.0", "stable", "Install"], offered)
    road.screenshot(d, artifacts, "e2e-plugins-update.png")

    road.click(d, f"{row} .plugins-update-install")
    result = w.wait_until(lambda: d.run('const e = document.getElementById("plugins-update-result");'
                                        'return e ? e.textContent : null;'), timeout=60)
    installed = os.path.join(plugins_dir, "barcam.dll")
    w.check("Install says what it installed where", result == f"Installed barcam 2.0.0 as {installed}.", result)
    version = w.wait_until(lambda: d.run('const c = document.querySelector(\'#plugins-table tr[data-plugin-name="barcam"] '
                                         '.plugin-version\'); return c && c.textContent === "2.0.0" || null;'), 20)
    w.check("the loaded plug-in is now 2.0.0", version is True)
    none_left = w.wait_until(lambda: d.run('const e = document.getElementById("plugins-updates-empty");'
                                           'return e ? e.textContent : null;'), timeout=40)
    w.check("and no update is left", none_left == "No updates available.", none_left)
    w.check("the library came from the marketplace", "/files/barcam_v2.so" in requests(market_root),
            requests(market_root))
    with open(installed, "rb") as a, open(v2_library, "rb") as b:
        w.check("the installed library is the signed download", a.read() == b.read())
    road.screenshot(d, artifacts, "e2e-plugins-installed.png")


def plugins_case(d, artifacts, plugins_dir, second_library, market_root, port, v2_library, pem, install):
    road.go(d, "plugins", "#plugins-screen")
    row = d.find('#plugins-table tr[data-plugin-name="barcam"]', timeout=30)
    text = d.text(row)
    w.check("the signed test plug-in is listed with version, author and formats",
            "barcam" in text and "1.2.9" in text and "Holvex tests" in text, text)

    road.click(d, "#plugins-reload")
    reloaded = w.wait_until(lambda: d.run('const e = document.getElementById("plugins-reloaded");'
                                          'return e ? e.textContent : null;'), timeout=20)
    w.check("Reload says how many plug-ins it loaded", reloaded == "Reloaded: 1 plug-ins loaded.", reloaded)
    rows = d.run('return document.querySelectorAll("#plugins-table tr[data-plugin-name]").length;')
    w.check("the plug-in is still listed once", rows == 1, rows)

    target = os.path.join(plugins_dir, "redish.so")
    shutil.copyfile(second_library, target)
    notice = w.wait_until(lambda: d.run('const e = document.querySelector("#plugins-notice .plugin-changed");'
                                        'return e ? e.textContent : null;'), timeout=20)
    w.check("a library copied into the folder is announced with its path", notice is not None and target in notice,
            notice)
    w.check("the notice invites a reload", road.exists(d, "#plugins-notice-reload"))
    rows = d.run('return document.querySelectorAll("#plugins-table tr[data-plugin-name]").length;')
    w.check("announced, not loaded", rows == 1, rows)

    before = len(requests(market_root))
    road.click(d, "#plugins-check")
    empty = w.wait_until(lambda: d.run('const e = document.getElementById("plugins-updates-empty");'
                                       'return e ? e.textContent : null;'), timeout=40)
    w.check("the update check shows an empty list", empty == "No updates available.", empty)
    asked = requests(market_root)[before:]
    w.check("the marketplace was asked for its registry once", asked == ["/holvex/plugins/v1/registry"], asked)
    error = d.run('return document.getElementById("plugins-error").textContent;')
    w.check("no error is shown", error == "", error)
    road.screenshot(d, artifacts, "e2e-plugins.png")
    update_case(d, artifacts, plugins_dir, market_root, port, v2_library, pem)
    install_case(d, artifacts, install)
    plugin_card_case(d, artifacts)


def install_case(d, artifacts, install):
    """An update of a plug-in that was also copied in by hand: the install's library is loaded,
    the result names the copy, and the copy stays on disk."""
    hand_copy = install["hand_copy"]()
    d.run('const e = document.getElementById("plugins-entry"); e.value = %s;'
          'e.dispatchEvent(new Event("input"));' % json.dumps(json.dumps(install["entry"])))
    road.click(d, "#plugins-install")
    result = w.wait_until(lambda: d.run('const e = document.getElementById("plugins-install-result");'
                                        'return e && !e.hidden && e.textContent ? [e.className, e.textContent] : null;'),
                          timeout=60)
    want = ("Installed: " + install["library"] + " The same plug-in is also declared by " + hand_copy +
            "; that file stays in the plug-ins folder and is not loaded while the installed library is there.")
    w.check("the install succeeds and names the hand copy", result == ["ok", want], result)
    version = w.wait_until(lambda: (lambda v: v if v == "2.0.0" else None)(d.run(
        'const r = document.querySelector(\'#plugins-table tr[data-plugin-name="barcam"] .plugin-version\');'
        'return r ? r.textContent : null;')), timeout=20)
    w.check("the installed version is the one loaded", version == "2.0.0", version)
    w.check("the hand copy stays on disk", os.path.exists(hand_copy), hand_copy)
    road.screenshot(d, artifacts, "e2e-plugins-install.png")


def plugin_card_case(d, artifacts):
    """The card only the plug-in knows is a card, of the plug-in's format, with its clip."""
    road.go(d, "cards", "#cards-body")
    row = d.find("tr[data-card-id]", timeout=30)
    card_id = d.attribute(row, "data-card-id")
    text = d.text(row)
    w.check("the plug-in card is listed with the plug-in's format", "BARCAM" in text and "Plugin (barcam)" in text,
            text)
    road.click(d, f'tr[data-card-id="{card_id}"] .show-clips')
    clip = d.find("#clips-table tbody tr", timeout=30)
    text = d.text(clip)
    w.check("its clip is the plug-in's", "A001C001" in text, text)
    road.screenshot(d, artifacts, "e2e-plugin-card.png")


def make_plugin_card(root):
    """A card folder only the barcam plug-in recognises, listed as a fixture volume."""
    card = os.path.join(root, "BARCAM")
    os.makedirs(os.path.join(card, "CLIPS"))
    with open(os.path.join(card, "BARCAM.XML"), "w", encoding="utf-8") as f:
        f.write("<barcam/>")
    with open(os.path.join(card, "CLIPS", "A001C001.BRC"), "wb") as f:
        f.write(b"b" * 4096)
    volumes = os.path.join(root, "volumes.json")
    with open(volumes, "w", encoding="utf-8") as f:
        json.dump([{"mount_point": card, "label": "BARCAM", "serial": "BC00042A", "fs_type": "exfat",
                    "total_bytes": 68719476736, "free_bytes": 1073741824}], f)
    return volumes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--plugin", required=True, help="the barcam test plug-in library")
    ap.add_argument("--second-plugin", required=True, help="another test plug-in library")
    ap.add_argument("--plugin-v2", required=True, help="the barcam test plug-in at version 2.0.0")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-plugins-")
    server = None
    try:
        data_dir = os.path.join(root, "data")
        plugins_dir = os.path.join(data_dir, "plugins")
        os.makedirs(plugins_dir)
        pem, public_hex = make_key(root)
        library = os.path.join(plugins_dir, "barcam.dll")
        shutil.copyfile(args.plugin, library)
        sign(pem, library, root)

        market_root = os.path.join(root, "market")
        os.makedirs(os.path.join(market_root, "files"))
        cert = os.path.join(market_root, "cert.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", os.path.join(market_root, "key.pem"), "-out", cert, "-days", "1",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
        with open(os.path.join(market_root, "registry.json"), "w", encoding="utf-8") as f:
            f.write("[]")
        server = subprocess.Popen([sys.executable, MARKET, cert, os.path.join(market_root, "key.pem"), market_root],
                                  stdout=subprocess.PIPE)
        port = int(server.stdout.readline())
        env = {
            "HOLVEX_DATA_DIR": data_dir,
            "HOLVEX_TEST_PLUGIN_KEY": public_hex,
            "HOLVEX_TEST_MARKETPLACE_URL": f"https://127.0.0.1:{port}/holvex/plugins/v1/registry",
            "HOLVEX_TEST_MARKETPLACE_KEY": public_hex,
            "SSL_CERT_FILE": cert,
            "HOLVEX_VOLUMES_FILE": make_plugin_card(root),
        }
        update = os.path.join(market_root, "files", "barcam_v2.so")
        shutil.copyfile(args.plugin_v2, update)
        sign(pem, update, root)
        with open(update + ".sig", encoding="ascii") as f:
            signature = f.read()

        def hand_copy():
            path = os.path.join(plugins_dir, "Barcam Reader.so")
            shutil.copyfile(args.plugin, path)
            sign(pem, path, root)
            return path

        install = {"entry": {"name": "barcam", "version": "2.0.0", "description": "Barcam cards",
                             "download_url": f"https://127.0.0.1:{port}/files/barcam_v2.so", "signature": signature},
                   "library": library, "hand_copy": hand_copy}
        return w.run_window_test(args.binary, args.artifacts, env, "e2e-plugins.log",
                                 lambda d: plugins_case(d, args.artifacts, plugins_dir, args.second_plugin,
                                                        market_root, port, args.plugin_v2, pem, install))
    finally:
        if server:
            w.stop_server(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
