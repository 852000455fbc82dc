"""quendrel in a desktop login, as display managers and desktops order it.

Enabled for every user (`systemctl --global enable`), the unit starts with
graphical-session.target, which a desktop starts through a target of its own
once the user's session is up and active, and stops with it at logout. A
greeter (a system user's session of class greeter) is seat0's active session
while the user's manager starts; it must never be locked, and its own manager
never runs quendrel. Desktops without the target run the XDG autostart entry
instead, at every login.

The desktop here is a target installed for the user managers that binds to
graphical-session.target (which refuses a manual start), as GNOME's
gnome-session.target does. The user lingers during these tests, so that the
manager of a login outlives it and the next login finds it running.
"""

import time

import pytest

from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import status_from_readiness, status_text

from .harness.layout import FALLBACK_UNIT, UNIT
from .harness.logins import GREETER_USER
from .harness.monitor import assert_locks as assert_sent_locks
from .harness.timing import SCHEDULE, wait_until
from .harness.unit import autostart_command

USER_MANAGER = f'user@{TEST_UID}.service'
DESKTOP_TARGET = 'quendrel-test-desktop.target'
DESKTOP_TARGET_PATH = f'/etc/systemd/user/{DESKTOP_TARGET}'
DESKTOP_TARGET_UNIT = '''[Unit]
Description=quendrel system test: a desktop's session
BindsTo=graphical-session.target
Before=graphical-session.target
'''

# Past a whole lock period of quendrel's clock: a quendrel still running would
# have asked again by then, even on a loaded machine.
QUIET = SCHEDULE.period + 1.0


class Desktop:
    """The desktop's side of a login: its target in a user's manager, and
    the autostart entry as a desktop without the target runs it."""

    def __init__(self, machine):
        self.machine = machine

    def start(self, user=TEST_USER):
        if user == TEST_USER:
            self.machine.user_systemctl('start', DESKTOP_TARGET)
        else:
            self.machine.manager_systemctl(user, 'start', DESKTOP_TARGET)

    def stop(self):
        self.machine.user_systemctl('stop', DESKTOP_TARGET)

    def autostart(self):
        """Run the entry's Exec line as the user, as a desktop does at login."""
        return self.machine.user_run(autostart_command(self.machine))


@pytest.fixture
def desktop(machine, quendrel):
    machine.write_file(DESKTOP_TARGET_PATH, DESKTOP_TARGET_UNIT.encode(), owner=0)
    machine.systemctl('--global', 'enable', UNIT)
    # Machine.restore() ends it.
    machine.logins.set_linger(True)
    quendrel.reload()
    yield Desktop(machine)
    machine.logins.end_greeter_sessions()
    # A test that failed between stopping the user's manager and starting it.
    if machine.systemctl('is-active', USER_MANAGER, check=False).returncode != 0:
        machine.systemctl('start', USER_MANAGER)
        machine.wait_user_manager()
    machine.user_systemctl('stop', DESKTOP_TARGET, check=False)
    machine.systemctl('--global', 'disable', UNIT)
    machine.host_path(DESKTOP_TARGET_PATH).unlink()
    quendrel.reload()


def settled(machine, user=TEST_USER):
    """Wait until the user's manager has no jobs left."""
    wait_until(lambda: machine.manager_systemctl(user, 'list-jobs', '--no-legend')
               .stdout.strip() == b'', what=f"{user}'s manager to finish its jobs")


def assert_never_started(quendrel, when):
    shown = quendrel.show('ActiveState', 'InvocationID', 'ConditionTimestamp')
    assert shown == {'ActiveState': 'inactive', 'InvocationID': '', 'ConditionTimestamp': ''}, \
        f'{when}: {shown}'


def assert_status_from_readiness(quendrel, session):
    status = quendrel.status_line()
    assert status_from_readiness(status_text(session, TEST_USER)).fullmatch(status), status


def assert_locks(machine, quendrel, monitor, pid, session, cycles=1):
    """quendrel's process pid asks to lock the session, and logind locks it
    and answers."""
    return assert_sent_locks(machine, monitor, quendrel.bus_name(pid), session, cycles)


def first_login(machine, quendrel, begin):
    """begin (the desktop's start or its autostart entry) in the session that
    is active now starts quendrel on the sped-up clock, which locks that
    session; return (monitor, pid, session)."""
    quendrel.faketime()
    monitor = quendrel.monitor()
    session = machine.logins.active_session()
    begin()
    pid = quendrel.wait_active()
    assert_locks(machine, quendrel, monitor, pid, session)
    return monitor, pid, session


