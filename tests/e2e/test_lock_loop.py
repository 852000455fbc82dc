"""The lock loop on a sped-up clock: when the lock requests go out, what they
carry, and that nothing around the daemon stops them or makes it spin."""

import fcntl
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from tests.common import FLOOD_SCRIPT, procfs
from tests.common.account import TEST_UID
from tests.common.expected import own_record, record, report
from tests.common.schedule import REPLY_BOUND, Schedule
from tests.common.waiting import wait_until
from tests.rig.accounts import OTHER_UID
from tests.rig.journal import (
    GETTING_SESSION_ENTRY, LOCKING_ENTRY, OPENING_ENTRY, SETUP_DONE_ENTRIES, START_ENTRY,
    assert_entries, connection_failed_entry)

# libfaketime runs the daemon's clock 100 times faster than the real one; a
# wait allows 2 s on top of what it waits for.
SCHEDULE = Schedule(speed=100, margin=2.0)
# How far a request may land from its due time, in real seconds: ten seconds
# of the daemon's clock, room for a loaded two-core machine.
TOLERANCE = SCHEDULE.real(10)
KEY = b'K3Y'
# Larger than a pipe's buffer: a report of it cannot be written while
# nobody reads the pipe.
STUCK_KEY = bytes(range(256)) * 1024


def setup_end(rig):
    """Arrival of set-up's last entry: the lock loop starts right after it."""
    return rig.journal.wait_message(GETTING_SESSION_ENTRY[1]).time


def wait_requests(logind, count, timeout):
    return wait_until(lambda: (calls := logind.lock_calls()) and len(calls) >= count and
                      all(c.answered for c in calls[:count]) and calls,
                      timeout, what=f'{count} answered LockSession requests')


def assert_spaced(times, first_due, period, what):
    """times[0] is due at first_due, each later one period after the one before."""
    assert times[0] - first_due == pytest.approx(0, abs=TOLERANCE), f'first {what}'
    for before, after in zip(times, times[1:]):
        assert after - before == pytest.approx(period, abs=TOLERANCE), f'{what} spacing'


@pytest.fixture
def seated(rig, logind):
    """seat0's active session is c5 of the test user; key KEY."""
    return rig.seated('c5', KEY, logind)


@pytest.mark.parametrize('case', ['chosen session', 'no session chosen', 'requests refused',
                                  'stdout never read'])
def test_locks_on_schedule(rig, seated, case):
    """The first lock after set-up, then one a period after each reply, each
    announced first; however long standard output takes to take the report,
    the schedule is the same."""
    expected_id = 'c5'
    launch = {}
    if case == 'no session chosen':
        seated.set_sessions([])
        expected_id = ''
    elif case == 'requests refused':
        seated.set_lock_reply(error_name='org.freedesktop.login1.NoSuchSession')
    elif case == 'stdout never read':
        rig.write_key(STUCK_KEY)
        launch = {'stdout': 'held-pipe'}
    daemon = rig.launch(faketime=SCHEDULE.faketime, **launch)
    start = setup_end(rig)

    first = wait_requests(seated, 1, SCHEDULE.due(1))
    # Announced before it was sent: the entry was queued before the request left.
    assert len(rig.journal.lock_entries()) >= 1
    if case == 'chosen session':
        # Unlocking is logind's business; the next cycle locks again all the same.
        seated.mock().UnlockSession('c5', dbus_interface='org.freedesktop.login1.Manager')
    calls = wait_requests(seated, 4, SCHEDULE.due(5))

    assert [c.id for c in calls] == [expected_id] * len(calls)
    assert first[0].requested - start >= SCHEDULE.first - 0.05, 'locked before it was due'
    assert_spaced([c.requested for c in calls[:4]], start + SCHEDULE.first, SCHEDULE.period,
                  'request')
    assert [c.requested - r.answered for r, c in zip(calls, calls[1:4])] == \
        pytest.approx([SCHEDULE.period] * 3, abs=TOLERANCE)
    if case == 'requests refused':
        assert all(c.error for c in calls)
    entries = [(e.priority, e.message) for e in rig.journal.snapshot()]
    assert entries[:len(SETUP_DONE_ENTRIES)] == SETUP_DONE_ENTRIES
    assert entries[len(SETUP_DONE_ENTRIES):] in ([LOCKING_ENTRY] * len(calls),
                                                 [LOCKING_ENTRY] * (len(calls) + 1))
    assert daemon.alive()
    if case == 'stdout never read':
        # The daemon has been inside its report all along; read now, it is whole.
        expected = report(own_record('c5'), STUCK_KEY)
        assert fcntl.fcntl(daemon.held_stdout, fcntl.F_GETPIPE_SZ) < len(expected)
        assert daemon.read_held(len(expected)) == expected


