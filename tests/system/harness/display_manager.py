"""A machine that a real display manager logs the test user into.

LightDM with its GTK greeter shows the greeter on seat0 first (a session of
class greeter of the system user lightdm, with a user manager of its own),
then logs the test user in once its autologin timeout has passed, into Xfce
or GNOME Flashback, on the same X server: an Xvfb. The root is the desktop
root of scripts/debian-root for the machine's release, and quendrel its
Debian package for that release, installed as users install it (`dpkg -i`,
then `systemctl --global enable quendrel`).

A container is not hardware. Three things differ, and each is mended here
(NOTES.md says what happens without them):
- it has no VTs, and logind refuses seat0 sessions that name one, so PAM's
  environment sets XDG_VTNR to 0;
- it has no display, and LightDM's X server is Xorg on a VT, so the X
  server command is Xvfb behind a wrapper that drops the VT arguments, and
  LightDM does not wait for logind to call seat0 graphical;
- systemd-nspawn withholds CAP_IPC_LOCK, without which LightDM crashes once
  a password reaches it (libgcrypt's secure memory).

GDM cannot run in a container at all (it needs /dev/tty0 and a console);
the order of its login is modelled by test_desktop_login.py.
"""

import re

from tests.common.account import TEST_USER

from .container import Machine
from .layout import UNIT
from .timing import wait_until
from .unit import faketime_drop_in

# LightDM's session names for the desktops of machines.DESKTOPS.
SESSIONS = {'xfce': 'xfce', 'flashback': 'gnome-flashback-metacity'}
# The user that LightDM's greeter runs as (Debian's lightdm package makes it).
GREETER = 'lightdm'
# How long the greeter stays in front before LightDM logs the user in.
AUTOLOGIN_TIMEOUT = 5
# A desktop's start-up on a loaded two-core machine: X, the greeter, PAM, the
# user's manager, the session manager and its autostart. Reaching it is a
# failure.
LOGIN_TIMEOUT = 120.0

XSERVER = '/usr/local/libexec/quendrel-test-xserver'
XSERVER_SCRIPT = r'''#!/bin/sh
# LightDM's X server, in a container: Xvfb with LightDM's arguments but for
# those about VTs, which a container does not have. exec keeps LightDM as
# the parent, so that Xvfb's ready signal (SIGUSR1) reaches it.
for arg do
    shift
    case $arg in
        vt[0-9]* | -novtswitch | -sharevts | -keeptty) ;;
        *) set -- "$@" "$arg" ;;
    esac
done
exec /usr/bin/Xvfb "$@" -screen 0 1024x768x24
'''

LIGHTDM_CONF = '/etc/lightdm/lightdm.conf.d/50-quendrel-test.conf'


def lightdm_conf(session):
    return f'''[LightDM]
# seat0 has no DRM device in a container.
logind-check-graphical=false

[Seat:*]
greeter-session=lightdm-gtk-greeter
xserver-command={XSERVER}
autologin-user={TEST_USER}
autologin-user-timeout={AUTOLOGIN_TIMEOUT}
autologin-session={session}
user-session={session}
'''


# PAM's environment for every service: logind refuses a seat0 session with a
# VT number on a seat without VTs.
PAM_ENV_LINE = 'XDG_VTNR OVERRIDE=0\n'

# quendrel on a sped-up clock, for every user's manager: an observer's
# drop-in, as the other system tests add one for the test user.
FAKETIME_DROP_IN = f'/etc/systemd/user/{UNIT}.d/50-quendrel-test-faketime.conf'

# logind's journal message for a new session: "New session c1 of user
# lightdm." (252), "New session 'c1' of user 'lightdm' with class 'greeter'
# and type 'x11'." (257).
NEW_SESSION = re.compile(r"New session '?([^' ]+?)'? of user '?([^' ]+?)'?[ .]")


class DesktopMachine(Machine):
    """A booted desktop root with LightDM, the test user and quendrel's
    package; LightDM starts when the test says so."""

    nspawn_options = ('--capability=CAP_IPC_LOCK',)

    def __init__(self, release, desktop, installation, lower):
        assert desktop in SESSIONS, desktop
        super().__init__(release, 'dbus-daemon', installation, None, lower,
                         kind=f'lightdm-{desktop}')
        self.desktop = desktop

    def _configure(self):
        super()._configure()
        self.write_file(XSERVER, XSERVER_SCRIPT.encode(), 0o755, owner=0)
        self.write_file(LIGHTDM_CONF, lightdm_conf(SESSIONS[self.desktop]).encode(), owner=0)
        pam_env = self.host_path('/etc/security/pam_env.conf')
        pam_env.write_text(pam_env.read_text() + PAM_ENV_LINE)
        self.write_file(FAKETIME_DROP_IN, faketime_drop_in(self).encode(), owner=0)

    def _log_in(self):
        # As root enables it for every user after installing the package.
        self.systemctl('--global', 'enable', UNIT)

    def start_display_manager(self):
        self.systemctl('start', 'lightdm.service')

    def next_login(self, seen):
        """Wait until a greeter's session, then one of the test user's, is
        seat0's active session, neither of them in seen; return their IDs."""
        def active_of(user):
            session = self.logins.active_session()
            return session and session not in seen and self.logins.session_user(session) == user \
                and session
        greeter = wait_until(lambda: active_of(GREETER), LOGIN_TIMEOUT, 0.05,
                             what="LightDM's greeter to be seat0's active session")
        session = wait_until(lambda: active_of(TEST_USER), LOGIN_TIMEOUT, 0.05,
                             what=f'LightDM to log {TEST_USER} in (the active session on seat0)')
        return greeter, session

    def log_out(self, session):
        self.root_run(['loginctl', 'terminate-session', session])

    def new_sessions(self):
        """{session ID: user} for every session that logind announced."""
        found = {}
        for fields in self.journal('_SYSTEMD_UNIT=systemd-logind.service'):
            match = NEW_SESSION.match(fields.get('MESSAGE') or '')
            if match:
                found[match[1]] = match[2]
        return found

    def describe(self):
        parts = [super().describe()]
        for title, command in (
                ('lightdm journal', ['journalctl', '--no-pager', '-o', 'short-precise',
                                     '-u', 'lightdm.service', '-n', '100']),
                ('lightdm.log', ['tail', '-n', '60', '/var/log/lightdm/lightdm.log'])):
            result = self.root_run(command, check=False, env=['SYSTEMD_BUS_TIMEOUT=2'])
            parts.append(f'--- {title}:\n'
                         f'{(result.stdout + result.stderr).decode(errors="replace")}')
        return '\n'.join(parts)
