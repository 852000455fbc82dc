"""Faults around quendrel, on a clock sped up a thousandfold: replies of the
wrong shape, odd session texts, spoilt key files and accounts, bus addresses
that lead nowhere, a journal that goes away, an unwritable stdout and a huge
session list. Whatever goes wrong, the daemon reports and logs exactly what it
found, goes on running, and goes on with its lock cycles without spinning.

Peers that die mid-run (logind stand-in killed or restarted, bus daemon
killed) and a flood of signals are in test_lock_loop.py."""

import dataclasses
import os
import random
import socket

import pytest

from tests.common.account import TEST_GID, TEST_UID, TEST_USER
from tests.common.expected import own_record, record, report, session_path, user_error
from tests.common.schedule import Schedule
from tests.common.waiting import TIMEOUT, wait_until
from tests.rig.files import write_file
from tests.rig.journal import (
    GETTING_USER_ENTRY, LOCKING_ENTRY, OPENING_ENTRY, SETUP_DONE_ENTRIES, START_ENTRY,
    JournalListener, connection_failed_entry, entry_pairs, key_failed_entry, user_failed_entry)

from .fault_inputs import (
    BUS_ADDRESSES, KEY_FILES, UNUSABLE_REPLIES, UNWRITABLE_STDOUT, connection_error, key_error)

# The daemon's clock 1000 times faster; a wait allows 5 s on top.
SCHEDULE = Schedule(speed=1000, margin=5.0)
# Lock cycles over which the processor time is measured: well over a second.
STRETCH = 5
# Two wake-ups a cycle cost next to nothing; a loop that spins burns the
# whole stretch.
CPU_BOUND = 0.1

KEY = b'K3Y-0042'
C1 = session_path('c1')


def ours(session_id='c1'):
    return own_record(session_id)


# Watching the daemon

def stdout_size(daemon):
    """Bytes on stdout so far, without joining a large report on every poll."""
    if daemon.stdout_path is not None:
        return daemon.stdout_path.stat().st_size
    return sum(len(chunk.data) for chunk in list(daemon.chunks))


def requests(stub, recorded=True):
    """The IDs of the LockSession requests that reached the stand-in."""
    if recorded:
        return [call.id for call in stub.lock_calls()]
    # A LockSession of the test's own does not record its calls.
    return [args[0] for _, args in stub.calls('LockSession')]


def assert_journal(journal, expected):
    """Every entry is PRIORITY then MESSAGE, and the entries equal expected
    followed by nothing but lock entries; returns how many of those came."""
    got = entry_pairs(journal)
    locks = len(got) - len(expected)
    assert locks >= 0 and got == expected + [LOCKING_ENTRY] * locks
    return locks


def measure_cycles(rig, daemon, schedule=SCHEDULE):
    """Processor time of STRETCH lock cycles, once the loop is under way."""
    start = len(rig.journal.lock_entries())
    before = daemon.cpu_seconds()
    rig.journal.wait_lock_entries(start + STRETCH, STRETCH * schedule.period + schedule.margin,
                                  daemon)
    used = daemon.cpu_seconds() - before
    assert used < CPU_BOUND, f'{used:.2f} s of CPU over {STRETCH} lock cycles'


# The faults of set-up: each row arranges the world and says what set-up must
# log and report, and what every lock request must carry.

@dataclasses.dataclass
class Case:
    entries: list  # set-up's journal entries, exactly
    stdout: bytes = None  # the report, exactly; None where it cannot be read
    lock_id: str = None  # the ID of every LockSession; None: there is no connection
    stub: object = None
    launch: dict = dataclasses.field(default_factory=dict)
    recorded_locks: bool = True  # False when the row replaced LockSession
    setup_within: float = TIMEOUT  # real seconds for set-up; exceeding it is a failure
    # How much faster the daemon's clock runs. Its wait for any reply is
    # bounded on that clock: a row whose stand-in takes long to answer needs a
    # slower one.
    schedule: Schedule = SCHEDULE


def unchosen(reply):
    """A reply of the shared fault inputs, which must leave no session
    chosen: the key is still read, and every lock request carries an empty
    ID."""
    def case(rig):
        stub = rig.seated('c1', KEY)
        UNUSABLE_REPLIES[reply](stub)
        return Case(SETUP_DONE_ENTRIES, report(record(), KEY), '', stub)
    return case


def chosen(signature, row):
    """A session list whose element c1 must be chosen and reported as expected."""
    def case(rig):
        stub = rig.seated('c1', KEY)
        stub.set_sessions([row], signature)
        session_id, uid, user, seat = row[:4]
        expected = record(session_id, uid, user, seat, C1)
        return Case(SETUP_DONE_ENTRIES, report(expected, KEY), session_id, stub)
    return case


def lock_answers_a_value(rig):
    stub = rig.seated('c1', KEY)
    stub.override('LockSession', 's', 's', 'ret = "not what a lock answers"')
    return Case(SETUP_DONE_ENTRIES, report(ours(), KEY), 'c1', stub, recorded_locks=False)