def test_no_request_before_thirty_seconds(rig, seated):
    """On the real clock: set up, reported, and nothing sent to lock yet."""
    daemon = rig.launch()
    assert daemon.wait_stdout(1) != b''
    time.sleep(1.0)
    assert seated.lock_calls() == []
    assert_entries(rig.journal, SETUP_DONE_ENTRIES)


def test_slow_reply_is_awaited_and_delays_the_schedule(rig, seated):
    """A reply 100 s late (past sd-bus's 25 s default) is waited for, and the
    next request comes a period after it arrived."""
    delay = 100 / SCHEDULE.speed
    seated.set_lock_reply(delay=delay)
    rig.launch(faketime=SCHEDULE.faketime)
    start = setup_end(rig)

    calls = wait_requests(seated, 3,
                          SCHEDULE.first + 3 * (SCHEDULE.period + delay) + SCHEDULE.margin)

    assert [c.error for c in calls[:3]] == ['', '', '']
    assert [c.answered - c.requested for c in calls[:3]] == \
        pytest.approx([delay] * 3, abs=TOLERANCE)
    assert_spaced([c.requested for c in calls[:3]], start + SCHEDULE.first,
                  SCHEDULE.period + delay, 'request')
    # Each request is announced before it goes out, not once it is answered.
    announced = [e.time for e in rig.journal.lock_entries()[:3]]
    assert [a < c.answered - delay / 2 for a, c in zip(announced, calls)] == [True] * 3, \
        f'lock entries at {announced}, requests answered at {[c.answered for c in calls[:3]]}'


def test_without_a_connection_each_cycle_still_logs(rig):
    rig.write_key(KEY)
    address = f'unix:path={rig.dir}/no-bus'
    daemon = rig.launch(bus_address=address, faketime=SCHEDULE.faketime)
    start = setup_end_of_failed_open(rig, address)

    wait_until(lambda: len(rig.journal.lock_entries()) >= 3, SCHEDULE.due(4),
               what='three lock cycles')
    entries = rig.journal.lock_entries()
    assert_spaced([e.time for e in entries[:3]], start + SCHEDULE.first, SCHEDULE.period,
                  'lock entry')
    assert daemon.alive()
    assert daemon.stdout() == report(record(), b'')


def setup_end_of_failed_open(rig, address):
    entries = rig.journal.wait_entries(3)
    assert_entries(rig.journal, [
        START_ENTRY, OPENING_ENTRY,
        connection_failed_entry(f'connect to {address}: No such file or directory')])
    return entries[-1].time


# Faults around the daemon. The clock runs faster here: the point is that the
# cycles go on and cost nothing, not their exact timing.
QUICK = Schedule(speed=1000, margin=5.0)


def wait_lock_entries(rig, count):
    rig.journal.wait_lock_entries(count, QUICK.due(count + 1))


@pytest.mark.parametrize('fault', ['logind stand-in killed', 'logind stand-in restarted',
                                   'bus daemon killed'])
