"""A machine's system peers as the tests disturb them: systemd-logind held
with SIGSTOP (calls to it wait until it is let go), stopped or masked,
journald stopped with its sockets, a greeter's sessions left open. A Machine
has one Peers (machine.peers); restore() puts all of it back."""

import contextlib
import json
import os
import signal


class Peers:
    def __init__(self, machine):
        self.machine = machine
        # Host pids of the logind processes held with SIGSTOP.
        self.held = []

    def logind_bus_name(self):
        """The unique name that owns org.freedesktop.login1 now, or None."""
        result = self.machine.root_run(
            ['busctl', 'call', '--json=short', 'org.freedesktop.DBus', '/org/freedesktop/DBus',
             'org.freedesktop.DBus', 'GetNameOwner', 's', 'org.freedesktop.login1'], check=False)
        return json.loads(result.stdout)['data'][0] if result.returncode == 0 else None

    def logind_pid(self):
        """The host pid of systemd-logind, or None when it is not running."""
        pid = self.machine.unit_pid('systemd-logind.service')
        return self.machine.host_pid(pid) if pid else None

    def hold_logind(self):
        """SIGSTOP systemd-logind: calls to it wait until release_logind()."""
        pid = self.logind_pid()
        assert pid, 'systemd-logind is not running'
        os.kill(pid, signal.SIGSTOP)
        self.held.append(pid)
        return pid

    def release_logind(self):
        while self.held:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.held.pop(), signal.SIGCONT)

    def restore(self):
        """Put back what a test may have stopped: logind (held, stopped or
        masked), journald and its sockets, the greeter's sessions, and an
        active session on seat0."""
        machine = self.machine
        self.release_logind()
        machine.logins.end_greeter_sessions()
        masked = machine.systemctl('is-enabled', 'systemd-logind.service', check=False)
        if masked.stdout.strip().startswith(b'masked'):
            machine.systemctl('unmask', '--runtime', 'systemd-logind.service')
        machine.systemctl('start', 'systemd-logind.service', 'systemd-journald.socket',
                          'systemd-journald-dev-log.socket', 'systemd-journald.service')
        if not machine.logins.active_session():
            # logind 257 comes back from being masked with no sessions at all;
            # the lost session's scope must be gone before a new session can
            # be given its ID again (NOTES.md).
            machine.logins.end_session()
            machine.logins.start_session()
        machine.logins.set_linger(False)
        machine.systemctl('reset-failed', check=False)
