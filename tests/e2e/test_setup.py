"""quendrel from start to the session report: the journal gate, set-up's
journal entries, the requests to logind, the chosen session, the key ID and
the report on stdout, against the real binary."""

import os
import random
import signal
import socket
import time

import dbus
import pytest

from tests.common.account import TEST_GID, TEST_UID, TEST_USER
from tests.common.expected import (
    EMPTY_RECORD, KEY_FILE, own_record, record, report, session_path, user_error)
from tests.common.waiting import wait_until
from tests.rig import UNSET
from tests.rig.accounts import OTHER_UID, Account
from tests.rig.files import make_dir, write_file
from tests.rig.journal import (
    GETTING_USER_ENTRY, OPENING_ENTRY, SETUP_DONE_ENTRIES, START_ENTRY, JournalListener,
    assert_entries, connection_failed_entry, key_failed_entry, user_failed_entry)
from tests.rig.logind import SEAT0_PATH, SEAT_IFACE

from .fault_inputs import (
    BUS_ADDRESSES, KEY_FILES, UNUSABLE_REPLIES, UNWRITABLE_STDOUT, connection_error, key_error,
    stale_socket)

KEY = b'K3Y-0042'
# Time that a finished set-up gets to do anything more (it should not).
SETTLE = 0.2


def ours(session_id='c5', seat='seat0'):
    return own_record(session_id, seat)


def expect_run(rig, daemon, entries, stdout):
    """The daemon writes exactly stdout after exactly entries, then goes on
    running without writing or logging anything more."""
    wait_until(lambda: len(daemon.stdout()) >= len(stdout) or not daemon.alive()
               or len(rig.journal.snapshot()) >= len(entries), what='set-up to end')
    # The report follows the last entry after three more bus round trips.
    assert daemon.wait_stdout(len(stdout)) == stdout
    assert_entries(rig.journal, entries)
    if daemon.chunks:
        assert daemon.chunks[0].entries_before == len(entries), 'report before set-up ended'
    time.sleep(SETTLE)
    assert daemon.alive()
    assert daemon.stdout() == stdout
    assert_entries(rig.journal, entries)
    assert daemon.stderr() == b''


@pytest.fixture
def seated(rig, logind):
    """seat0's active session is c5 of the test user, among others; key KEY."""
    logind.add_session('c2', 'seat0', 1001, 'bob', False)
    logind.add_session('c7', 'seat1', TEST_UID, TEST_USER, True)
    rig.seated('c5', KEY, logind)
    logind.watch_properties(SEAT0_PATH)
    return logind


# The run that goes right

@pytest.mark.parametrize('stdout', ['pipe', 'file'])
def test_reports_active_session_and_key_then_keeps_running(rig, seated, stdout):
    daemon = rig.launch(stdout=stdout)

    expect_run(rig, daemon, SETUP_DONE_ENTRIES, report(ours(), KEY))
    assert [args for _, args in seated.calls('GetSeat')] == [['seat0']]
    assert [args for _, args in seated.calls('Get', SEAT0_PATH)] == [[SEAT_IFACE, 'ActiveSession']]
    assert [args for _, args in seated.calls('ListSessions')] == [[]]
    assert seated.calls('LockSession') == []
    # The logind connection stays open.
    assert len(rig.buses[0].connections_of(TEST_UID)) == 1


@pytest.mark.parametrize('variable', [UNSET, ''], ids=['variable unset', 'variable empty'])
def test_default_system_bus_address(rig, seated, variable):
    daemon = rig.launch(bus_address=variable, system_bus=rig.buses[0])

    expect_run(rig, daemon, SETUP_DONE_ENTRIES, report(ours(), KEY))
    assert len(seated.calls('GetSeat')) == 1


