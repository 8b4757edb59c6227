#!/usr/bin/env python3
"""SMTP server for the e-mail tests, on Debian's python3-aiosmtpd.

Every step the client takes is appended to the log file as one JSON line with whether the
connection was encrypted then: EHLO with its name, STARTTLS, AUTH with the mechanism and
login, MAIL FROM, RCPT TO and DATA with the message text. With --cert/--key the server
offers STARTTLS and requires it before anything else (AUTH only over TLS); without them it
offers no TLS. The port is printed on standard output once the server listens.

usage: smtp_recorder.py --log FILE [--port N] [--cert PEM --key PEM] [--exclude-plain]
"""
import argparse
import json
import logging
import signal
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

# aiosmtpd warns about its own use of a deprecated session field on every AUTH, and logs a
# trace for every refused handshake (which the tests make on purpose).
warnings.filterwarnings("ignore", message="Session.login_data is deprecated")
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

USER = "dit"
PASSWORD = "s3cret-Pa55"


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, session, **record):
        record["tls"] = session.ssl is not None
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


class Handler:
    def __init__(self, rec):
        self.rec = rec

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.rec.write(session, cmd="EHLO", arg=hostname)
        return responses

    def handle_STARTTLS(self, server, session, envelope):
        self.rec.write(session, cmd="STARTTLS")
        return True

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.rec.write(session, cmd="MAIL", arg=address)
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.rec.write(session, cmd="RCPT", arg=address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.rec.write(session, cmd="DATA", arg=envelope.content.decode("utf-8", "replace"))
        return "250 Message accepted for delivery"


def authenticator(rec):
    def check(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == USER \
            and auth_data.password.decode() == PASSWORD
        login = auth_data.login.decode(errors="replace") if isinstance(auth_data, LoginPassword) else None
        rec.write(session, cmd="AUTH", arg=mechanism, login=login, ok=ok)
        return AuthResult(success=ok, handled=False)
    return check


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--exclude-plain", action="store_true")
    args = ap.parse_args()

    rec = Recorder(args.log)
    options = {"authenticator": authenticator(rec), "auth_require_tls": True}
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        options.update(tls_context=context, require_starttls=True)
    if args.exclude_plain:
        options["auth_exclude_mechanism"] = ["PLAIN"]
    port = args.port or free_port()
    controller = Controller(Handler(rec), hostname="127.0.0.1", port=port, **options)
    controller.start()
    print(port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    sys.exit(main())
