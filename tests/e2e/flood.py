"""A client of the rig's bus that floods one unique name until it is killed.

    flood.py ADDRESS DESTINATION signal|call RATE

RATE is messages a second, 0 for as fast as this process can send. Method
calls expect a reply, so the destination has to answer each one; the replies
are read and dropped by the main loop. Every second it writes the number of
messages sent so far to stdout, one line each, for the test to report.
"""

import sys
import time

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

BATCH = 200


def main():
    address, destination, kind, rate = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    loop = GLib.MainLoop()
    conn = dbus.bus.BusConnection(address, mainloop=dbus.mainloop.glib.DBusGMainLoop())
    start = time.monotonic()
    sent = 0

    def message():
        if kind == 'signal':
            m = dbus.lowlevel.SignalMessage('/flood', 'org.example.Flood', 'Noise')
        else:
            m = dbus.lowlevel.MethodCallMessage(destination, '/flood', 'org.example.Flood',
                                                'Noise')
        m.set_destination(destination)
        return m

    def send_batch():
        nonlocal sent
        ahead = sent / rate - (time.monotonic() - start) if rate > 0 else 0
        if ahead > 0:
            # Replies wait meanwhile; a few milliseconds do not matter.
            time.sleep(min(ahead, 0.01))
            return True
        for _ in range(BATCH):
            conn.send_message(message())
        sent += BATCH
        conn.flush()
        return True

    def report():
        print(sent, flush=True)
        return True

    GLib.idle_add(send_batch)
    GLib.timeout_add(1000, report)
    loop.run()


if __name__ == '__main__':
    main()