def test_account_is_the_real_uids(rig, seated):
    # Only the real uid has an entry in the daemon's passwd; the key file must
    # be readable under the effective one. The bus is found at both addresses,
    # as a program with uid != euid may ignore DBUS_SYSTEM_BUS_ADDRESS.
    rig.write_key(KEY, 0o644)
    daemon = rig.launch(euid=OTHER_UID, system_bus=rig.buses[0])

    expect_run(rig, daemon, SETUP_DONE_ENTRIES, report(ours(), KEY))


def test_waits_without_using_the_processor(rig, seated):
    daemon = rig.launch()
    expect_run(rig, daemon, SETUP_DONE_ENTRIES, report(ours(), KEY))

    before = daemon.cpu_seconds()
    time.sleep(0.5)
    assert daemon.cpu_seconds() - before <= 0.05


# The journal gate

def unreachable_journal(rig, kind, finalizer):
    """(directory to mount at /run/systemd/journal, listener there or None)."""
    if kind == 'no journal directory':
        return None, None
    directory = make_dir(rig.dir / 'bad-journal')
    target = directory / 'socket'
    if kind == 'socket of root with mode 0600':
        listener = JournalListener(directory, mode=0o600)
        finalizer(listener.close)
        return directory, listener
    if kind == 'regular file':
        write_file(target, b'', 0o666)
    elif kind == 'stale socket':
        stale_socket(target)
    elif kind == 'stream socket':
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(str(target))
        os.chmod(target, 0o666)
        sock.listen(1)
        finalizer(sock.close)
    else:
        assert kind == 'no socket'
    return directory, None


@pytest.mark.parametrize('kind', [
    'no journal directory', 'no socket', 'regular file', 'stale socket', 'stream socket',
    'socket of root with mode 0600'])
def test_exits_at_once_when_journal_unreachable(rig, request, kind):
    directory, listener = unreachable_journal(rig, kind, request.addfinalizer)
    trap = rig.trap()
    rig.write_key(KEY)
    started = time.monotonic()
    daemon = rig.launch(bus_address=trap.address, journal=directory)

    assert daemon.wait_exit() == 0
    assert time.monotonic() - started < 2.0
    assert daemon.stdout() == b''
    assert daemon.stderr() == b''
    assert trap.accepted() == 0, 'opened a bus connection'
    assert rig.journal.snapshot() == []
    if listener is not None:
        assert listener.snapshot() == []


# Opening the logind connection

@pytest.mark.parametrize('kind', [
    'socket missing', 'socket missing, a bus at the default address', 'variable empty',
    'variable unset', 'malformed address', 'regular file', 'stale socket', 'peer hangs up',
    'bus refuses the uid'])
def test_unopened_connection_reports_empty_session_and_key(rig, kind):
    rig.write_key(KEY)
    launch = BUS_ADDRESSES[kind](rig)
    daemon = rig.launch(**launch)

    expect_run(rig, daemon,
               [START_ENTRY, OPENING_ENTRY,
                connection_failed_entry(connection_error(kind, launch))],
               report(EMPTY_RECORD, b''))
    for stub in rig.stubs:
        assert stub.calls('GetSeat') == [] and stub.calls('ListSessions') == []


# The user database

def test_unknown_uid_skips_the_rest_but_keeps_the_connection(rig, seated):
    daemon = rig.launch(account=None)

    expect_run(rig, daemon,
               [START_ENTRY, OPENING_ENTRY, GETTING_USER_ENTRY,
                user_failed_entry(user_error(TEST_UID))],
               report(EMPTY_RECORD, b''))
    assert seated.calls('GetSeat') == [] and seated.calls('ListSessions') == []
    assert len(rig.buses[0].connections_of(TEST_UID)) == 1


# Choosing the session: each case sets up the stand-in and returns the record
# expected in the report.

C1 = session_path('c1')


def another_users_session(logind):
    logind.add_session('c1')
    logind.add_session('c2', uid=1000, user='alice')
    return record('c2', 1000, 'alice', 'seat0', session_path('c2'))


def active_in_the_middle(logind):
    for session_id in ('c1', 'c2', 'c3'):
        logind.add_session(session_id)
    logind.activate('c2')
    return ours('c2')