def test_keeps_its_schedule_when_peers_die(rig, seated, fault):
    daemon = rig.launch(faketime=QUICK.faketime)
    wait_requests(seated, 2, QUICK.due(3))

    if fault == 'bus daemon killed':
        rig.buses[0].kill()
    else:
        seated.kill()
    if fault == 'logind stand-in restarted':
        # A fresh stand-in: sessions and overrides are gone, the lock log stays.
        seated.start()
        seated.add_session('c5')
    seen = len(rig.journal.lock_entries())
    wait_lock_entries(rig, seen + 2)
    cpu_before = daemon.cpu_seconds()
    wait_lock_entries(rig, seen + 22)
    cpu_used = daemon.cpu_seconds() - cpu_before

    assert daemon.alive()
    # Twenty cycles of two wake-ups each: a busy loop would burn seconds.
    assert cpu_used < 0.1, f'{cpu_used:.2f} s of CPU over 20 cycles'
    calls = seated.lock_calls()
    if fault == 'logind stand-in restarted':
        after = [c for c in calls if c.requested > calls[1].answered]
        assert len(after) >= 20 and {c.id for c in after} == {'c5'}
    entries = rig.journal.snapshot()
    assert [(e.priority, e.message) for e in entries[len(SETUP_DONE_ENTRIES):]] == \
        [LOCKING_ENTRY] * (len(entries) - len(SETUP_DONE_ENTRIES))
    assert daemon.stderr() == b''


SANITIZED = 'ASAN_OPTIONS' in os.environ
# Messages a second from all flooding clients together; 0 is as fast as they
# can send (some 50,000 from two clients on a quiet machine). A sanitized
# daemon handles each message several times slower, so its flood is lighter:
# the margins stay the same.
FLOOD_RATE = 8000 if SANITIZED else 0


class Flood:
    """Clients of the bus that send to one unique name until stopped, as
    another local user (OTHER_UID): no more than anyone may do on a system
    bus. The script goes in on standard input, so that the user need not be
    able to read this tree."""

    def __init__(self, bus, destination, kind, clients, rate):
        self.procs = []
        for _ in range(clients):
            with open(FLOOD_SCRIPT, 'rb') as script:
                self.procs.append(subprocess.Popen(
                    ['setpriv', f'--reuid={OTHER_UID}', f'--regid={OTHER_UID}', '--clear-groups',
                     '--', '/usr/bin/python3', '-', bus.address, destination, kind,
                     f'--rate={rate / clients}'],
                    stdin=script, stdout=subprocess.PIPE, stderr=subprocess.STDOUT))

        self.reports = [[] for _ in self.procs]
        self.readers = [threading.Thread(target=self._read, args=(proc, reports), daemon=True)
                        for proc, reports in zip(self.procs, self.reports)]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(proc, reports):
        for line in proc.stdout:
            try:
                reports.append(json.loads(line))
            except ValueError:
                reports.append({'sent': 0, 'output': line.decode(errors='replace')})

    def running(self):
        return all(p.poll() is None for p in self.procs)

    def stop(self):
        """Stop the clients; return what each printed, second by second:
        {'sent': messages so far, 'errors': {error name: count}}."""
        for proc in self.procs:
            proc.kill()
            proc.wait(10)
        for reader in self.readers:
            reader.join(10)
        return [list(reports) for reports in self.reports]


@pytest.mark.parametrize('kind, clients', [('signal', 2), ('call', 1)],
                         ids=['signals', 'method calls'])
