"""LightDM logging the test user into Xfce or GNOME Flashback.

LightDM with its GTK greeter shows the greeter on seat0 first, then logs the
test user in once its autologin timeout has passed, on the greeter's X
server. The test logs out of Xfce with `loginctl terminate-session` and of
GNOME Flashback through its session manager, and LightDM shows a new greeter
and logs the user in again. Besides what every desktop
machine mends (display_manager.py), a container needs two things for
LightDM (NOTES.md says what happens without them):
- seat0 has no DRM device, so LightDM does not wait for logind to call it
  graphical;
- systemd-nspawn withholds CAP_IPC_LOCK, without which LightDM crashes once
  a password reaches it (libgcrypt's secure memory).

Xfce's screen locker, light-locker, locks by asking LightDM for a greeter:
a new greeter session becomes seat0's active one, and with the autologin
timeout it logs the user back in 5 s later, again and again (NOTES.md).
"""

from tests.common.account import TEST_USER

from .display_manager import XSERVER, DesktopMachine

# LightDM's session names for its desktops.
SESSIONS = {'xfce': 'xfce', 'flashback': 'gnome-flashback-metacity'}
# How long the greeter stays in front before LightDM logs the user in.
AUTOLOGIN_TIMEOUT = 5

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


class LightDMMachine(DesktopMachine):
    """A booted desktop root with LightDM, the test user and quendrel's
    package."""

    nspawn_options = ('--capability=CAP_IPC_LOCK',)
    display_manager = 'lightdm.service'
    # The user that LightDM's greeter runs as (Debian's lightdm package makes it).
    greeter_user = 'lightdm'

    def __init__(self, release, desktop, installation, lower):
        assert desktop in SESSIONS, desktop
        super().__init__(release, desktop, installation, lower, kind=f'lightdm-{desktop}')

    def _configure(self):
        super()._configure()
        self.write_file(LIGHTDM_CONF, lightdm_conf(SESSIONS[self.desktop]).encode(), owner=0)

    def log_out(self, session):
        if self.desktop == 'flashback':
            # As its Log Out does once confirmed: ended from outside,
            # gnome-session may hold its shutdown for 90 s (NOTES.md).
            self.user_run(['busctl', '--user', 'call', 'org.gnome.SessionManager',
                           '/org/gnome/SessionManager', 'org.gnome.SessionManager', 'Logout',
                           'u', '1'])
        else:
            self.root_run(['loginctl', 'terminate-session', session])

    def logs(self):
        return (('lightdm.log', ['tail', '-n', '60', '/var/log/lightdm/lightdm.log']),)
