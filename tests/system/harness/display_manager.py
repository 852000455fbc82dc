"""A machine that a real display manager logs the test user into, and what
the test reads of its logins there.

The root is a desktop root of scripts/debian-root for the machine's release
(machines.DESKTOPS names which), and quendrel its Debian package for that
release, installed as users install it (`dpkg -i`, then `systemctl --global
enable quendrel`). The display manager shows its greeter on seat0 first (a
session of class greeter of its system user, with a user manager of its
own), then the test user's session, on an Xvfb. LightDMMachine (lightdm.py)
lets LightDM log the user in after a timeout, into Xfce or GNOME Flashback;
SDDMMachine (sddm.py) types the password at SDDM's greeter, into KDE
Plasma's X11 session.

A container is not hardware. Two things differ on every desktop machine,
and each is mended here (NOTES.md says what happens without them):
- it has no VTs, and logind refuses seat0 sessions that name one, so PAM's
  environment sets XDG_VTNR to 0;
- it has no display, and display managers run Xorg on a VT, so the X server
  command is Xvfb behind a wrapper that drops the VT arguments.
What else each display manager needs, its module says.

Besides logind, the bus and the journal, the test reads here which job's
transaction started quendrel (the user managers log at debug level for it),
the autostart units that the user's manager made, a session's LockedHint,
the process behind a bus name, and a screen locker's own state.

GDM cannot run in a container at all (it needs /dev/tty0 and a console);
the order of its login is modelled by test_desktop_login.py.
"""

import json
import re

from tests.common.account import TEST_UID, TEST_USER

from .container import Machine
from .journal import Entry
from .layout import UNIT
from .timing import wait_until
from .unit import faketime_drop_in

# A desktop's start-up on a loaded two-core machine: X, the greeter, PAM, the
# user's manager, the session manager and its autostart. Reaching it is a
# failure.
LOGIN_TIMEOUT = 120.0

XSERVER = '/usr/local/libexec/quendrel-test-xserver'
# What the display manager asked of its X server, each start a line.
XSERVER_ARGUMENTS = '/run/quendrel-test-xserver.args'
XSERVER_SCRIPT = rf'''#!/bin/sh
# The display manager's X server, in a container: Xvfb with the display
# manager's arguments but for those about VTs, which a container does not
# have (vt7 from LightDM and SDDM 0.19, vt-1 from SDDM 0.21). exec keeps the
# display manager as the parent, so that Xvfb's ready signal (SIGUSR1) or
# display number (-displayfd) reaches it.
echo "$*" >>{XSERVER_ARGUMENTS}
for arg do
    shift
    case $arg in
        vt[0-9]* | vt-[0-9]* | -novtswitch | -sharevts | -keeptty) ;;
        *) set -- "$@" "$arg" ;;
    esac
done
exec /usr/bin/Xvfb "$@" -screen 0 1024x768x24
'''

# PAM's environment for every service: logind refuses a seat0 session with a
# VT number on a seat without VTs.
PAM_ENV = '/etc/security/pam_env.conf'
PAM_ENV_LINE = 'XDG_VTNR OVERRIDE=0\n'

# quendrel on a sped-up clock, for every user's manager: an observer's
# drop-in, as the other system tests add one for the test user.
FAKETIME_DROP_IN = f'/etc/systemd/user/{UNIT}.d/50-quendrel-test-faketime.conf'
# Every user's manager logs at debug level: which job's transaction
# installed quendrel's start shows only there.
MANAGER_DEBUG = '/etc/systemd/user.conf.d/50-quendrel-test-debug.conf'

# logind's journal message for a new session: "New session c1 of user
# lightdm." (252), "New session 'c1' of user 'lightdm' with class 'greeter'
# and type 'x11'." (257).
NEW_SESSION = re.compile(r"New session '?([^' ]+?)'? of user '?([^' ]+?)'?[ .]")
# The user manager's debug messages about a client's job and the jobs that
# its transaction installed, each after the unit's name and a colon on 252.
ENQUEUING = 'Trying to enqueue job '
INSTALLED = re.compile(rf'Installed new job {re.escape(UNIT)}/(start|restart) as \d+')


