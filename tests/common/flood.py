"""Another local user's flood: a client of a bus that sends to one unique
name until it is stopped. It imports nothing of this tree, so that it can
run as a user who cannot read the tree, or inside a booted machine.

    flood.py ADDRESS DESTINATION signal|call|fds [--rate R] [--connections N]
             [--descriptors N] [--body BYTES] [--every SECONDS]

signal and call send empty signals and method calls; fds sends signals that
each carry a body of BYTES (64 KiB) and N passed descriptors (16, the most
the system bus takes in one message). RATE is messages a second, 0 (the
default) as fast as this process can send them, spread over the
connections in turn: a bus takes in only so many descriptors from one
connection that it has not passed on yet. Method calls expect a reply; the
replies are read and dropped by the main loop.

Every SECONDS (1) and once more on SIGTERM, after which it ends, it writes a
JSON line to stdout: the messages sent so far, the error replies by name
with the text of the first of each, whether every connection is still open,
the time, and whether it is the last line.
"""

import argparse
import json
import os
import signal
import time

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('address')
    parser.add_argument('destination')
    parser.add_argument('kind', choices=('signal', 'call', 'fds'))
    parser.add_argument('--rate', type=float, default=0)
    parser.add_argument('--connections', type=int, default=1)
    parser.add_argument('--descriptors', type=int, default=16)
    parser.add_argument('--body', type=int, default=65536)
    parser.add_argument('--every', type=float, default=1.0)
    args = parser.parse_args()

    loop = GLib.MainLoop()
    conns = [dbus.bus.BusConnection(args.address,
                                    mainloop=dbus.mainloop.glib.DBusGMainLoop())
             for _ in range(args.connections)]
    state = {'sent': 0, 'errors': {}, 'texts': {}}
    body = dbus.ByteArray(b'\0' * args.body)
    passed = os.open('/dev/null', os.O_RDONLY)
    start = time.monotonic()

    def seen(_conn, message):
        if isinstance(message, dbus.lowlevel.ErrorMessage):
            name = message.get_error_name()
            state['errors'][name] = state['errors'].get(name, 0) + 1
            if name not in state['texts']:
                message_args = message.get_args_list()
                state['texts'][name] = str(message_args[0]) if message_args else ''

    for conn in conns:
        conn.add_message_filter(seen)

    def message():
        if args.kind == 'call':
            m = dbus.lowlevel.MethodCallMessage(args.destination, '/flood', 'org.example.Flood',
                                                'Noise')
        else:
            m = dbus.lowlevel.SignalMessage('/flood', 'org.example.Flood', 'Noise')
        if args.kind == 'fds':
            m.append(body, *[dbus.types.UnixFd(passed)] * args.descriptors,
                     signature='ay' + 'h' * args.descriptors)
        m.set_destination(args.destination)
        return m

    # Few at a time when each message is large, so that every connection
    # gets its turn soon.
    batch = 4 if args.kind == 'fds' else 200

    def send():
        ahead = state['sent'] / args.rate - (time.monotonic() - start) if args.rate > 0 else 0
        if ahead > 0:
            # Replies wait meanwhile; a few milliseconds do not matter.
            time.sleep(min(ahead, 0.01))
            return True
        for conn in conns:
            for _ in range(batch):
                conn.send_message(message())
            state['sent'] += batch
            conn.flush()
        return True

    def report(final=False):
        connected = all(conn.get_is_connected() for conn in conns)
        print(json.dumps(dict(state, time=time.time(), connected=connected, final=final)),
              flush=True)
        return True

    def stop():
        report(final=True)
        loop.quit()
        return False

    GLib.idle_add(send)
    GLib.timeout_add(int(args.every * 1000), report)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, stop)
    loop.run()


if __name__ == '__main__':
    main()
