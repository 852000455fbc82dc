"""What another local user and a held logind can do to quendrel's lock
requests through the real system bus, and what each bus does about it.

quendrel's connection accepts no passed descriptors, so the bus must not
queue descriptor-carrying messages for it: with a connection that took them,
another user's flood fills dbus-daemon's queue for quendrel while quendrel
is slow to read, and dbus-daemon then refuses logind's reply. And no reply
is waited for longer than the reply bound of quendrel's clock: a LockSession
left unanswered counts as failed, and the schedule goes on.

Both tests speed quendrel's clock up with libfaketime (observe.SCHEDULE).
"""

import contextlib
import json
import os
import signal
import subprocess
import time

import pytest

from tests.common import FLOOD_SCRIPT, procfs
from tests.common.account import TEST_USER
from tests.common.expected import LOCKING, SETUP_DONE, status_after_request, status_text
from tests.common.schedule import LOCK_PERIOD, NO_REPLY, REPLY_BOUND

from .machine import OBSERVE_DIR, wait_until
from .observe import EARLY, LOGIND, MANAGER, SCHEDULE, assert_span, late_margin

# How long logind is held with a LockSession in flight, in real seconds: past
# the bound, and before the next request is due a period after it.
HOLD = SCHEDULE.real(500)

# The other local user, who floods quendrel's unique name.
FLOOD_USER = 'qflood'
FLOOD_UID = 4713
FLOODER = f'{OBSERVE_DIR}/flood.py'
# The most descriptors the system bus takes in one message, and a body that
# makes each message cost the bus something.
FLOOD_DESCRIPTORS = 16
FLOOD_BODY = 64 * 1024
# dbus-daemon takes in at most 64 descriptors from one connection that it
# has not passed on yet, which holds a single flooding client to the pace of
# the reader; three fill a stopped reader's queue beyond its limit.
FLOOD_CLIENTS = 3
# Messages sent before the flood counts as started.
FLOOD_STARTED = 200
# The bus queues at most 64 passed descriptors for one connection, four
# messages' worth: ten times as many go out while quendrel is stopped.
SENT_WHILE_STOPPED = 40

# What each bus answers the sender of a descriptor-carrying signal to a
# connection that did not negotiate descriptors: dbus-daemon refuses each one
# with an error reply, dbus-broker drops it without a word. Neither delivers
# it, and neither logs it.
FD_REFUSALS = {
    'dbus-daemon': 'org.freedesktop.DBus.Error.NotSupported',
    'dbus-broker': None,
}
# The system bus's own unit, whose journal must stay quiet during the flood.
BUS_UNITS = {'dbus-daemon': 'dbus.service', 'dbus-broker': 'dbus-broker.service'}
# The count of the most descriptors the bus ever queued for a connection,
# where the bus keeps one: dbus-broker has no Debug.Stats ("Unimplemented
# functionality").
BUS_PEAK_FDS = {'dbus-daemon': 'PeakOutgoingFDs', 'dbus-broker': None}
BUS_DRIVER = 'org.freedesktop.DBus'
SYSTEM_BUS_SOCKET = '/run/dbus/system_bus_socket'


def logind_traffic(logind):
    """Match rules for busctl monitor: the calls to logind, what logind sends,
    and the errors that the bus sends logind (a refused reply), but no flood.
    On dbus-broker 33 a monitor's `destination=` rule matches every message,
    so that `busctl monitor org.freedesktop.login1` sees all traffic there,
    the flood and its descriptors too, until the bus disconnects it for its
    descriptor quota."""
    return (f"--match=sender='{LOGIND}'", f"--match=interface='{MANAGER}'",
            f"--match=type='error',sender='{BUS_DRIVER}',destination='{logind}'")


# The flooder (FLOOD_SCRIPT), run with /usr/bin/python3 as the other
# user inside the container: signals with FLOOD_DESCRIPTORS descriptors and
# FLOOD_BODY bytes each, to the name given, over FLOOD_CLIENTS connections in
# turn, as fast as it can send them, reporting every 0.1 s and once more on
# SIGTERM.
FLOOD_REPORTS = 0.1


