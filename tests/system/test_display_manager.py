"""quendrel where people log in: a real display manager and a real desktop.

LightDM shows its greeter on seat0, then logs the test user in (autologin
after a timeout, so that the greeter's session is the active one while the
user's manager starts) into Xfce, which starts no graphical-session.target
and runs quendrel through the XDG autostart entry, or into GNOME Flashback,
whose gnome-session starts graphical-session.target and runs autostart
entries itself. The package is installed and enabled for every user as users
do (harness/display_manager.py); the test logs in, logs out with `loginctl
terminate-session` and lets LightDM log in again, and checks each login from
logind's records, the bus and the journal.
"""

import time

import pytest

from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import START, status_from_readiness, status_text

from .harness.commands import CommandFailed
from .harness.display_manager import GREETER, LOGIN_TIMEOUT
from .harness.monitor import assert_locks
from .harness.timing import wait_until
from .harness.unit import QuendrelUnit

LOGINS = 2
# Lock requests awaited from each login's quendrel: the last of them comes
# 10 s (real) after its set-up, twice the longest that a desktop took to run
# the autostart entry after the target had started quendrel. A second start
# in the same login would have come by then.
CYCLES = 4
SEAT0 = '/org/freedesktop/login1/seat/seat0'
# Whether the desktop starts graphical-session.target, which then starts
# quendrel; where it does not, the autostart entry does.
TARGET_STATE = {'xfce': b'inactive', 'flashback': b'active'}


class Login:
    def __init__(self, began, greeter, session):
        self.began = began
        self.greeter = greeter
        self.session = session
        self.ended = None
        self.pid = None


@pytest.fixture
def watched(request, desktop_machine):
    quendrel = QuendrelUnit(desktop_machine)

    def describe():
        manager = desktop_machine.systemctl('is-active', f'user@{TEST_UID}.service', check=False)
        parts = [quendrel.describe() if manager.returncode == 0
                 else f"--- {TEST_USER}'s manager is not running"]
        return '\n'.join(parts + [desktop_machine.describe()])
    request.node.quendrel_description = ('what the real peers recorded', describe)
    return desktop_machine, quendrel


def running_for(quendrel, session):
    """quendrel's pid once its unit is active with set-up's status line for
    the session, or None: until then the user's manager may not run yet, or
    still run the quendrel of the last login."""
    try:
        shown = quendrel.show('ActiveState', 'MainPID', 'StatusText')
    except CommandFailed:
        return None
    line = status_from_readiness(status_text(session, TEST_USER))
    if shown['ActiveState'] != 'active' or not line.fullmatch(shown['StatusText']):
        return None
    return int(shown['MainPID'])


def active_sessions(monitor, since, until):
    """The sessions that logind made seat0's active one in that time, in
    order, from its PropertiesChanged signals (each switch once, none of the
    moments without an active session)."""
    found = []
    for signal in monitor.signals('PropertiesChanged', SEAT0):
        changed = signal['payload']['data'][1]
        if since <= signal['time'] < until and 'ActiveSession' in changed:
            session = changed['ActiveSession']['data'][0]
            if session and found[-1:] != [session]:
                found.append(session)
    return found


def test_each_login_locks_the_users_own_session_and_starts_quendrel_once(watched):
    machine, quendrel = watched
    monitor = quendrel.monitor()
    logins = []
    seen = set()
    for number in range(LOGINS):
        began = time.time()
        if logins:
            logins[-1].ended = began
            machine.log_out(logins[-1].session)
        else:
            machine.start_display_manager()
        login = Login(began, *machine.next_login(seen))
        seen |= {login.greeter, login.session}
        logins.append(login)
        login.pid = wait_until(lambda: running_for(quendrel, login.session),
                               LOGIN_TIMEOUT, 0.1,
                               what=f'quendrel to run for session {login.session} (login '
                                    f'{number + 1})')
        quendrel.pids.append(login.pid)
        try:
            assert_locks(machine, monitor, quendrel.bus_name(login.pid), login.session, CYCLES)
        except AssertionError as error:
            now = running_for(quendrel, login.session)
            if now == login.pid:
                raise
            raise AssertionError(f'login {number + 1}: quendrel (pid {login.pid}) was replaced '
                                 f'by pid {now} before it had asked {CYCLES} times') from error
        assert machine.processes_running() == [(login.pid, TEST_UID)], f'login {number + 1}'
        target = machine.user_systemctl('is-active', 'graphical-session.target', check=False)
        assert target.stdout.strip() == TARGET_STATE[machine.desktop], target.stdout
    logins[-1].ended = time.time()

    # Only the user's quendrel, once per login: journald's records of every
    # start, whoever's (matched by message: the first entries may carry the
    # command name from before exec).
    starts = [(fields['_UID'], int(fields['_SOURCE_REALTIME_TIMESTAMP']) / 1e6)
              for fields in machine.journal(f'MESSAGE={START[1]}')]
    assert {uid for uid, _ in starts} == {str(TEST_UID)}, starts
    per_login = [len([at for _, at in starts if login.began <= at < login.ended])
                 for login in logins]
    assert per_login == [1] * LOGINS, f'starts per login: {per_login}'

    greeters = {session for session, user in machine.new_sessions().items() if user == GREETER}
    paths = {signal['payload']['data'][0]: signal['payload']['data'][1]
             for signal in monitor.signals('SessionNew')}
    for number, login in enumerate(logins, 1):
        assert login.greeter in greeters, (login.greeter, greeters)
        assert active_sessions(monitor, login.began, login.ended) == \
            [login.greeter, login.session], f'seat0 in login {number}'
    # LightDM locks sessions itself when it switches to its greeter: the
    # requests of every sender count here.
    asked = [call['payload']['data'] for call in monitor.calls('LockSession')]
    assert not [data for data in asked if data and data[0] in greeters], asked
    locked = {signal['path'] for signal in monitor.signals('Lock')}
    assert not locked & {paths[session] for session in greeters}, locked

    assert machine.processes_running() == [(logins[-1].pid, TEST_UID)]
    status = quendrel.status_line()
    assert status_from_readiness(status_text(logins[-1].session, TEST_USER)).fullmatch(status), \
        status