def seat_path_from_getseat(logind):
    logind.add_session('c1')
    logind.add_session('c9', seat='elsewhere')
    logind.override('GetSeat', 's', 'o',
                    'ret = dbus.ObjectPath("/org/freedesktop/login1/seat/" '
                    '+ ("elsewhere" if args[0] == "seat0" else args[0]))')
    return ours('c9', seat='elsewhere')


def shorter_path_listed_later(logind):
    # c1's path is a prefix of the active c12's.
    logind.add_session('c12')
    logind.add_session('c1', uid=1000, user='alice')
    logind.activate('c12')
    return ours('c12')


def longer_path_listed_later(logind):
    logind.add_session('c1')
    logind.add_session('c12', uid=1000, user='alice')
    logind.activate('c1')
    return ours('c1')


def later_duplicate(logind):
    logind.add_session('c1')
    logind.set_sessions([('c1', TEST_UID, TEST_USER, 'seat0', C1),
                         ('c3', 1000, 'alice', 'seat0', session_path('c3')),
                         ('c8', 1002, 'carol', 'seat9', C1),
                         ('c4', 1003, 'dave', 'seat0', session_path('c4'))])
    return record('c8', 1002, 'carol', 'seat9', C1)


def extra_members(logind):
    logind.add_session('c1')
    logind.set_sessions([('c1', TEST_UID, TEST_USER, 'seat0', C1, 'extra', 7)], 'a(sussosu)')
    return ours('c1')


def active_struct_with_extra_member(logind):
    logind.add_session('c1')
    logind.set_active_session(dbus.Struct(('c1', dbus.ObjectPath(C1), 'extra'), signature='sos'))
    return ours('c1')


def no_session(reply):
    """A reply of the shared fault inputs: no session is chosen."""
    def setup(logind):
        logind.add_session('c1')
        UNUSABLE_REPLIES[reply](logind)
        return EMPTY_RECORD
    return setup


CHOICES = {
    "another user's session is chosen": another_users_session,
    'active session listed between others': active_in_the_middle,
    'seat path comes from GetSeat': seat_path_from_getseat,
    'shorter path listed after the active one': shorter_path_listed_later,
    'longer path listed after the active one': longer_path_listed_later,
    'later duplicate of the active path wins': later_duplicate,
    'list elements with extra members': extra_members,
    'active session struct with an extra member': active_struct_with_extra_member,
    'no listed session has the active path': no_session('ActiveSession a path that no session has'),
    'no seat0': no_session('GetSeat answers an error'),
    'GetSeat answers a string': no_session('GetSeat answers a string'),
    'ActiveSession cannot be read': no_session('ActiveSession cannot be read'),
    'ListSessions fails': no_session('ListSessions fails'),
    'empty session list': no_session('ListSessions an empty array'),
    'list elements with four members': no_session('ListSessions a(suss)'),
    'list element UID not unsigned': no_session('ListSessions a(sisso)'),
    'list element members out of order': no_session('ListSessions a(ssuso)'),
    'list element Path a string': no_session('ListSessions a(susss)'),
    'ActiveSession a plain object path': no_session('ActiveSession a plain object path'),
    'ActiveSession a plain string': no_session('ActiveSession a plain string'),
    'ActiveSession of one member': no_session('ActiveSession (o)'),
    'ActiveSession second member a string': no_session('ActiveSession (ss)'),
    'ActiveSession members swapped': no_session('ActiveSession (os)'),
}


@pytest.mark.parametrize('case', list(CHOICES))
def test_chosen_session(rig, logind, case):
    expected = CHOICES[case](logind)
    rig.write_key(KEY)
    daemon = rig.launch()

    expect_run(rig, daemon, SETUP_DONE_ENTRIES, report(expected, KEY))
    assert [args for _, args in logind.calls('GetSeat')] == [['seat0']]
    assert len(logind.calls('ListSessions')) == 1


# The key ID

