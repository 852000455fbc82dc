"""PrivateBus: a dbus-daemon of the rig's own, reached through
DBUS_SYSTEM_BUS_ADDRESS (or mounted as the daemon's /run/dbus), configured
with this machine's system bus policy and limits and logind's policy."""

import re
import subprocess
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import dbus
import dbus.bus

from tests.common.waiting import TIMEOUT, wait_until

from .files import make_dir


# The system bus's own configuration as this machine ships it, and logind's
# policy for it: the private bus holds and refuses what a real system bus
# would, so that tests of floods and queues mean what they would there.
SYSTEM_BUS_CONFIG = Path('/usr/share/dbus-1/system.conf')
LOGIND_BUS_POLICY = Path('/usr/share/dbus-1/system.d/org.freedesktop.login1.conf')

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <!-- Needed even though the address comes from the command line. -->
  <listen>unix:path={unused}</listen>
  <auth>EXTERNAL</auth>
{policies}
{limits}
  <include>{logind_policy}</include>
</busconfig>
'''

# Who may connect, in place of the system bus's own rule (everyone).
BUS_POLICIES = {
    # Anyone the bus can resolve may connect.
    'open': '<allow user="*"/>',
    # Only root may connect: every other uid is refused at authentication.
    'root-only': '<allow user="root"/>',
}


def system_bus_config(unused, connect):
    """A bus configuration with the system bus's policies and limits (those
    that system.conf documents as dbus-daemon's built-in values, stated here),
    logind's policy, and the connect rule; no service activation, no user to
    switch to, no other listening address."""
    text = SYSTEM_BUS_CONFIG.read_text()
    root = ElementTree.fromstring(text)
    policies = []
    for policy in root.findall('policy'):
        if policy.get('context') == 'default':
            rules = [rule for rule in policy if rule.get('user') == '*' and rule.tag == 'allow']
            assert len(rules) == 1, f'{SYSTEM_BUS_CONFIG}: no single rule lets everyone connect'
            policy.remove(rules[0])
            policy.insert(0, ElementTree.fromstring(connect))
        policies.append('  ' + ElementTree.tostring(policy, encoding='unicode').strip())
    # Commented out in system.conf: the values dbus-daemon uses without them.
    limits = re.findall(r'<!--\s*(<limit name="[a-z_]+">\d+</limit>)\s*-->', text)
    assert limits, f'{SYSTEM_BUS_CONFIG} documents no limits'
    return BUS_CONFIG.format(unused=unused, policies='\n'.join(policies),
                             limits='\n'.join(f'  {limit}' for limit in limits),
                             logind_policy=LOGIND_BUS_POLICY)


class PrivateBus:
    """A dbus-daemon of the rig's own; started again after kill(), it keeps its address."""

    def __init__(self, directory, policy='open'):
        self.dir = make_dir(directory)
        # A directory of its own, so that a daemon may get it as /run/dbus.
        self.socket_dir = make_dir(self.dir / 'run-dbus')
        self.socket_path = self.socket_dir / 'system_bus_socket'
        self.config = self.dir / 'bus.conf'
        self.config.write_text(system_bus_config(self.dir / 'unused', BUS_POLICIES[policy]))
        self.proc = None
        self.starts = 0
        self._conn = None

    @property
    def address(self):
        return f'unix:path={self.socket_path}'

    def start(self):
        assert self.proc is None or self.proc.poll() is not None, 'bus already running'
        if self.socket_path.exists():
            self.socket_path.unlink()
        self.starts += 1
        stderr = open(self.dir / f'dbus-daemon-{self.starts}.stderr', 'wb')
        self.proc = subprocess.Popen(
            ['dbus-daemon', f'--config-file={self.config}', f'--address={self.address}',
             '--nofork', '--nopidfile'],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        stderr.close()

        def connected():
            if self.proc.poll() is not None:
                raise AssertionError(f'dbus-daemon exited with {self.proc.returncode}\n{self.describe()}')
            try:
                # The socket file appears before the daemon listens.
                self._conn = dbus.bus.BusConnection(self.address)
            except dbus.exceptions.DBusException:
                return False
            return True
        wait_until(connected, what='the private bus to accept connections')
        return self

    def connection(self):
        """The rig's own connection to the bus (reopened after a restart)."""
        assert self._conn is not None, 'bus not started'
        return self._conn

    def has_owner(self, name):
        return bool(self.connection().call_blocking(
            'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
            'NameHasOwner', 's', [name], timeout=TIMEOUT))

    def connections_of(self, uid):
        """Unique names of the connections that the bus knows as uid's."""
        conn = self.connection()
        names = conn.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                   'org.freedesktop.DBus', 'ListNames', '', [], timeout=TIMEOUT)
        found = []
        for name in names:
            if not name.startswith(':'):
                continue
            try:
                owner = conn.call_blocking(
                    'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                    'GetConnectionUnixUser', 's', [name], timeout=TIMEOUT)
            except dbus.exceptions.DBusException:
                continue  # gone meanwhile
            if int(owner) == uid:
                found.append(str(name))
        return found

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self.alive():
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait(TIMEOUT)

    def describe(self):
        lines = []
        for path in sorted(self.dir.glob('dbus-daemon-*.stderr')):
            text = path.read_text(errors='replace').strip()
            # A private bus as root always complains about the fd limit.
            text = '\n'.join(l for l in text.splitlines() if 'fd limit' not in l)
            if text:
                lines.append(f'{path.name}:\n{text}')
        return '\n'.join(lines)
