"""The logins of a booted machine: PAM sessions on seat0, of the test user
and of a display manager's greeter, started as systemd-run units with
PAMName=login, and what logind says of them. A Machine has one Logins."""

import json

from tests.common.account import TEST_UID, TEST_USER

from .timing import wait_until

# A display manager's greeter runs as a system user, with a manager of its own.
GREETER_USER = 'qgreeter'


class Logins:
    def __init__(self, machine):
        self.machine = machine
        self.units_started = 0
        self.session_unit = None
        self.greeter_units = []

    def _start(self, user, session_type, session_class):
        """A PAM session of user on seat0, of that type and class, in a unit
        of its own; returns the unit's name once logind has made the session
        seat0's active one, and the session's ID."""
        self.units_started += 1
        unit = f'quendrel-test-{session_class}-{self.units_started}.service'
        self.machine.root_run(['systemd-run', '--quiet', f'--unit={unit}', '-p', 'PAMName=login',
                               '-p', f'User={user}', '-E', 'XDG_SEAT=seat0',
                               '-E', f'XDG_SESSION_TYPE={session_type}',
                               '-E', f'XDG_SESSION_CLASS={session_class}',
                               'sleep', 'infinity'])

        # Another user's session may be the active one until logind has
        # switched seat0 to the new one.
        def active():
            session = self.active_session()
            return session and self.session_user(session) == user and session
        session = wait_until(active, what=f'a session of {user} to be active on seat0')
        return unit, session

    def start_session(self):
        """A login session of the test user on seat0, which logind makes the
        seat's active one; returns its ID once the user manager runs."""
        self.session_unit, session = self._start(TEST_USER, 'tty', 'user')
        wait_until(lambda: self.machine.systemctl('is-active', f'user@{TEST_UID}.service',
                                                  check=False).returncode == 0,
                   what='the user manager to start')
        self.machine.wait_user_manager()
        return session

    def start_greeter_session(self):
        """A display manager's greeter on seat0: a session of class greeter
        of a system user, which logind makes the seat's active one; returns
        its ID once the greeter's own manager runs."""
        user = GREETER_USER
        if not self.machine.user_exists(user):
            self.machine.root_run(['useradd', '--system', '--user-group', '--create-home',
                                   '--home-dir', f'/var/lib/{user}',
                                   '--shell', '/usr/sbin/nologin', user])
        unit, session = self._start(user, 'x11', 'greeter')
        self.greeter_units.append(unit)
        wait_until(lambda: self.machine.manager_systemctl(user, 'is-system-running', check=False)
                   .stdout.strip() in (b'running', b'degraded'),
                   what="the greeter's manager to finish starting")
        return session

    def end_session(self):
        """End the login session (the user manager stays only with linger)."""
        if self.session_unit:
            self.machine.systemctl('stop', self.session_unit)
            self.session_unit = None
        wait_until(lambda: not self.active_session(), what='seat0 to have no active session')

    def end_greeter_sessions(self):
        """End the greeter's sessions and stop its manager at once."""
        if not self.greeter_units:
            return
        user = GREETER_USER
        self.machine.systemctl('stop', *self.greeter_units, check=False)
        self.greeter_units = []
        # Through logind, which would otherwise keep the user for its
        # UserStopDelaySec and not start the manager for a greeter session
        # that came meanwhile.
        self.machine.root_run(['loginctl', 'terminate-user', user], check=False)
        self.machine.systemctl('stop', f'user@{self.machine.uid(user)}.service')

    def set_linger(self, on):
        """Whether the test user's manager outlives the user's last session.
        logind reads the linger file when it decides whether to stop a
        manager; the file is written here because logind 257 refuses
        SetUserLinger in these machines, root's call included (NOTES.md)."""
        linger = self.machine.host_path(f'/var/lib/systemd/linger/{TEST_USER}')
        if on:
            linger.parent.mkdir(parents=True, exist_ok=True)
            linger.touch()
        elif linger.exists():
            linger.unlink()

    # What logind says

    def active_session(self):
        """The ID of seat0's active session, or '' when it has none."""
        result = self.machine.root_run(['loginctl', 'show-seat', 'seat0', '-p', 'ActiveSession',
                                        '--value'], check=False)
        return result.stdout.decode().strip() if result.returncode == 0 else ''

    def session_user(self, session_id):
        result = self.machine.root_run(['loginctl', 'show-session', session_id, '-p', 'Name',
                                        '--value'], check=False)
        return result.stdout.decode().strip() if result.returncode == 0 else ''

    def session_class(self, session_id):
        result = self.machine.root_run(['loginctl', 'show-session', session_id, '-p', 'Class',
                                        '--value'], check=False)
        return result.stdout.decode().strip() if result.returncode == 0 else ''

    def session_object(self, session_id):
        """The object path that logind gives the session."""
        out = self.machine.root_run(['busctl', 'call', '--json=short', 'org.freedesktop.login1',
                                     '/org/freedesktop/login1', 'org.freedesktop.login1.Manager',
                                     'GetSession', 's', session_id]).stdout
        return json.loads(out)['data'][0]
