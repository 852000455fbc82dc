"""What the system bus itself shows of a connection and of its own work:
the bytes waiting unread in a process's bus socket, dbus-daemon's accounting
for a connection, the bus unit's journal, and the error replies the bus sent
of its own."""

import json

from tests.common import procfs

from .layout import SYSTEM_BUS_SOCKET
from .monitor import BUS_DRIVER

# The system bus's own unit on each bus.
BUS_UNITS = {'dbus-daemon': 'dbus.service', 'dbus-broker': 'dbus-broker.service'}


def unread(machine, host_pid):
    """The bytes waiting unread in the process's system bus socket (its
    receive queue, as ss shows it from inside the container)."""
    out = machine.root_run(['ss', '--unix', '--all', '--numeric', '--no-header']).stdout
    # Netid State Recv-Q Send-Q Local-path Local-inode Peer-path Peer-inode
    rows = [row for row in (line.split() for line in out.decode().splitlines())
            if len(row) == 8 and row[5].isdigit() and row[7].isdigit()]
    ours = procfs.socket_inodes(host_pid)
    # The bus's end names the socket's path; its peer is the process's end.
    ends = [int(row[7]) for row in rows if row[4] == SYSTEM_BUS_SOCKET and int(row[7]) in ours]
    assert len(ends) == 1, f'no single bus connection among sockets {sorted(ours)}:\n{out}'
    [own] = [row for row in rows if int(row[5]) == ends[0]]
    return int(own[2])


def connection_stats(machine, name):
    """dbus-daemon's accounting for a connection (Debug.Stats)."""
    out = machine.root_run(['busctl', 'call', '--json=short', BUS_DRIVER,
                            '/org/freedesktop/DBus', 'org.freedesktop.DBus.Debug.Stats',
                            'GetConnectionStats', 's', name]).stdout
    return {key: value['data'] for key, value in json.loads(out)['data'][0].items()}


def bus_log(machine, since):
    """What the system bus's unit logged since then (real seconds)."""
    return [entry.get('MESSAGE') for entry in machine.journal(
        f'_SYSTEMD_UNIT={BUS_UNITS[machine.bus]}')
        if int(entry['__REALTIME_TIMESTAMP']) / 1e6 >= since]


def bus_errors(monitor, destination, since=0.0):
    """The error replies that the bus itself sent destination."""
    return [m for m in monitor.messages() if m['type'] == 'error'
            and m.get('sender') == BUS_DRIVER and m.get('destination') == destination
            and m['time'] >= since]
