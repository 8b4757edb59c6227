#!/usr/bin/env python3
"""Drives the Channels screen of the real window against a loopback HTTP server.

A webhook channel is created through the form, a test message is sent (the page says it was
sent and the server got exactly one POST with it), then the channel is disabled and the
same test shows the disabled error while nothing more reaches the server.
Exit 0 when every check passes, 1 on a failure, 77 only when no X server can be started.
Screenshots of both outcomes go to the artifacts folder.
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_road as road  # noqa: E402  (screenshot, click, type_into, go)
import e2e_window as w  # noqa: E402  (the WebDriver client and check helpers)

NAME = "Lab desk"



def outcome(d):
    """The test result shown on the channel's row: (kind, text), or None while there is none."""
    return d.run("""const r = document.querySelector(".channel-result");
                    return r ? [r.dataset.outcome, r.textContent] : null;""")


def channels_case(d, artifacts, port, log):
    road.go(d, "channels", "#channel-form #channel-url")
    d.choose("#channel-type", "email")
    fields = d.run("""return ["smtp-host", "smtp-port", "smtp-username", "smtp-password", "from-address", "to-address"]
                      .map(f => { const e = document.getElementById("channel-" + f); return e ? e.type : null; });""")
    w.check("an e-mail channel asks for server, port, user, password, from and to",
            fields == ["text", "text", "text", "password", "text", "text"], fields)
    d.choose("#channel-type", "webhook")
    d.find("#channel-url")
    road.type_into(d, "#channel-name", NAME)
    url = f"http://127.0.0.1:{port}/hooks/e2e?token=e2e-tok"
    road.type_into(d, "#channel-url", url)
    road.click(d, "#channel-save")
    row = d.find("#channels-table tr[data-channel-id]", timeout=20)
    text = d.text(row)
    w.check("the new channel is listed with its type", NAME in text and "Webhook" in text, text)
    w.check("the URL is not listed", "e2e-tok" not in d.text(d.find("#channels")), d.text(d.find("#channels")))
    w.check("the form is empty again", d.run('return document.getElementById("channel-url").value;') == "")

    road.type_into(d, "#channel-test-message", "Card A001 is safe")
    road.click(d, ".channel-test")
    got = w.wait_until(lambda: outcome(d), timeout=40)
    w.check("the page says the test was sent", got == ["sent", "Test message sent"], got)
    sent = w.recorded_requests(log)
    w.check("the server got one POST", len(sent) == 1 and sent[0]["method"] == "POST", sent)
    if sent:
        w.check("it carried the message",
                sent[0]["path"] == "/hooks/e2e?token=e2e-tok"
                and sent[0]["body"] == '{"body":"Card A001 is safe","subject":"Test Notification"}', sent[0])
    road.screenshot(d, artifacts, "e2e-channels-sent.png")

    road.click(d, "#channels-table .channel-enabled")
    disabled = w.wait_until(lambda: d.run(
        'const r = document.querySelector("#channels-table tr[data-channel-id]");'
        'return r && r.dataset.enabled === "false";'), timeout=20)
    w.check("the channel is disabled", disabled is True, disabled)
    road.click(d, ".channel-test")
    want = ["error", f"Workflow error: Notification channel '{NAME}' is disabled"]
    got = w.wait_until(lambda: outcome(d) == want or None, timeout=40)
    w.check("testing the disabled channel shows the disabled error", got is True, outcome(d))
    w.check("nothing more reached the server", len(w.recorded_requests(log)) == 1, w.recorded_requests(log))
    road.screenshot(d, artifacts, "e2e-channels.png")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="holvex-e2e-channels-")
    server = None
    try:
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        log = os.path.join(root, "requests.jsonl")
        server, port = w.start_recorder(log)
        return w.run_window_test(args.binary, args.artifacts, {"HOLVEX_DATA_DIR": data_dir}, "e2e-channels.log",
                                 lambda d: channels_case(d, args.artifacts, port, log))
    finally:
        if server:
            w.stop_server(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
