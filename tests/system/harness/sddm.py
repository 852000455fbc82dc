"""SDDM logging the test user into KDE Plasma's X11 session.

SDDM shows its greeter (Debian's Breeze theme) on seat0, a session of class
greeter of the system user sddm. It has no autologin that shows the greeter
first, so the test types the password at the greeter with xdotool, as a
person would, once the greeter's window has the input focus (the test user,
the only one, is preselected). It logs out as Plasma's Log Out does, through
org.kde.Shutdown on the user's bus, and SDDM shows a new greeter. Besides
what every desktop machine mends (display_manager.py), a container needs
for SDDM (NOTES.md says what happens without each):
- SDDM makes a display only on a seat that logind calls graphical, and
  seat0 of a container has no master device: a udev database record that
  systemd-tmpfiles writes at boot, before logind starts, makes tty0 one;
- SDDM 0.19 (Debian 12) gives its sessions VT 7, and its PAM services read
  PAM's environment only after pam_systemd: they read it before as well;
- a relogin waits until the test user's manager has no job left: Plasma 6's
  start fails while the last session's units are still stopping.
"""

import os
from pathlib import Path

from tests.common.account import TEST_USER

from .display_manager import LOGIN_TIMEOUT, XSERVER, DesktopMachine
from .processes import descendants
from .timing import wait_until

PASSWORD = 'quendrel-test-password'

SDDM_CONF = '/etc/sddm.conf.d/50-quendrel-test.conf'
SDDM_CONF_TEXT = f'''[X11]
ServerPath={XSERVER}
'''

# logind's seat0 can be graphical when a device with the master-of-seat tag
# belongs to it: a udev database record for tty0 (c4:0), in place before
# logind enumerates its devices at start. /run is the container's tmpfs, so
# tmpfiles writes it there at boot.
SEAT_RECORD = '/etc/tmpfiles.d/quendrel-test-seat.conf'
SEAT_RECORD_TEXT = r'''d /run/udev/data 0755 root root -
f /run/udev/data/c4:0 0644 root root - I:1\nG:seat\nG:master-of-seat\nQ:seat\nQ:master-of-seat\nV:1\n
d /run/udev/tags/seat 0755 root root -
f /run/udev/tags/seat/c4:0 0644 root root -
d /run/udev/tags/master-of-seat 0755 root root -
f /run/udev/tags/master-of-seat/c4:0 0644 root root -
'''

# SDDM's PAM services; on Debian 12 each reads PAM's environment only after
# common-session (pam_systemd), too late for its XDG_VTNR.
PAM_SERVICES = ('/etc/pam.d/sddm', '/etc/pam.d/sddm-greeter')
COMMON_SESSION = '@include common-session\n'
EARLY_PAM_ENV = 'session required pam_env.so\n'

# The greeter's program, by release (SDDM 0.19 with Qt 5, 0.21 with Qt 6).
GREETERS = {'debian12': '/usr/bin/sddm-greeter', 'debian13': '/usr/bin/sddm-greeter-qt6'}
# The X window class of the greeter's window, a prefix of both programs' names.
GREETER_CLASS = 'sddm-greeter'


class SDDMMachine(DesktopMachine):
    """A booted Plasma root with SDDM, the test user and quendrel's package."""

    display_manager = 'sddm.service'
    greeter_user = 'sddm'

    def __init__(self, release, desktop, installation, lower):
        assert desktop == 'plasma', desktop
        super().__init__(release, desktop, installation, lower, kind=f'sddm-{desktop}')

    def _configure(self):
        super()._configure()
        self.write_file(SDDM_CONF, SDDM_CONF_TEXT.encode(), owner=0)
        self.write_file(SEAT_RECORD, SEAT_RECORD_TEXT.encode(), owner=0)
        if self.release == 'debian12':
            for service in PAM_SERVICES:
                path = self.host_path(service)
                text = path.read_text()
                assert COMMON_SESSION in text, f'{service}: {text}'
                path.write_text(text.replace(COMMON_SESSION, EARLY_PAM_ENV + COMMON_SESSION, 1))

    def _log_in(self):
        super()._log_in()
        self.root_run(['chpasswd'], input=f'{TEST_USER}:{PASSWORD}\n'.encode(), stdin=None)
        # logind reads the seat record when it enumerates its devices at start.
        wait_until(lambda: self.root_run(['loginctl', 'show-seat', 'seat0', '-p', 'CanGraphical',
                                          '--value'], check=False).stdout.strip() == b'yes',
                   what=f'seat0 to be graphical ({SEAT_RECORD} read by logind at its start)')

    def log_out(self, session):
        # What Plasma's Log Out does once confirmed.
        self.user_run(['busctl', '--user', 'call', 'org.kde.Shutdown', '/Shutdown',
                       'org.kde.Shutdown', 'logout'])

    # The greeter

    def greeter_display(self):
        """The environment (DISPLAY=, XAUTHORITY=) of the newest greeter
        process, or None while there is none."""
        found = []
        for pid in descendants(self.leader):
            try:
                if os.readlink(f'/proc/{pid}/exe') != GREETERS[self.release]:
                    continue
                environ = Path(f'/proc/{pid}/environ').read_bytes().split(b'\0')
                # Field 22 of stat, the start time, after the command's name.
                started = int(Path(f'/proc/{pid}/stat').read_text().rsplit(')', 1)[1].split()[19])
            except (OSError, IndexError, ValueError):
                continue
            env = [item.decode() for item in environ
                   if item.startswith((b'DISPLAY=', b'XAUTHORITY='))]
            if any(item.startswith('DISPLAY=') for item in env):
                found.append((started, env))
        return max(found)[1] if found else None

    def xdotool(self, env, *args):
        result = self.root_run(['xdotool', *args], check=False, env=env)
        return result.stdout.decode().split() if result.returncode == 0 else []

    def _at_greeter(self, greeter):
        """Type the password at the greeter once its window has the focus."""
        wait_until(lambda: not self.user_jobs(), LOGIN_TIMEOUT, 0.1,
                   what=f"{TEST_USER}'s manager to finish the last session's jobs")

        def focused():
            env = self.greeter_display()
            if env is None:
                return None
            windows = self.xdotool(env, 'search', '--onlyvisible', '--class', GREETER_CLASS)
            focus = self.xdotool(env, 'getwindowfocus')
            return windows and focus and focus[0] in windows and env
        env = wait_until(focused, LOGIN_TIMEOUT, 0.05,
                         what=f"the window of greeter session {greeter} to have the focus")
        self.root_run(['xdotool', 'type', '--delay', '40', PASSWORD], env=env)
        self.root_run(['xdotool', 'key', 'Return'], env=env)

    def logs(self):
        return (
            ("the X session's log", ['tail', '-n', '40',
                                     f'/home/{TEST_USER}/.local/share/sddm/xorg-session.log']),
            ("startplasma's and ksmserver's journal", [
                'journalctl', '--no-pager', '-o', 'short-precise', '-n', '40',
                '_COMM=startplasma-x11', '_COMM=ksmserver', '_COMM=plasma_session']))