class DesktopMachine(Machine):
    """A booted desktop root with a display manager, the test user and
    quendrel's package; the display manager starts when the test says so.
    A subclass names the display manager's unit and its greeter's user, and
    says how a login and a logout happen."""

    display_manager = None
    greeter_user = None

    def __init__(self, release, desktop, installation, lower, kind):
        super().__init__(release, 'dbus-daemon', installation, None, lower, kind=kind)
        self.desktop = desktop

    def _configure(self):
        super()._configure()
        self.write_file(XSERVER, XSERVER_SCRIPT.encode(), 0o755, owner=0)
        pam_env = self.host_path(PAM_ENV)
        pam_env.write_text(pam_env.read_text() + PAM_ENV_LINE)
        self.write_file(FAKETIME_DROP_IN, faketime_drop_in(self).encode(), owner=0)
        self.write_file(MANAGER_DEBUG, b'[Manager]\nLogLevel=debug\n', owner=0)

    def _log_in(self):
        # As root enables it for every user after installing the package.
        self.systemctl('--global', 'enable', UNIT)

    def start_display_manager(self):
        self.systemctl('start', self.display_manager)

    # Logins

    def next_login(self, seen):
        """Wait until a greeter's session, then one of the test user's, is
        seat0's active session, neither of them in seen; return their IDs."""
        def active_of(user):
            session = self.logins.active_session()
            return session and session not in seen and self.logins.session_user(session) == user \
                and session
        greeter = wait_until(lambda: active_of(self.greeter_user), LOGIN_TIMEOUT, 0.05,
                             what=f"{self.display_manager}'s greeter to be seat0's active "
                                  'session')
        self._at_greeter(greeter)
        session = wait_until(lambda: active_of(TEST_USER), LOGIN_TIMEOUT, 0.05,
                             what=f'{self.display_manager} to log {TEST_USER} in (the active '
                                  'session on seat0)')
        return greeter, session

    def _at_greeter(self, greeter):
        """What the user does at the greeter for the display manager to log
        them in."""

    def log_out(self, session):
        raise NotImplementedError

    def user_jobs(self):
        """The jobs queued in the test user's manager ('' when it does not run)."""
        result = self.user_systemctl('list-jobs', '--no-legend', check=False)
        return result.stdout.decode().strip() if result.returncode == 0 else ''

    # What the machine recorded

    def new_sessions(self):
        """{session ID: user} for every session that logind announced (a user
        manager's own sessions of class manager on 257 too)."""
        found = {}
        for fields in self.journal('_SYSTEMD_UNIT=systemd-logind.service'):
            match = NEW_SESSION.match(fields.get('MESSAGE') or '')
            if match:
                found[match[1]] = match[2]
        return found

    def greeter_sessions(self):
        """The IDs of every session of the greeter's user so far."""
        return {session for session, user in self.new_sessions().items()
                if user == self.greeter_user}

    def quendrel_start_jobs(self, since):
        """[(time, job)] for every start or restart job of quendrel's unit
        that the test user's manager installed since then: job is the one that
        a client asked for (UNIT/TYPE/MODE) and whose transaction brought it."""
        out = self.root_run(['journalctl', '--no-pager', '-o', 'json',
                             '--output-fields=MESSAGE,_SOURCE_REALTIME_TIMESTAMP',
                             f'_UID={TEST_UID}', '_COMM=systemd']).stdout
        found = []
        asked = None
        for line in out.splitlines():
            entry = Entry(json.loads(line))
            message = entry.message or ''
            if ENQUEUING in message:
                asked = message.split(ENQUEUING, 1)[1]
            elif INSTALLED.search(message):
                at = entry.fields.get('_SOURCE_REALTIME_TIMESTAMP') \
                    or entry.fields['__REALTIME_TIMESTAMP']
                if int(at) / 1e6 >= since:
                    found.append((int(at) / 1e6, asked))
        return found

    def autostart_units(self, pattern='app-quendrel*'):
        """The units of the test user's manager that match pattern, loaded or
        not: the autostart generator names an entry's unit app-NAME@autostart."""
        out = self.user_systemctl('list-units', '--all', '--no-legend', '--plain', pattern).stdout
        return [line.split()[0] for line in out.decode().splitlines() if line.strip()]

    def generated_autostart_units(self):
        """The units that the autostart generator wrote for the test user's
        manager (its generator.late directory)."""
        listing = self.user_run(['ls', f'/run/user/{TEST_UID}/systemd/generator.late'],
                                check=False).stdout.decode().split()
        return [name for name in listing if name.endswith('@autostart.service')]

    def locked_hint(self, session):
        result = self.root_run(['loginctl', 'show-session', session, '-p', 'LockedHint',
                                '--value'], check=False)
        return result.stdout.strip() == b'yes'

    def bus_peer(self, name):
        """(uid, program) of the process behind a unique name on the system
        bus, or None once it is gone."""
        def ask(method):
            result = self.root_run(['busctl', 'call', '--json=short', 'org.freedesktop.DBus',
                                    '/org/freedesktop/DBus', 'org.freedesktop.DBus', method,
                                    's', name], check=False)
            return json.loads(result.stdout)['data'][0] if result.returncode == 0 else None
        pid, uid = ask('GetConnectionUnixProcessID'), ask('GetConnectionUnixUser')
        if pid is None or uid is None:
            return None
        program = self.root_run(['readlink', f'/proc/{pid}/exe'], check=False)
        return uid, program.stdout.decode().strip()

    def user_bus_call(self, destination, path, interface, member):
        """A method call on the test user's session bus: its reply's data."""
        out = self.user_run(['busctl', '--user', '--json=short', '--timeout=5', 'call',
                             destination, path, interface, member]).stdout
        return json.loads(out)['data']

    def describe(self):
        parts = [super().describe()]
        for title, command in (
                (f'{self.display_manager} journal',
                 ['journalctl', '--no-pager', '-o', 'short-precise', '-u', self.display_manager,
                  '-n', '100']),
                ('X server arguments', ['cat', XSERVER_ARGUMENTS]),
                # The user managers' debug messages left out.
                ('journal above debug, last 150 lines',
                 ['journalctl', '--no-pager', '-o', 'short-precise', '-p', 'info', '-n', '150']),
                *self.logs()):
            result = self.root_run(command, check=False, env=['SYSTEMD_BUS_TIMEOUT=2'])
            parts.append(f'--- {title}:\n'
                         f'{(result.stdout + result.stderr).decode(errors="replace")}')
        return '\n'.join(parts)

    def logs(self):
        """(title, command) of what else a failing test's report shows."""
        return ()
