"""quendrel where people log in: a real display manager and a real desktop.

LightDM shows its greeter on seat0, then logs the test user in (autologin
after a timeout, so that the greeter's session is the active one while the
user's manager starts) into Xfce, which starts no graphical-session.target
and runs quendrel through the XDG autostart entry, or into GNOME Flashback,
whose gnome-session starts graphical-session.target and runs autostart
entries itself. SDDM shows its greeter, where the test types the password,
and logs the user into KDE Plasma, whose startplasma starts its own target
and with it graphical-session.target, and whose autostart entries become
units that systemd's generator makes. The package is installed and enabled
for every user as users do (harness/display_manager.py); the test logs in,
logs out (harness/lightdm.py and sddm.py say how) and logs in again, and
checks each login from logind's records, the bus and the journal: the
greeter first, quendrel started once and by the desktop's own path, the
user's session and no greeter's locked, and the screen seen locked as the
desktop's locker shows it: the session's LockedHint, set by the locker, or
on Xfce a new LightDM greeter in front (NOTES.md says why).
"""

import time
from dataclasses import dataclass

import pytest

from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import START, status_from_readiness, status_text

from .harness.commands import CommandFailed
from .harness.display_manager import LOGIN_TIMEOUT
from .harness.layout import FALLBACK_UNIT
from .harness.monitor import assert_locks
from .harness.timing import SCHEDULE, TIMEOUT, wait_until
from .harness.unit import QuendrelUnit

LOGINS = 2
# Lock requests awaited from each login's quendrel: the last of them comes
# 10 s (real) after its set-up, twice the longest that a desktop took to run
# the autostart entry after the target had started quendrel. A second start
# in the same login would have come by then.
CYCLES = 4
SEAT0 = '/org/freedesktop/login1/seat/seat0'
SESSION_INTERFACE = 'org.freedesktop.login1.Session'
# light-locker takes logind's Lock only from some 10 s after it starts, so
# that a login's fourth request is the first it takes (NOTES.md), and LightDM
# shows its greeter within a second. Waited for from the fourth request on:
# six lock periods for a light-locker that started late on a loaded two-core
# machine, and 10 s for LightDM.
LOCK_GREETER_TIMEOUT = 6 * SCHEDULE.period + 10


@dataclass(frozen=True)
class Desktop:
    """What a desktop does at a login, as the real ones showed (NOTES.md)."""
    # graphical-session.target's state: the desktop starts it, and it starts
    # quendrel, or it does not, and the autostart entry does.
    target: str
    # The job (UNIT/TYPE) that a client asked the user's manager for and
    # whose transaction started quendrel.
    start_job: str
    # The program that sets the session's LockedHint at logind's Lock, and a
    # call on the user's bus that answers true while its screen is locked;
    # None where the lock shows as a new greeter instead (light-locker asks
    # LightDM for one, and sets neither).
    locker: str = None
    locked_state: tuple = ()


DESKTOPS = {
    'xfce': Desktop('inactive', 'quendrel.service/restart'),
    'flashback': Desktop('active', 'gnome-session-x11@gnome-flashback-metacity.target/start',
                         '/usr/bin/gnome-flashback',
                         ('org.gnome.ScreenSaver', '/org/gnome/ScreenSaver',
                          'org.gnome.ScreenSaver', 'GetActive')),
    'plasma': Desktop('active', 'plasma-workspace-x11.target/start', '/usr/bin/ksmserver',
                      ('org.freedesktop.ScreenSaver', '/ScreenSaver',
                       'org.freedesktop.ScreenSaver', 'GetActive')),
}


class Login:
    def __init__(self, began, greeter, session):
        self.began = began
        self.greeter = greeter
        self.session = session
        self.ended = None
        self.pid = None
        self.bus_name = None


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


def active_sessions(monitor, since, until=float('inf')):
    """[(time, session)]: the sessions that logind made seat0's active one in
    that time, in order, from its PropertiesChanged signals (each switch
    once, none of the moments without an active session)."""
    found = []
    for signal in monitor.signals('PropertiesChanged', SEAT0):
        changed = signal['payload']['data'][1]
        if since <= signal['time'] < until and 'ActiveSession' in changed:
            session = changed['ActiveSession']['data'][0]
            if session and [s for _, s in found[-1:]] != [session]:
                found.append((signal['time'], session))
    return found


def first_active(monitor, session):
    """When logind first made the session seat0's active one."""
    return next(at for at, active in active_sessions(monitor, 0) if active == session)


def assert_started_by_its_path(machine, quendrel, desktop, login, number):
    """quendrel's unit itself was started once, by the desktop's own path,
    and ran on; its fallback never even tried; the autostart generator made
    no unit of the entry."""
    jobs = machine.quendrel_start_jobs(login.began)
    assert [job.rsplit('/', 1)[0] for _, job in jobs] == [desktop.start_job], \
        f'login {number}: the jobs whose transactions started quendrel: {jobs}'
    generated = machine.generated_autostart_units()
    assert generated and 'app-quendrel@autostart.service' not in generated, generated
    assert machine.autostart_units() == [], f'login {number}'
    shown = quendrel.show('ActiveState', 'NRestarts', 'MainPID')
    assert shown == {'ActiveState': 'active', 'NRestarts': '0', 'MainPID': str(login.pid)}, \
        f'login {number}: {shown}'
    fallback = quendrel.show('ActiveState', 'ConditionTimestamp', 'InactiveExitTimestamp',
                             unit=FALLBACK_UNIT)
    assert fallback == {'ActiveState': 'inactive', 'ConditionTimestamp': '',
                        'InactiveExitTimestamp': ''}, f'login {number}: {FALLBACK_UNIT} {fallback}'


