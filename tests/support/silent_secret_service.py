#!/usr/bin/env python3
"""A Secret Service that takes every call and never answers one: a system keyring that hangs
(a locked collection whose unlock prompt nobody answers).

usage: silent_secret_service.py CALLS_FILE

Owns org.freedesktop.secrets on the session bus that DBUS_SESSION_BUS_ADDRESS names, prints
"ready" once it does, and appends the member of each method call it receives to CALLS_FILE,
one per line. Ends when its standard input closes or it is terminated.
"""
import sys
import threading

import dbus
import dbus.mainloop.glib
from gi.repository import GLib


def main():
    calls_file = sys.argv[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def take(_bus, message):
        if message.get_type() != 1:  # a method call: kept, never answered
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        with open(calls_file, "a", encoding="utf-8") as f:
            f.write(f"{message.get_member()}\n")
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(take)
    if bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("skip: org.freedesktop.secrets is owned already", flush=True)
        return
    loop = GLib.MainLoop()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.quit()), daemon=True).start()
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
