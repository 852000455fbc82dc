"""Another local user's flood of quendrel's bus name: the flooder
(tests/common/flood.py) run as that user inside a machine, and what it
reports of the messages it sent and the errors it got back."""

import contextlib
import json
import os
import signal
import subprocess

from tests.common import FLOOD_SCRIPT

from .layout import OBSERVE_DIR, SYSTEM_BUS_SOCKET
from .processes import group_alive
from .timing import wait_until

# The other local user, who floods quendrel's unique name.
FLOOD_USER = 'qflood'
FLOOD_UID = 4713
FLOODER = f'{OBSERVE_DIR}/flood.py'
# The most descriptors the system bus takes in one message, and a body that
# makes each message cost the bus something.
FLOOD_DESCRIPTORS = 16
FLOOD_BODY = 64 * 1024
# dbus-daemon takes in at most 64 descriptors from one connection that it
# has not passed on yet, which holds a single flooding client to the pace of
# the reader; three fill a stopped reader's queue beyond its limit.
FLOOD_CLIENTS = 3
# Messages sent before the flood counts as started.
FLOOD_STARTED = 200

# The flooder (FLOOD_SCRIPT), run with /usr/bin/python3 as the other
# user inside the container: signals with FLOOD_DESCRIPTORS descriptors and
# FLOOD_BODY bytes each, to the name given, over FLOOD_CLIENTS connections in
# turn, as fast as it can send them, reporting every 0.1 s and once more on
# SIGTERM.
FLOOD_REPORTS = 0.1


class Flooder:
    """The flooder as the other user, in a process group of its own on the
    host's side (nsenter passes no signal on to what it runs). Kept in the
    unit's monitors, it is stopped by the unit's reset, and a failing test's
    report shows what it saw."""

    def __init__(self, machine, output):
        self.machine = machine
        self.output = output
        self.process = None
        self.destination = None

    @classmethod
    @contextlib.contextmanager
    def installed(cls, machine, output):
        """A Flooder to start, writing its reports to output, with the script
        and the other user in the machine for as long as it is in use."""
        machine.write_file(FLOODER, FLOOD_SCRIPT.read_bytes(), 0o644, owner=0)
        if machine.root_run(['id', '-u', FLOOD_USER], check=False).returncode != 0:
            machine.root_run(['useradd', '--uid', str(FLOOD_UID), '--user-group',
                              '--no-create-home', '--shell', '/usr/sbin/nologin', FLOOD_USER])
        flood = cls(machine, output)
        try:
            yield flood
        finally:
            flood.stop()
            machine.root_run(['userdel', FLOOD_USER])
            machine.host_path(FLOODER).unlink()

    def start(self, destination):
        self.destination = destination
        command = [*self.machine.nsenter(), 'setpriv', f'--reuid={FLOOD_UID}',
                   f'--regid={FLOOD_UID}', '--init-groups', '--', 'env', '-i',
                   'PATH=/usr/bin:/bin', '/usr/bin/python3', FLOODER,
                   f'unix:path={SYSTEM_BUS_SOCKET}', destination, 'fds',
                   f'--connections={FLOOD_CLIENTS}', f'--descriptors={FLOOD_DESCRIPTORS}',
                   f'--body={FLOOD_BODY}', f'--every={FLOOD_REPORTS}']
        with open(self.output, 'wb') as out:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        self.wait_sent(FLOOD_STARTED)
        return self

    def reports(self):
        found = []
        if self.output.exists():
            for line in self.output.read_bytes().splitlines():
                with contextlib.suppress(ValueError):
                    found.append(json.loads(line))
        return found

    def last(self):
        """Its latest report, or None before the first."""
        reports = self.reports()
        if not reports and self.process.poll() is not None:
            raise AssertionError(f'the flooder exited with {self.process.returncode}: '
                                 f'{self.text()}')
        return reports[-1] if reports else None

    def sent(self):
        last = self.last()
        return last['sent'] if last else 0

    def wait_sent(self, count, timeout=10.0, why=''):
        """Until the flooder has sent count messages in all."""
        return wait_until(lambda: (last := self.last()) and last['sent'] >= count and last,
                          timeout, 0.02, what=f'the flooder to send {count} messages{why}')

    def stop(self):
        """Stop it, once its last report is out (or after 5 s), and wait until
        none of its processes is left."""
        if self.process is None or self.process.returncode is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        with contextlib.suppress(AssertionError):
            wait_until(lambda: any(r.get('final') for r in self.reports()), 5.0, 0.02,
                       what="the flooder's last report")
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(10)
        wait_until(lambda: not group_alive(self.process.pid),
                   what='the flooding processes to be gone')

    def text(self):
        return self.output.read_text(errors='replace')[-2000:] if self.output.exists() else ''

    def describe(self, _interesting=None):
        reports = self.reports()
        shown = json.dumps(reports[-1]) if reports else (self.text() or '(nothing)')
        return f'flooder as {FLOOD_USER} to {self.destination}: {shown}'