class Flooder:
    """The flooder as the other user, in a process group of its own on the
    host's side (nsenter passes no signal on to what it runs). It is kept in
    the unit's monitors, so that the unit's reset stops it and a failing
    test's report shows what it saw."""

    def __init__(self, machine, output):
        self.machine = machine
        self.output = output
        self.process = None
        self.destination = None

    def start(self, destination):
        self.destination = destination
        command = [*self.machine.nsenter(), 'setpriv', f'--reuid={FLOOD_UID}',
                   f'--regid={FLOOD_UID}', '--init-groups', '--', 'env', '-i',
                   'PATH=/usr/bin:/bin', '/usr/bin/python3', FLOODER,
                   f'unix:path={SYSTEM_BUS_SOCKET}', destination, 'fds',
                   f'--connections={FLOOD_CLIENTS}', f'--descriptors={FLOOD_DESCRIPTORS}',
                   f'--body={FLOOD_BODY}', f'--every={FLOOD_REPORTS}']
        with open(self.output, 'wb') as out:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        self.wait_sent(FLOOD_STARTED)
        return self

    def reports(self):
        found = []
        if self.output.exists():
            for line in self.output.read_bytes().splitlines():
                with contextlib.suppress(ValueError):
                    found.append(json.loads(line))
        return found

    def last(self):
        """Its latest report, or None before the first."""
        reports = self.reports()
        if not reports and self.process.poll() is not None:
            raise AssertionError(f'the flooder exited with {self.process.returncode}: '
                                 f'{self.text()}')
        return reports[-1] if reports else None

    def sent(self):
        last = self.last()
        return last['sent'] if last else 0

    def wait_sent(self, count, timeout=10.0, why=''):
        """Until the flooder has sent count messages in all."""
        return wait_until(lambda: (last := self.last()) and last['sent'] >= count and last,
                          timeout, 0.02, what=f'the flooder to send {count} messages{why}')

    def stop(self):
        """Stop it, once its last report is out (or after 5 s), and wait until
        none of its processes is left."""
        if self.process is None or self.process.returncode is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        with contextlib.suppress(AssertionError):
            wait_until(lambda: any(r.get('final') for r in self.reports()), 5.0, 0.02,
                       what="the flooder's last report")
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(10)
        wait_until(lambda: not group_alive(self.process.pid),
                   what='the flooding processes to be gone')

    def text(self):
        return self.output.read_text(errors='replace')[-2000:] if self.output.exists() else ''

    def describe(self, _interesting=None):
        reports = self.reports()
        shown = json.dumps(reports[-1]) if reports else (self.text() or '(nothing)')
        return f'flooder as {FLOOD_USER} to {self.destination}: {shown}'


def group_alive(group):
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.fixture
def flooder(machine, quendrel, tmp_path):
    """A flooder to start, as another local user, who is there for the test
    only."""
    machine.write_file(FLOODER, FLOOD_SCRIPT.read_bytes(), 0o644, owner=0)
    if machine.root_run(['id', '-u', FLOOD_USER], check=False).returncode != 0:
        machine.root_run(['useradd', '--uid', str(FLOOD_UID), '--user-group',
                          '--no-create-home', '--shell', '/usr/sbin/nologin', FLOOD_USER])
    flood = Flooder(machine, tmp_path / 'flood.out')
    quendrel.monitors.append(flood)
    try:
        yield flood
    finally:
        flood.stop()
        machine.root_run(['userdel', FLOOD_USER])
        machine.host_path(FLOODER).unlink()


@contextlib.contextmanager
def stopped(host_pid):
    """The process held with SIGSTOP, every thread of it stopped (a signal
    takes effect only once each thread has been scheduled again)."""
    os.kill(host_pid, signal.SIGSTOP)
    try:
        wait_until(lambda: all(state == 'T' for state in procfs.thread_states(host_pid)),
                   what=f'every thread of {host_pid} to stop')
        yield
    finally:
        os.kill(host_pid, signal.SIGCONT)


def unread(machine, host_pid):
    """The bytes waiting unread in the process's system bus socket (its
    receive queue, as ss shows it from inside the container)."""
    out = machine.root_run(['ss', '--unix', '--all', '--numeric', '--no-header']).stdout
    # Netid State Recv-Q Send-Q Local-path Local-inode Peer-path Peer-inode
    rows = [row for row in (line.split() for line in out.decode().splitlines())
            if len(row) == 8 and row[5].isdigit() and row[7].isdigit()]
    ours = procfs.socket_inodes(host_pid)
    # The bus's end names the socket's path; its peer is the process's end.
    ends = [int(row[7]) for row in rows if row[4] == SYSTEM_BUS_SOCKET and int(row[7]) in ours]
    assert len(ends) == 1, f'no single bus connection among sockets {sorted(ours)}:\n{out}'
    [own] = [row for row in rows if int(row[5]) == ends[0]]
    return int(own[2])


