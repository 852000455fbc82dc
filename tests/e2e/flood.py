"""A client of the rig's bus that floods one unique name until it is killed.

    flood.py ADDRESS DESTINATION signal|call|fds RATE

signal and call send empty signals and method calls; fds sends signals with
a 64 KiB body and 16 passed descriptors each (the most the system bus takes
in one message). RATE is messages a second, 0 for as fast as this process can
send. Method calls expect a reply, so the destination has to answer each one;
the replies are read and dropped by the main loop. Every second it writes a
JSON line to stdout: the messages sent so far, and the names of the errors
that came back, with how many of each, for the test to report.
"""

import json
import os
import sys
import time

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

BATCH = 200
DESCRIPTORS = 16
BODY = b'\0' * 65536


def main():
    address, destination, kind, rate = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    loop = GLib.MainLoop()
    conn = dbus.bus.BusConnection(address, mainloop=dbus.mainloop.glib.DBusGMainLoop())
    start = time.monotonic()
    sent = 0
    errors = {}
    passed = os.open('/dev/null', os.O_RDONLY)

    def seen(_conn, message):
        if isinstance(message, dbus.lowlevel.ErrorMessage):
            name = message.get_error_name()
            errors[name] = errors.get(name, 0) + 1

    conn.add_message_filter(seen)

    def message():
        if kind == 'call':
            m = dbus.lowlevel.MethodCallMessage(destination, '/flood', 'org.example.Flood',
                                                'Noise')
        else:
            m = dbus.lowlevel.SignalMessage('/flood', 'org.example.Flood', 'Noise')
        if kind == 'fds':
            m.append(dbus.ByteArray(BODY), *[dbus.types.UnixFd(passed)] * DESCRIPTORS,
                     signature='ay' + 'h' * DESCRIPTORS)
        m.set_destination(destination)
        return m

    batch = 10 if kind == 'fds' else BATCH

    def send_batch():
        nonlocal sent
        ahead = sent / rate - (time.monotonic() - start) if rate > 0 else 0
        if ahead > 0:
            # Replies wait meanwhile; a few milliseconds do not matter.
            time.sleep(min(ahead, 0.01))
            return True
        for _ in range(batch):
            conn.send_message(message())
        sent += batch
        conn.flush()
        return True

    def report():
        print(json.dumps({'sent': sent, 'errors': errors}), flush=True)
        return True

    GLib.idle_add(send_batch)
    GLib.timeout_add(1000, report)
    loop.run()


if __name__ == '__main__':
    main()