def key_file(arrange, entries, key=b'', setup_within=TIMEOUT):
    """The key file as arrange leaves it, with the launch arguments that
    arrange returns; the session is still chosen."""
    def case(rig):
        stub = rig.seated('c1', None)
        launch = arrange(rig)
        return Case(entries, report(ours(), key), 'c1', stub, launch, setup_within=setup_within)
    return case


def unreadable_key(kind, setup_within=TIMEOUT):
    """A key file of the shared inputs: its failure logged, reported empty."""
    def case(rig):
        stub = rig.seated('c1', None)
        launch = KEY_FILES[kind](rig)
        return Case(SETUP_DONE_ENTRIES + [key_failed_entry(key_error(kind, rig, launch))],
                    report(ours(), b''), 'c1', stub, launch, setup_within=setup_within)
    return case


def key_a_symlink_to_a_file(rig):
    target = write_file(rig.dir / 'key-elsewhere', KEY + b'\n', 0o644, TEST_UID, TEST_GID)
    os.symlink(target, rig.key_path)
    return {}


def empty_key(rig):
    rig.write_key(b'')
    return {}


BINARY_KEY = bytes(range(256)) * 4
LARGE_KEY = random.Random(4712).randbytes(64 << 20)


def binary_key(rig):
    rig.write_key(BINARY_KEY)
    return {}


def large_key(rig):
    rig.write_key(LARGE_KEY)
    return {'stdout': 'file'}


def no_passwd_entry(rig):
    # The connection is open before the lookup fails: the lock loop uses it.
    stub = rig.seated('c1', KEY)
    return Case([START_ENTRY, OPENING_ENTRY, GETTING_USER_ENTRY,
                 user_failed_entry(user_error(TEST_UID))],
                report(record(), b''), '', stub, {'account': None})


def unopened(kind):
    """No connection: set-up says why, the report is empty, and each lock
    cycle still logs with nothing to send the request over."""
    def case(rig):
        rig.write_key(KEY)
        launch = BUS_ADDRESSES[kind](rig)
        return Case([START_ENTRY, OPENING_ENTRY,
                     connection_failed_entry(connection_error(kind, launch))],
                    report(record(), b''), launch=launch)
    return case


def unwritable_stdout(mode):
    def case(rig):
        return Case(SETUP_DONE_ENTRIES, None, 'c1', rig.seated('c1', KEY), {'stdout': mode})
    return case


SESSIONS = 100_000
ACTIVE_INDEX = SESSIONS - 7


def many_sessions(rig):
    stub = rig.seated('c1', KEY)
    # Built inside the stand-in: sending the rows as code would not scale.
    stub.override('ListSessions', '', 'a(susso)',
                  f'ret = [("s%d" % i, {TEST_UID}, "{TEST_USER}", "seat0", '
                  f'"/org/freedesktop/login1/session/s%d" % i) for i in range({SESSIONS})]')
    stub.activate(f's{ACTIVE_INDEX}')
    # The stand-in takes seconds to build and send the list: at x100 the
    # daemon waits 3.3 s for it.
    return Case(SETUP_DONE_ENTRIES, report(ours(f's{ACTIVE_INDEX}'), KEY), f's{ACTIVE_INDEX}', stub,
                setup_within=60, schedule=Schedule(speed=100, margin=SCHEDULE.margin))


CASES = {
    # Replies of the wrong shape
    'GetSeat answers a string': unchosen('GetSeat answers a string'),
    'GetSeat answers an error': unchosen('GetSeat answers an error'),
    'ActiveSession a bare string': unchosen('ActiveSession a plain string'),
    'ActiveSession (ss)': unchosen('ActiveSession (ss)'),
    'ActiveSession (o)': unchosen('ActiveSession (o)'),
    'ActiveSession an empty array of (so)': unchosen('ActiveSession an empty array of (so)'),
    'ActiveSession a variant of a variant': unchosen('ActiveSession a variant of a variant'),
    'ListSessions a(sus)': unchosen('ListSessions a(sus)'),
    'ListSessions a(ssuso)': unchosen('ListSessions a(ssuso)'),
    'ListSessions as': unchosen('ListSessions as'),
    'ListSessions an empty array': unchosen('ListSessions an empty array'),
    'ListSessions a structure, not an array': unchosen('ListSessions a structure, not an array'),
    'ListSessions element with extra members': chosen(
        'a(sussoasv)', ('c1', TEST_UID, TEST_USER, 'seat0', C1, ['x', 'y'], 7)),
    'LockSession answers a value': lock_answers_a_value,
    # Session texts are printed, and sent back to lock, unchanged
    'session texts with braces, blanks and colons': chosen(
        'a(susso)', ('{c1} x:y', TEST_UID, 'a b: }{', ' seat:0 ', C1)),
    'session texts with non-ASCII characters': chosen(
        'a(susso)', ('sé€', TEST_UID, 'Jürgen Ünal 😀', 'sitz\u00a0null', C1)),
    'session texts with a tab and a line feed': chosen(
        'a(susso)', ('c\t1', TEST_UID, 'two\nlines', 'seat\r0', C1)),
    # The key file
    'key file missing': unreadable_key('missing'),
    'key file of mode 000': unreadable_key('of mode 000'),
    'key file a directory': unreadable_key('a directory'),
    'key file a symlink to a file': key_file(key_a_symlink_to_a_file, SETUP_DONE_ENTRIES,
                                             KEY + b'\n'),
    'key file a dangling symlink': unreadable_key('a dangling symlink'),
    'key file empty': key_file(empty_key, SETUP_DONE_ENTRIES),
    'key file of every byte value': key_file(binary_key, SETUP_DONE_ENTRIES, BINARY_KEY),
    'key file of 64 MiB': key_file(large_key, SETUP_DONE_ENTRIES, LARGE_KEY),
    'key file a FIFO without a writer': unreadable_key('a FIFO without a writer', setup_within=3),
    'key file larger than memory': unreadable_key('larger than memory'),
    # The user database
    'no passwd entry for the uid': no_passwd_entry,
    'home directory /': unreadable_key('home of / without a key file'),
    # The bus address
    'bus address unset': unopened('variable unset'),
    'bus address empty': unopened('variable empty'),
    'bus address malformed': unopened('malformed address'),
    'bus socket missing': unopened('socket missing'),
    'bus peer closes at once': unopened('peer hangs up'),
    'bus peer never authenticates': unopened('peer never authenticates'),
    # Standard output
    **{f'stdout {name}': unwritable_stdout(mode) for name, mode in UNWRITABLE_STDOUT.items()},
    # Size
    f'{SESSIONS} sessions': many_sessions,
}