def connection_stats(machine, name):
    """dbus-daemon's accounting for a connection (Debug.Stats)."""
    out = machine.root_run(['busctl', 'call', '--json=short', BUS_DRIVER,
                            '/org/freedesktop/DBus', 'org.freedesktop.DBus.Debug.Stats',
                            'GetConnectionStats', 's', name]).stdout
    return {key: value['data'] for key, value in json.loads(out)['data'][0].items()}


def bus_log(machine, since):
    """What the system bus's unit logged since then (real seconds)."""
    return [entry.get('MESSAGE') for entry in machine.journal(
        f'_SYSTEMD_UNIT={BUS_UNITS[machine.bus]}')
        if int(entry['__REALTIME_TIMESTAMP']) / 1e6 >= since]


def expect_status(line, pattern, what):
    found = pattern.fullmatch(line)
    assert found, f'{what}: status line {line!r}, expected {pattern.pattern!r}'
    return found


def clock_seconds(match):
    """The time of day in a status line, in seconds."""
    hours, minutes, seconds = (int(part) for part in match.group(1).split(':'))
    return hours * 3600 + minutes * 60 + seconds


def assert_clock_span(later, earlier, span, cycles, what):
    """Two status lines' times of day (quendrel's clock, whole seconds) are
    span seconds apart, within the margins of assert_span."""
    apart = (clock_seconds(later) - clock_seconds(earlier)) % 86400
    low = span - 1 - EARLY * SCHEDULE.speed
    high = span + 1 + late_margin(cycles) * SCHEDULE.speed
    assert low <= apart <= high, (f'{what}: {apart} s apart on quendrel\'s clock, expected '
                                  f'{span} s ({later.string!r} after {earlier.string!r})')


def bus_errors(monitor, destination, since=0.0):
    """The error replies that the bus itself sent destination."""
    return [m for m in monitor.messages() if m['type'] == 'error'
            and m.get('sender') == BUS_DRIVER and m.get('destination') == destination
            and m['time'] >= since]