def test_a_sustained_flood_neither_moves_nor_stops_the_locks(rig, seated, kind, clients):
    """Anyone on a system bus may send signals to any unique name for as long
    as it likes; method calls the bus refuses, but should they come through,
    sd-bus answers them with errors. The daemon keeps none of it, and every
    request goes out on time."""
    env = {}
    if SANITIZED:
        # AddressSanitizer holds freed memory back to catch its reuse; what
        # is measured here is what the daemon keeps.
        env['ASAN_OPTIONS'] = os.environ['ASAN_OPTIONS'] + (
            ':quarantine_size_mb=0:thread_local_quarantine_size_kb=0'
            ':allocator_release_to_os_interval_ms=0')
    daemon = rig.launch(faketime=SCHEDULE.faketime, env=env)
    wait_requests(seated, 1, SCHEDULE.due(1))
    [name] = rig.buses[0].connections_of(TEST_UID)
    before = procfs.resident_kib(daemon.pid)

    flood = Flood(rig.buses[0], name, kind, clients, FLOOD_RATE)
    try:
        # Three whole cycles with the flood going on throughout.
        calls = wait_requests(seated, 4, 3 * (SCHEDULE.period + TOLERANCE) + SCHEDULE.margin)
        grown = procfs.resident_kib(daemon.pid) - before
        lasted = flood.running()
    finally:
        sent = flood.stop()
    flooded = sum(reports[-1]['sent'] for reports in sent if reports)
    what = f'what each client sent and got back, second by second: {sent}'

    assert lasted, f'a flooding client died; {what}'
    # Counted once a second, so up to a second short of the whole flood. The
    # bus refuses method calls from another user to the daemon, and logs
    # each refusal, which makes it the slower flood.
    floor = (FLOOD_RATE or 10_000) if kind == 'signal' else 2_000
    assert flooded >= (3 * SCHEDULE.period - 1) * floor, f'no flood to speak of; {what}'
    if kind == 'call':
        refused = sum(reports[-1]['errors'].get('org.freedesktop.DBus.Error.AccessDenied', 0)
                      for reports in sent if reports)
        assert refused >= flooded * 0.9, f'the bus let calls through; {what}'
    assert [c.error for c in calls] == [''] * len(calls)
    assert {c.id for c in calls} == {'c5'}
    late = [(c.requested - before_it.answered - SCHEDULE.period) * SCHEDULE.speed
            for before_it, c in zip(calls, calls[1:4])]
    assert all(-1 <= seconds <= 10 for seconds in late), \
        f'daemon seconds late: {late}; {what}'
    assert grown < 16 * 1024, f'grew by {grown} KiB; {what}'
    assert daemon.alive()


def test_keeps_its_schedule_without_its_bus(rig, seated):
    """The bus daemon killed in the middle of a wait: every later request
    fails at once, and the cycles go on at their pace without spinning."""
    daemon = rig.launch(faketime=SCHEDULE.faketime)
    [first] = wait_requests(seated, 1, SCHEDULE.due(1))
    rig.buses[0].kill()
    cpu_before = daemon.cpu_seconds()

    wait_until(lambda: len(rig.journal.lock_entries()) >= 4,
               3 * (SCHEDULE.period + TOLERANCE) + SCHEDULE.margin,
               what='three lock entries after the bus was killed')
    cpu_used = daemon.cpu_seconds() - cpu_before

    entries = rig.journal.lock_entries()
    assert_spaced([first.answered] + [e.time for e in entries[1:4]], first.answered,
                  SCHEDULE.period,
                  'lock entry')
    # Three cycles of one wake-up each: a loop that spins would burn seconds.
    assert cpu_used < 0.1, f'{cpu_used:.2f} s of CPU over three cycles'
    assert daemon.alive()


# Replies that are slow, late or never come.

# Real seconds a held daemon stays held after its reply went out.
HELD = 1.5


def test_descriptors_from_another_user_cannot_hold_up_a_reply(rig, seated):
    """The system bus queues at most 64 passed descriptors for a connection
    and refuses a reply that meets a full queue, without telling either side.
    Another local user sends signals with 16 descriptors each to the daemon's
    unique name while the daemon is held (SIGSTOP, as on a busy machine) and
    a reply is due. The daemon takes no descriptors, so the bus refuses the
    signals instead, and the reply gets through: the next request comes a period
    after the daemon took it in, not a period after giving it up."""
    delay = 50 / SCHEDULE.speed
    seated.set_lock_reply(delay=delay)
    daemon = rig.launch(faketime=SCHEDULE.faketime)
    wait_requests(seated, 1, SCHEDULE.first + delay + SCHEDULE.margin)
    [name] = rig.buses[0].connections_of(TEST_UID)
    descriptors = procfs.descriptors(daemon.pid)

    wait_until(lambda: len(seated.lock_calls()) >= 2,
               SCHEDULE.period + TOLERANCE + SCHEDULE.margin, what='the second request')
    daemon.signal(signal.SIGSTOP)
    # Three clients: the bus takes at most 64 descriptors in from each.
    flood = Flood(rig.buses[0], name, 'fds', 3, 0)
    try:
        wait_until(lambda: seated.lock_calls()[1].answered is not None,
                   what='the reply to go out during the flood')
        # The moment the daemon is held for, after the reply went out: the
        # flood goes on meanwhile, and a queue that took descriptors would
        # long be full.
        time.sleep(HELD)
    finally:
        daemon.signal(signal.SIGCONT)
        resumed = time.monotonic()
        sent = flood.stop()
    what = f'what the flooding clients sent and got back, second by second: {sent}'

    calls = wait_until(lambda: len(c := seated.lock_calls()) >= 3 and c,
                       SCHEDULE.period + SCHEDULE.bound + SCHEDULE.margin,
                       what=f'the third request; {what}')
    assert calls[2].requested - resumed == pytest.approx(SCHEDULE.period, abs=TOLERANCE), what
    assert procfs.descriptors(daemon.pid) == descriptors, what
    # Ten messages, 160 descriptors, at the least: dbus-daemon refuses each to
    # its sender.
    last = [reports[-1] for reports in sent if reports]
    assert sum(r['sent'] for r in last) >= 10, f'no flood to speak of; {what}'
    refused = sum(r['errors'].get('org.freedesktop.DBus.Error.NotSupported', 0) for r in last)
    assert refused >= 10, what
    assert daemon.alive()