def test_display_manager_order_locks_the_users_session_never_the_greeters(
        machine, quendrel, desktop):
    quendrel.faketime()
    monitor = quendrel.monitor()
    # The display manager's order: its greeter is in front while the user's
    # manager starts; then the user's session opens and becomes the active
    # one; then the desktop starts.
    machine.logins.end_session()
    machine.systemctl('stop', USER_MANAGER)
    greeter = machine.logins.start_greeter_session()
    machine.systemctl('start', USER_MANAGER)
    machine.wait_user_manager()
    assert machine.logins.active_session() == greeter
    # The manager reached default.target: nothing there even tried quendrel.
    assert_never_started(quendrel, "at the user manager's start")
    session = machine.logins.start_session()
    assert session != greeter and machine.logins.active_session() == session
    assert_never_started(quendrel, "at the user's login")

    desktop.start()
    pid = quendrel.wait_active()
    assert_status_from_readiness(quendrel, session)
    assert_locks(machine, quendrel, monitor, pid, session, cycles=2)

    # The greeter's own manager starts a desktop too: quendrel is tried there
    # and skipped.
    desktop.start(GREETER_USER)
    show = ['ActiveState', 'ConditionResult', 'ConditionTimestamp', 'MainPID']
    greeters = wait_until(lambda: (shown := dict(
        line.split('=', 1) for line in machine.manager_systemctl(
            GREETER_USER, 'show', UNIT, *[f'--property={p}' for p in show])
        .stdout.decode().splitlines()))['ConditionTimestamp'] and shown,
        what=f"the greeter's manager to try {UNIT}")
    settled(machine, GREETER_USER)
    assert (greeters['ActiveState'], greeters['ConditionResult'], greeters['MainPID']) == \
        ('inactive', 'no', '0'), greeters
    for unit, state in (('graphical-session.target', b'active'), (UNIT, b'inactive'),
                        (FALLBACK_UNIT, b'inactive')):
        shown = machine.manager_systemctl(GREETER_USER, 'is-active', unit, check=False)
        assert shown.stdout.strip() == state, f"{unit} in the greeter's manager: {shown.stdout}"
    assert machine.processes_running() == [(pid, TEST_UID)]

    lock_calls = monitor.calls('LockSession')
    assert lock_calls and all(c['payload']['data'] == [session] for c in lock_calls), lock_calls
    assert monitor.signals('Lock', machine.logins.session_object(greeter)) == []


def test_logout_stops_it_and_the_next_login_locks_the_new_session(machine, quendrel, desktop):
    monitor, pid, first = first_login(machine, quendrel, desktop.start)

    # Logout: the desktop ends, then the session; the manager lives on.
    desktop.stop()
    machine.logins.end_session()
    wait_until(lambda: quendrel.state() == 'inactive', what=f'{UNIT} to stop at logout')
    gone = time.time()
    time.sleep(QUIET)
    shown = quendrel.show('ActiveState', 'Result', 'MainPID')
    assert shown == {'ActiveState': 'inactive', 'Result': 'success', 'MainPID': '0'}, shown
    assert machine.systemctl('is-active', USER_MANAGER, check=False).returncode == 0
    assert machine.processes_running() == []
    after = [c for c in monitor.calls('LockSession') if c['time'] > gone]
    assert after == [], f'lock requests after logout: {after}'

    second = machine.logins.start_session()
    assert second != first
    shown = quendrel.show('ActiveState', 'MainPID')
    assert shown == {'ActiveState': 'inactive', 'MainPID': '0'}, f'started by the login: {shown}'
    desktop.start()
    again = quendrel.wait_active()
    assert again != pid
    assert_status_from_readiness(quendrel, second)
    assert_locks(machine, quendrel, monitor, again, second)


def test_autostart_entry_restarts_it_for_each_login(machine, quendrel, desktop):
    monitor, pid, first = first_login(machine, quendrel, desktop.autostart)

    # Without graphical-session.target nothing stops it at logout, and the
    # manager outlives the session.
    machine.logins.end_session()
    assert (quendrel.state(), quendrel.main_pid()) == ('active', pid)

    second = machine.logins.start_session()
    assert second != first
    desktop.autostart()
    again = quendrel.wait_active()
    assert again != pid
    assert machine.processes_running() == [(again, TEST_UID)]
    assert_status_from_readiness(quendrel, second)
    assert_locks(machine, quendrel, monitor, again, second)


# A desktop that starts the target and runs the autostart entry as well, in
# either order.
ORDERS = [('target', 'autostart entry'), ('autostart entry', 'target')]


def test_target_and_autostart_entry_together_leave_one_quendrel(machine, quendrel, desktop):
    # Each step once the manager has finished the one before, as a desktop's
    # session manager takes them (a restart that meets the start is the
    # package's scenario, test_package_life.py).
    steps = {'target': desktop.start, 'autostart entry': desktop.autostart}
    for order in ORDERS:
        for step in order:
            steps[step]()
            settled(machine)
        pid = quendrel.wait_active()
        settled(machine)
        assert machine.processes_running() == [(pid, TEST_UID)], order
        assert quendrel.main_pid() == pid, order
        assert quendrel.show('ActiveState', unit=FALLBACK_UNIT)['ActiveState'] == 'inactive'
        # Restarted or not, it is the graphical session's and ends with it.
        desktop.stop()
        wait_until(lambda: quendrel.state() == 'inactive', what=f'{UNIT} to stop ({order})')
        assert machine.processes_running() == [], order