def test_a_descriptor_flood_from_another_user_stops_no_lock(machine, quendrel, flooder):
    session = machine.logins.active_session()
    answered = status_after_request(session, TEST_USER)
    logind = machine.logind_bus_name()
    monitor, pid = quendrel.start_watched(logind_traffic(logind))
    name = quendrel.bus_name(pid)
    host = machine.host_pid(pid)
    monitor.lock_cycles(name, 1, SCHEDULE.due(1))
    first_status = expect_status(quendrel.next_status_line(status_text(session, TEST_USER), 2.0),
                                 answered, 'after request 1')
    before = procfs.descriptors(host)
    began = time.time()

    flooder.start(name)
    monitor.lock_cycles(name, 2, SCHEDULE.due(2))
    second_status = expect_status(quendrel.next_status_line(first_status, 2.0), answered,
                                  'after request 2')

    # The third request's reply comes while quendrel is stopped, after the
    # flood has gone on for a while: logind is held until the request is in,
    # then quendrel is stopped, and logind let go once a queue for quendrel
    # would long be full.
    machine.hold_logind()
    try:
        held = monitor.wait_call('LockSession', name, 3, SCHEDULE.within(LOCK_PERIOD))
        with stopped(host):
            flooder.wait_sent(flooder.sent() + SENT_WHILE_STOPPED,
                              why=' while quendrel is stopped (a bus that queues them for '
                              'quendrel takes no more once that queue is full)')
            machine.release_logind()
            wait_until(lambda: monitor.reply(held), what='the reply to request 3')
            waiting = wait_until(lambda: unread(machine, host), 2.0, 0.02,
                                 what="the reply in quendrel's socket")
            stopped_descriptors = procfs.descriptors(host)
        continued = time.time()
    finally:
        machine.release_logind()
    # The reply reached quendrel: a lost one would show "no reply" after the
    # bound.
    third_status = expect_status(
        quendrel.next_status_line(second_status, SCHEDULE.within(REPLY_BOUND)), answered,
        'after request 3, held for the stopped reader')

    count = 5
    cycles = monitor.lock_cycles(name, count, SCHEDULE.within(2 * LOCK_PERIOD))
    report = flooder.last()
    usual = cycles[:2] + cycles[3:]
    spans = [cycles[1][0]['time'] - cycles[0][1]['time'],
             cycles[2][0]['time'] - cycles[1][1]['time'],
             cycles[3][0]['time'] - continued,
             cycles[4][0]['time'] - cycles[3][1]['time']]
    print(f'\n{machine.bus}: spans {[round(span * SCHEDULE.speed, 1) for span in spans]} s of '
          f'quendrel\'s clock, late margin {late_margin(usual) * SCHEDULE.speed:.1f} s; '
          f'{waiting} bytes waited for the stopped quendrel; flooder {json.dumps(report)}')

    # Every request answered, and none sent but on schedule.
    assert bus_errors(monitor, logind) == [], 'the bus refused what logind sent'
    assert len(cycles) == count, [call for call, _ in cycles]
    assert [call['payload']['data'] for call, _ in cycles] == [[session]] * count
    assert [reply['type'] for _, reply in cycles] == ['method_return'] * count, cycles
    assert_span(cycles[1][0]['time'], cycles[0][1]['time'], LOCK_PERIOD, usual,
                'request 2, in the flood')
    assert_span(cycles[2][0]['time'], cycles[1][1]['time'], LOCK_PERIOD, usual, 'request 3')
    # The span after the reply that waited counts from when quendrel could
    # read it.
    assert_span(cycles[3][0]['time'], continued, LOCK_PERIOD, usual,
                'request 4, after the stopped reader')
    assert_span(cycles[4][0]['time'], cycles[3][1]['time'], LOCK_PERIOD, usual, 'request 5')
    for later, earlier, what in ((second_status, first_status, 'status 2'),
                                 (third_status, second_status, 'status 3')):
        assert_clock_span(later, earlier, LOCK_PERIOD, usual, what)
    assert [e.pair for e in quendrel.entries(pid)] == SETUP_DONE + [LOCKING] * count
    assert quendrel.main_pid() == pid

    # Nothing of the flood reached quendrel: while it was stopped, only the
    # reply waited in its socket, and it holds no descriptor more.
    assert 0 < waiting < FLOOD_BODY, f'{waiting} bytes waited for the stopped quendrel'
    assert stopped_descriptors == before
    wait_until(lambda: procfs.descriptors(host) == before, 2.0, 0.02,
               what=f'quendrel to hold its descriptors {before} again')
    peak = BUS_PEAK_FDS[machine.bus]
    if peak:
        stats = connection_stats(machine, name)
        assert stats[peak] == 0, stats

    # What the sender got back, and what the bus logged.
    assert report['connected'], report
    refusal = FD_REFUSALS[machine.bus]
    if refusal is None:
        assert report['errors'] == {}, report
    else:
        assert set(report['errors']) == {refusal}, report
        # One refusal for every message: all those sent by one report are
        # answered by a later one.
        wait_until(lambda: flooder.last()['errors'][refusal] >= report['sent'], 5.0, 0.02,
                   what=f'{refusal} for each of the first {report["sent"]} messages')
    assert bus_log(machine, began) == [], f'{BUS_UNITS[machine.bus]} logged during the flood'


