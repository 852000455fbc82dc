"""What another local user and a held logind can do to quendrel's lock
requests through the real system bus, and what each bus does about it.

quendrel's connection accepts no passed descriptors, so the bus must not
queue descriptor-carrying messages for it: with a connection that took them,
another user's flood fills dbus-daemon's queue for quendrel while quendrel
is slow to read, and dbus-daemon then refuses logind's reply. And no reply
is waited for longer than the reply bound of quendrel's clock: a LockSession
left unanswered counts as failed, and the schedule goes on.

Both tests speed quendrel's clock up with libfaketime (timing.SCHEDULE).
"""

import json
import time

import pytest

from tests.common import procfs
from tests.common.account import TEST_USER
from tests.common.expected import LOCKING, SETUP_DONE, status_after_request, status_text
from tests.common.schedule import LOCK_PERIOD, NO_REPLY, REPLY_BOUND

from .harness.bus_stats import BUS_UNITS, bus_errors, bus_log, connection_stats, unread
from .harness.flooder import FLOOD_BODY, Flooder
from .harness.monitor import logind_traffic
from .harness.processes import stopped
from .harness.timing import (
    EARLY, SCHEDULE, assert_clock_span, assert_span, late_margin, wait_until)
from .harness.unit import expect_status

# How long logind is held with a LockSession in flight, in real seconds: past
# the bound, and before the next request is due a period after it.
HOLD = SCHEDULE.real(500)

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
# The count of the most descriptors the bus ever queued for a connection,
# where the bus keeps one: dbus-broker has no Debug.Stats ("Unimplemented
# functionality").
BUS_PEAK_FDS = {'dbus-daemon': 'PeakOutgoingFDs', 'dbus-broker': None}


@pytest.fixture
def flooder(machine, quendrel, tmp_path):
    """A flooder to start, as another local user, who is there for the test
    only."""
    with Flooder.installed(machine, tmp_path / 'flood.out') as flood:
        quendrel.monitors.append(flood)
        yield flood



def test_a_descriptor_flood_from_another_user_stops_no_lock(machine, quendrel, flooder):
    session = machine.logins.active_session()
    answered = status_after_request(session, TEST_USER)
    logind = machine.peers.logind_bus_name()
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
    machine.peers.hold_logind()
    try:
        held = monitor.wait_call('LockSession', name, 3, SCHEDULE.within(LOCK_PERIOD))
        with stopped(host):
            flooder.wait_sent(flooder.sent() + SENT_WHILE_STOPPED,
                              why=' while quendrel is stopped (a bus that queues them for '
                              'quendrel takes no more once that queue is full)')
            machine.peers.release_logind()
            wait_until(lambda: monitor.reply(held), what='the reply to request 3')
            waiting = wait_until(lambda: unread(machine, host), 2.0, 0.02,
                                 what="the reply in quendrel's socket")
            stopped_descriptors = procfs.descriptors(host)
        continued = time.time()
    finally:
        machine.peers.release_logind()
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

    machine.peers.hold_logind()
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
            machine.peers.release_logind()
            released = time.time()
            late = wait_until(lambda: monitor.reply(held),
                              what='the late reply to the held request')
            waiting = wait_until(lambda: unread(machine, host), 2.0, 0.02,
                                 what="the late reply in quendrel's socket")
    finally:
        machine.peers.release_logind()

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
    assert (late['type'], late['sender']) == \
        ('method_return', machine.peers.logind_bus_name()), late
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