def assert_locked_hint(machine, monitor, desktop, login, first_lock, number):
    """The desktop's locker set the session's LockedHint after quendrel's
    first Lock, and no one cleared it through the later ones; the locker
    says so itself."""
    path = machine.logins.session_object(login.session)

    def hints():
        calls = [call for call in monitor.calls('SetLockedHint', interface=SESSION_INTERFACE)
                 if call.get('path') == path]
        return machine.locked_hint(login.session) and calls
    calls = wait_until(hints, TIMEOUT, 0.05,
                       what=f"the session's LockedHint after quendrel's Lock (login {number})")
    assert {data for call in calls for data in call['payload']['data']} == {True}, calls
    assert calls[0]['time'] > first_lock, (calls[0]['time'], first_lock)
    peer = machine.bus_peer(calls[0]['sender'])
    assert peer == (TEST_UID, desktop.locker), f'SetLockedHint from {peer}'
    assert machine.user_bus_call(*desktop.locked_state) == [True], desktop.locked_state


def assert_lock_greeter(machine, monitor, login, number):
    """After quendrel's Locks a new greeter became seat0's active session,
    before anyone but quendrel had asked to lock the user's session."""
    since = first_active(monitor, login.session)

    def lock_greeter():
        switches = active_sessions(monitor, since)
        if len(switches) < 2:
            return None
        greeters = machine.greeter_sessions()
        return next(((at, s) for at, s in switches if s in greeters and s != login.greeter),
                    None)
    at, greeter = wait_until(lock_greeter, LOCK_GREETER_TIMEOUT, 0.1,
                             what=f"the locker's greeter on seat0 after quendrel's Lock "
                                  f'(login {number})')
    # The last login's quendrel may still ask for its own session until the
    # entry restarts it.
    asked = {call['sender'] for call in monitor.calls('LockSession')
             if since <= call['time'] < at and call['payload']['data'] == [login.session]}
    assert asked == {login.bus_name}, f'LockSession before greeter {greeter}: {asked}'
    path = machine.logins.session_object(login.session)
    assert [s for s in monitor.signals('Lock', path) if s['time'] < at], \
        f'greeter {greeter} came before logind locked session {login.session}'


def assert_seat_order(monitor, desktop, logins, greeters):
    """Each login's greeter, then the user's session, on seat0 until the
    logout; on a desktop whose lock is a greeter, then such greeters and the
    session in turn, each greeter new and no login's own, but that the last
    one may stay to be the next login's greeter."""
    for number, login in enumerate(logins, 1):
        order = [s for _, s in active_sessions(monitor, first_active(monitor, login.greeter),
                                                login.ended)]
        assert order[:2] == [login.greeter, login.session], f'seat0 in login {number}: {order}'
        shown, back = order[2::2], order[3::2]
        if desktop.locker is not None:
            assert not shown, f'seat0 in login {number}: {order}'
            continue
        lock_greeters = greeters - {other.greeter for other in logins}
        following = {later.greeter for later in logins[number:number + 1]}
        assert shown and set(back) <= {login.session} and len(set(shown)) == len(shown) \
            and set(shown[:-1]) <= lock_greeters and shown[-1] in lock_greeters | following, \
            f'seat0 in login {number}: {order}, greeters {sorted(greeters)}'


def test_each_login_locks_the_users_own_session_and_starts_quendrel_once(watched):
    machine, quendrel = watched
    desktop = DESKTOPS[machine.desktop]
    monitor = quendrel.monitor()
    logins = []
    seen = set()
    for number in range(1, LOGINS + 1):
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
                                    f'{number})')
        quendrel.pids.append(login.pid)
        login.bus_name = quendrel.bus_name(login.pid)
        try:
            calls = assert_locks(machine, monitor, login.bus_name, login.session, CYCLES)
        except AssertionError as error:
            now = running_for(quendrel, login.session)
            if now == login.pid:
                raise
            raise AssertionError(f'login {number}: quendrel (pid {login.pid}) was replaced '
                                 f'by pid {now} before it had asked {CYCLES} times') from error
        if desktop.locker:
            path = machine.logins.session_object(login.session)
            first_lock = next(s['time'] for s in monitor.signals('Lock', path)
                              if s['time'] >= calls[0][0]['time'])
            assert_locked_hint(machine, monitor, desktop, login, first_lock, number)
        else:
            assert_lock_greeter(machine, monitor, login, number)
        assert machine.processes_running() == [(login.pid, TEST_UID)], f'login {number}'
        target = machine.user_systemctl('is-active', 'graphical-session.target', check=False)
        assert target.stdout.strip().decode() == desktop.target, target.stdout
        assert_started_by_its_path(machine, quendrel, desktop, login, number)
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

    greeters = machine.greeter_sessions()
    paths = {signal['payload']['data'][0]: signal['payload']['data'][1]
             for signal in monitor.signals('SessionNew')}
    for login in logins:
        assert login.greeter in greeters, (login.greeter, greeters)
    assert_seat_order(monitor, desktop, logins, greeters)
    # LightDM locks sessions itself when it switches to its greeter: the
    # requests of every sender count here.
    asked = [call['payload']['data'] for call in monitor.calls('LockSession')]
    assert not [data for data in asked if data and data[0] in greeters], asked
    for number, login in enumerate(logins, 1):
        own = {tuple(call['payload']['data']) for call in monitor.calls('LockSession',
                                                                        login.bus_name)}
        assert own == {(login.session,)}, f'login {number}: quendrel asked to lock {own}'
    locked = {signal['path'] for signal in monitor.signals('Lock')}
    assert not locked & {paths[session] for session in greeters}, locked

    assert machine.processes_running() == [(logins[-1].pid, TEST_UID)]
    status = quendrel.status_line()
    assert status_from_readiness(status_text(logins[-1].session, TEST_USER)).fullmatch(status), \
        status