def test_a_reply_held_past_the_bound_counts_as_failed(machine, quendrel):
    session = machine.logins.active_session()
    answered = status_after_request(session, TEST_USER)
    no_reply = status_after_request(session, TEST_USER, NO_REPLY)
    monitor, pid = quendrel.start_watched(None)  # the bus's own answers too
    name = quendrel.bus_name(pid)
    host = machine.host_pid(pid)
    monitor.lock_cycles(name, 1, SCHEDULE.due(1))
    first_status = expect_status(quendrel.next_status_line(status_text(session, TEST_USER), 2.0),
                                 answered, 'after request 1')

    machine.hold_logind()
    try:
        held = monitor.wait_call('LockSession', name, 2, SCHEDULE.within(LOCK_PERIOD))
        failed = expect_status(
            quendrel.next_status_line(first_status, SCHEDULE.within(REPLY_BOUND)), no_reply,
            'after the bound')
        gave_up = time.time()
        # Held on past the bound: no retry, no reply.
        time.sleep(max(0.0, held['time'] + HOLD - time.time()))
        assert monitor.reply(held) is None, 'answered while logind was stopped'
        assert len(monitor.calls('LockSession', name)) == 2, 'asked again while waiting'
        # quendrel is stopped for a moment when logind goes on, so that the
        # late reply is seen to reach its socket.
        with stopped(host):
            machine.release_logind()
            released = time.time()
            late = wait_until(lambda: monitor.reply(held),
                              what='the late reply to the held request')
            waiting = wait_until(lambda: unread(machine, host), 2.0, 0.02,
                                 what="the late reply in quendrel's socket")
    finally:
        machine.release_logind()

    # quendrel reads the late reply and drops it: the status line stays.
    wait_until(lambda: unread(machine, host) == 0, 2.0, 0.02,
               what=f'quendrel to read the late reply ({waiting} bytes)')
    after_late = quendrel.status_line()

    monitor.lock_cycles(name, 3, SCHEDULE.within(REPLY_BOUND + LOCK_PERIOD))
    third_status = expect_status(quendrel.next_status_line(failed, 2.0), answered,
                                 'after the request that followed')
    count = 4
    cycles = monitor.lock_cycles(name, count, SCHEDULE.within(LOCK_PERIOD))[:count]
    (_, _), (second, _), (third, third_reply), (fourth, _) = cycles
    usual = [cycles[0], cycles[2], cycles[3]]
    late_locks = [m for m in monitor.signals('Lock')
                  if released - EARLY <= m['time'] <= late['time']]
    print(f'\n{machine.bus}: on quendrel\'s clock from the held request: given up by '
          f'{(gave_up - held["time"]) * SCHEDULE.speed:.1f} s, late {late["type"]} from '
          f'{late["sender"]} ({waiting} bytes) at '
          f'{(late["time"] - held["time"]) * SCHEDULE.speed:.1f} s, '
          f'next request at {(third["time"] - held["time"]) * SCHEDULE.speed:.1f} s, the one after '
          f'{(fourth["time"] - third_reply["time"]) * SCHEDULE.speed:.1f} s after its reply; '
          f'late margin {late_margin(usual) * SCHEDULE.speed:.1f} s; '
          f'{len(late_locks)} Lock signal(s) of logind with the late reply')

    assert second['cookie'] == held['cookie']
    # Not before the bound (sd-bus's own 25 s would come far sooner).
    assert gave_up - held['time'] >= SCHEDULE.bound - EARLY, \
        f'gave up after {(gave_up - held["time"]) * SCHEDULE.speed:.0f} s of quendrel\'s clock'
    assert_span(third['time'], held['time'], REPLY_BOUND + LOCK_PERIOD, usual,
                'request after the one without a reply')
    assert_span(fourth['time'], third_reply['time'], LOCK_PERIOD, usual, 'request after that')
    between = [c for c in monitor.calls('LockSession', name)
               if held['time'] < c['time'] < third['time']]
    assert between == [], 'the held request was sent again'
    assert [reply['type'] for _, reply in cycles[2:]] == ['method_return'] * 2, cycles
    # The late reply is logind's own; the bus said nothing for it.
    assert (late['type'], late['sender']) == ('method_return', machine.logind_bus_name()), late
    assert late['time'] >= released - EARLY
    assert bus_errors(monitor, name, held['time']) == [], 'the bus answered instead'

    # The status lines: the failed request with its own time, a period after
    # the first one's; the late reply changed nothing; the next request
    # answered, sent a period after the bound.
    assert_clock_span(failed, first_status, LOCK_PERIOD, usual, 'failed request after the first')
    assert after_late == failed.string, 'the late reply changed the status line'
    assert_clock_span(third_status, failed, REPLY_BOUND + LOCK_PERIOD, usual,
                      'next request after the failed one')
    assert [e.pair for e in quendrel.entries(pid)][:len(SETUP_DONE) + count] == \
        SETUP_DONE + [LOCKING] * count
    assert quendrel.state() == 'active' and quendrel.main_pid() == pid