@pytest.mark.parametrize('name', list(CASES))
def test_keeps_locking_through(rig, name):
    case = CASES[name](rig)
    daemon = rig.launch(faketime=case.schedule.faketime, **case.launch)

    # Set-up ends with the report; the lock loop is under way once it logs.
    rig.journal.wait_lock_entries(1, case.setup_within + 2 * case.schedule.period, daemon)
    if case.stdout is not None:
        wait_until(lambda: stdout_size(daemon) >= len(case.stdout) or not daemon.alive(),
                   what=f'{len(case.stdout)} bytes on stdout')
        assert daemon.stdout() == case.stdout
    measure_cycles(rig, daemon, case.schedule)

    assert_journal(rig.journal, case.entries)
    if case.stdout is not None:
        assert stdout_size(daemon) == len(case.stdout), 'wrote more than the report'
    if case.stub is not None:
        # Each lock entry goes out just before its request: between cycles
        # there are as many requests as entries.
        sent = wait_until(lambda: (ids := requests(case.stub, case.recorded_locks)) and
                          len(ids) == len(rig.journal.lock_entries()) and ids,
                          what='a request per lock entry')
        assert set(sent) == {case.lock_id}
    for trap in rig.traps:
        assert trap.accepted() == 1, 'dialled the bus again'
    assert daemon.stderr() == b''


# The journal going away mid-run

def block_journal(path):
    """A socket at path whose queue is full and never read: a journal that
    does not keep up."""
    sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sink.bind(str(path))
    os.chmod(path, 0o666)
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    filler.setblocking(False)
    try:
        while True:
            filler.sendto(b'MESSAGE=filler\n', str(path))
    except BlockingIOError:
        pass
    filler.close()
    return sink


@pytest.mark.parametrize('gone', ['socket removed', 'stale socket', 'queue full'])
def test_locks_on_without_the_journal_and_logs_to_a_new_one(rig, gone):
    stub = rig.seated('c1', KEY)
    daemon = rig.launch(faketime=SCHEDULE.faketime)
    rig.journal.wait_lock_entries(2, TIMEOUT, daemon)

    old = rig.journal
    old.close()
    blocker = None
    if gone != 'stale socket':
        old.path.unlink()
    if gone == 'queue full':
        blocker = block_journal(old.path)
    sent = len(stub.lock_calls())
    before = daemon.cpu_seconds()
    wait_until(lambda: len(stub.lock_calls()) >= sent + STRETCH,
               STRETCH * SCHEDULE.period + SCHEDULE.margin, what=f'{STRETCH} lock requests without a journal')
    used = daemon.cpu_seconds() - before
    assert daemon.alive(), f'exited with {daemon.returncode}'
    assert used < CPU_BOUND, f'{used:.2f} s of CPU over {STRETCH} lock cycles'

    # A journal back at the same path gets the later entries.
    if blocker is not None:
        blocker.close()
    if os.path.lexists(old.path):
        old.path.unlink()
    rig.journal = JournalListener(old.dir)
    rig.journal.wait_lock_entries(2, 2 * SCHEDULE.period + SCHEDULE.margin, daemon)

    assert assert_journal(old, SETUP_DONE_ENTRIES) >= 2
    assert assert_journal(rig.journal, []) >= 2
    assert set(requests(stub)) == {'c1'}
    assert daemon.alive()
    assert daemon.stdout() == report(ours(), KEY)
    assert daemon.stderr() == b''