KEYS = {
    'one line with its line feed': b'K3Y-0042\n',
    'several lines': b'first\nsecond\n\nfourth',
    'NUL bytes and invalid UTF-8': b'\x00\xff\xfe\xc3\x28 \r\t\x00end\x80',
    'empty': b'',
    'larger than a pipe buffer': random.Random(4711).randbytes(300_000),
}


@pytest.mark.parametrize('name', list(KEYS))
def test_key_reported_byte_for_byte(rig, seated, name):
    rig.write_key(KEYS[name])
    daemon = rig.launch()

    expect_run(rig, daemon, SETUP_DONE_ENTRIES, report(ours(), KEYS[name]))


def home_beyond_the_suggested_buffer(rig):
    """A home whose passwd entry is larger than the buffer that the C
    library suggests for a lookup (sysconf(_SC_GETPW_R_SIZE_MAX)), so that
    the first getpwuid_r fails with ERANGE; the key is there."""
    suggested = os.sysconf('SC_GETPW_R_SIZE_MAX')
    home = rig.dir
    while len(str(home)) < max(suggested, 1024) + 256:
        home = make_dir(home / ('h' * 200), 0o755, TEST_UID, TEST_GID)
    account = Account(home=str(home))
    assert len(account.line()) > suggested
    write_file(home / KEY_FILE, KEY, 0o600, TEST_UID, TEST_GID)
    return account


@pytest.mark.parametrize('home', ['of the rig', 'beyond the suggested lookup buffer'])
def test_key_comes_from_the_user_database_home(rig, seated, home):
    # $HOME names a directory with another key, and the working directory
    # holds none (see Rig.launch).
    account = rig.account if home == 'of the rig' else home_beyond_the_suggested_buffer(rig)
    if account is not rig.account:
        rig.key_path.unlink()
    daemon = rig.launch(account=account)

    expect_run(rig, daemon, SETUP_DONE_ENTRIES, report(ours(), KEY))


@pytest.mark.parametrize('held', ['bus', 'logind'])
def test_each_step_is_logged_before_it_is_taken(rig, seated, held):
    """With the bus or logind held (SIGSTOP), the journal shows the step
    that waits for it, and set-up goes on once it runs again."""
    peer = rig.buses[0].proc if held == 'bus' else seated.proc
    logged = [START_ENTRY, OPENING_ENTRY] if held == 'bus' else SETUP_DONE_ENTRIES
    peer.send_signal(signal.SIGSTOP)
    try:
        daemon = rig.launch()
        rig.journal.wait_entries(len(logged))
        time.sleep(SETTLE)
        assert_entries(rig.journal, logged)
        assert daemon.stdout() == b''
    finally:
        peer.send_signal(signal.SIGCONT)

    expect_run(rig, daemon, SETUP_DONE_ENTRIES, report(ours(), KEY))


@pytest.mark.parametrize('kind', [
    'missing', 'a directory', 'not readable by the user', 'home directory missing',
    'home of / without a key file'])
def test_unreadable_key_is_logged_and_reported_empty(rig, seated, kind):
    rig.key_path.unlink()
    launch = KEY_FILES[kind](rig)
    daemon = rig.launch(**launch)

    expect_run(rig, daemon, SETUP_DONE_ENTRIES + [key_failed_entry(key_error(kind, rig, launch))],
               report(ours(), b''))


# A report that cannot be written

@pytest.mark.parametrize('stdout', list(UNWRITABLE_STDOUT.values()))
def test_failed_report_write_neither_kills_nor_logs(rig, seated, stdout):
    daemon = rig.launch(stdout=stdout)

    rig.journal.wait_entries(len(SETUP_DONE_ENTRIES))
    # The report is written right after the last entry; give it time to fail.
    time.sleep(SETTLE * 2)
    assert daemon.alive(), f'exited with {daemon.returncode}'
    assert_entries(rig.journal, SETUP_DONE_ENTRIES)
    assert daemon.stderr() == b''