@pytest.mark.parametrize('delay, answered', [(0.9 * REPLY_BOUND, True), (1.2 * REPLY_BOUND, False),
                                             (1_000_000, False)],
                         ids=['slow, within the bound', 'late, after the bound', 'never'])
def test_no_reply_is_awaited_longer_than_one_period(rig, seated, delay, answered):
    """A request unanswered for the bound after it went out counts as
    failed: nothing is logged, it is not retried, and the next request goes
    out a period later.
    A reply that comes after that is dropped."""
    seated.set_lock_reply(delay=delay / SCHEDULE.speed)
    daemon = rig.launch(faketime=SCHEDULE.faketime)
    start = setup_end(rig)
    span = SCHEDULE.period + (delay / SCHEDULE.speed if answered else SCHEDULE.bound)

    calls = wait_until(lambda: len(c := seated.lock_calls()) >= 3 and c,
                       SCHEDULE.first + 2 * span + SCHEDULE.margin, what='three lock requests')

    assert_spaced([c.requested for c in calls[:3]], start + SCHEDULE.first, span, 'request')
    assert {c.id for c in calls} == {'c5'}
    entries = [(e.priority, e.message) for e in rig.journal.snapshot()]
    assert entries[:len(SETUP_DONE_ENTRIES)] == SETUP_DONE_ENTRIES
    assert set(entries[len(SETUP_DONE_ENTRIES):]) == {LOCKING_ENTRY}
    assert daemon.alive()
    assert daemon.stderr() == b''


def test_set_up_calls_unanswered_count_as_failed(rig, seated):
    """logind held (SIGSTOP) through set-up: GetSeat and then ListSessions
    are each given up after the bound, so no session is chosen, as when they
    fail, and nothing is logged; the key is read all the same. The replies
    that logind sends once it runs again are dropped, and the locks go on."""
    seated.proc.send_signal(signal.SIGSTOP)
    try:
        daemon = rig.launch(faketime=SCHEDULE.faketime)
        start = setup_end(rig)
        expected = report(record(), KEY)
        got = daemon.wait_stdout(len(expected), timeout=2 * SCHEDULE.bound + TOLERANCE + 5)
        reported = time.monotonic()
    finally:
        seated.proc.send_signal(signal.SIGCONT)

    assert got == expected
    # Two calls, each given up at the bound.
    assert reported - start == pytest.approx(2 * SCHEDULE.bound, abs=TOLERANCE + 0.05)
    calls = wait_requests(seated, 2, SCHEDULE.due(2))
    assert [c.id for c in calls[:2]] == ['', '']
    entries = [(e.priority, e.message) for e in rig.journal.snapshot()]
    assert entries[:len(SETUP_DONE_ENTRIES)] == SETUP_DONE_ENTRIES
    assert set(entries[len(SETUP_DONE_ENTRIES):]) == {LOCKING_ENTRY}
    assert daemon.alive()
