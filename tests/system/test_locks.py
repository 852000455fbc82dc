"""The lock requests as the real logind and bus see them (busctl monitor):
LockSession for the active session's ID on quendrel's schedule
(tests.common.schedule), logind's Lock signal on the session's object, and
what happens when logind is slow, stopped or masked.

One test runs on the real clock; the others speed quendrel's clock up with
libfaketime in a drop-in (timing.SCHEDULE), alongside the unit's hardening.
"""

import time

from tests.common.expected import LOCKING, SETUP_DONE
from tests.common.schedule import FIRST_LOCK, LOCK_PERIOD, Schedule

from .harness.monitor import LOGIND
from .harness.timing import SCHEDULE, assert_span

# How each bus has systemd start logind for a call to its name: dbus-daemon
# signals ActivationRequest to systemd, dbus-broker's launcher calls StartUnit.
ACTIVATIONS = {'dbus-daemon': 'ActivationRequest', 'dbus-broker': 'StartUnit'}
LOGIND_UNIT_ALIAS = 'dbus-org.freedesktop.login1.service'

# The error each bus answers for a masked logind (see NOTES.md).
MASKED_ERRORS = {
    'dbus-daemon': 'org.freedesktop.DBus.Error.FileExists',
    'dbus-broker': 'org.freedesktop.DBus.Error.NameHasNoOwner',
}

# The one test on quendrel's own clock.
REAL_CLOCK = Schedule()


def started(quendrel, schedule=SCHEDULE, everything=False):
    """Start the unit, on the schedule's clock when one is given; return
    (monitor, pid, bus name, set-up end). The monitor watches logind's traffic, or everything
    (the bus's own error replies too)."""
    monitor, pid = quendrel.start_watched(None if everything else (LOGIND,), schedule)
    return monitor, pid, quendrel.bus_name(pid), quendrel.setup_end(pid)


def test_first_lock_on_the_real_clock(machine, quendrel):
    session = machine.logins.active_session()
    session_path = machine.logins.session_object(session)
    logind_name = machine.peers.logind_bus_name()
    monitor, pid, name, setup_end = started(quendrel, schedule=None)

    [(call, reply)] = monitor.lock_cycles(name, 1, REAL_CLOCK.due(1))[:1]
    assert call['payload']['data'] == [session]
    assert call['destination'] == 'org.freedesktop.login1'
    assert call['path'] == '/org/freedesktop/login1'
    assert_span(call['time'], setup_end, FIRST_LOCK, [(call, reply)], 'first request',
                schedule=REAL_CLOCK)
    assert reply['type'] == 'method_return', reply
    # logind announces the lock on the session's object before it answers.
    signals = [s for s in monitor.signals('Lock', session_path)
               if call['time'] <= s['time'] <= reply['time']]
    assert len(signals) == 1 and signals[0]['sender'] == logind_name, monitor.signals('Lock')
    assert signals[0]['interface'] == 'org.freedesktop.login1.Session'
    assert [e.pair for e in quendrel.entries(pid)] == SETUP_DONE + [LOCKING]


def test_the_first_lock_then_a_period_after_each_reply(machine, quendrel):
    session = machine.logins.active_session()
    session_path = machine.logins.session_object(session)
    count = 4
    monitor, pid, name, setup_end = started(quendrel)

    cycles = monitor.lock_cycles(name, count, SCHEDULE.due(count))[:count]
    assert [call['payload']['data'] for call, _ in cycles] == [[session]] * count
    assert [reply['type'] for _, reply in cycles] == ['method_return'] * count
    assert_span(cycles[0][0]['time'], setup_end, FIRST_LOCK, cycles, 'first request')
    for number, ((_, reply), (call, _)) in enumerate(zip(cycles, cycles[1:]), start=2):
        assert_span(call['time'], reply['time'], LOCK_PERIOD, cycles, f'request {number}')
    locks = monitor.signals('Lock', session_path)
    assert len(locks) >= count
    assert [e.pair for e in quendrel.entries(pid)][:len(SETUP_DONE) + count] == \
        SETUP_DONE + [LOCKING] * count


def test_a_held_reply_is_waited_for_and_pushes_the_schedule_back(machine, quendrel):
    # 60 s of quendrel's clock: well past sd-bus's default call timeout of 25 s.
    hold = SCHEDULE.real(60)
    monitor, pid, name, _ = started(quendrel)
    monitor.lock_cycles(name, 1, SCHEDULE.due(1))

    machine.peers.hold_logind()
    try:
        held_call = monitor.wait_call('LockSession', name, 2, SCHEDULE.due(2))
        time.sleep(hold)
        assert monitor.reply(held_call) is None, 'answered while logind was stopped'
        assert len(monitor.calls('LockSession', name)) == 2, 'asked again while waiting'
    finally:
        machine.peers.release_logind()

    cycles = monitor.lock_cycles(name, 3, hold + SCHEDULE.due(3))[:3]
    (_, first_reply), (call, reply), (next_call, _) = cycles
    assert call['cookie'] == held_call['cookie']
    assert reply['type'] == 'method_return', reply
    assert reply['time'] - call['time'] >= hold
    # Margins from the cycles that were not held.
    usual = [cycles[0], cycles[2]]
    assert_span(call['time'], first_reply['time'], LOCK_PERIOD, usual, 'held request')
    # The next span counts from the late reply.
    assert_span(next_call['time'], reply['time'], LOCK_PERIOD, usual, 'request after the held one')
    assert quendrel.main_pid() == pid


def test_a_stopped_logind_is_brought_back_by_bus_activation(machine, quendrel):
    session = machine.logins.active_session()
    monitor, pid, name, _ = started(quendrel, everything=True)
    [(_, first_reply)] = monitor.lock_cycles(name, 1, SCHEDULE.due(1))[:1]
    old_logind = machine.peers.logind_bus_name()

    stopped = time.time()
    machine.systemctl('stop', 'systemd-logind.service')
    assert machine.systemctl('is-active', 'systemd-logind.service', check=False).returncode != 0

    cycles = monitor.lock_cycles(name, 3, SCHEDULE.due(3))[:3]
    (_, _), (call, reply), (next_call, _) = cycles
    assert call['payload']['data'] == [session]
    assert reply['type'] == 'method_return', reply
    assert reply['sender'] != old_logind, 'answered by the logind that was stopped'
    assert reply['sender'] == machine.peers.logind_bus_name()
    assert machine.systemctl('is-active', 'systemd-logind.service', check=False).returncode == 0
    # By the monitor's order, not its times: dbus-daemon sends the
    # activation request before it passes the call on to monitors, so that
    # the request comes first, however close the two are.
    messages = monitor.messages()
    since_stop = messages[next(i for i, m in enumerate(messages) if m['time'] >= stopped):
                          messages.index(reply) + 1]
    activations = [m['member'] for m in since_stop
                   if m.get('member') in ACTIVATIONS.values()
                   and (m.get('payload', {}).get('data') or [None])[0] == LOGIND_UNIT_ALIAS]
    owned = [i for i, m in enumerate(since_stop)
             if m.get('member') == 'NameOwnerChanged'
             and (m.get('payload', {}).get('data') or [None])[0] == LOGIND and
             m['payload']['data'][2]]
    shown = [(round(m['time'] - call['time'], 4), m.get('sender'), m.get('member'))
             for m in since_stop if m.get('member') in (*ACTIVATIONS.values(),
                                                       'NameOwnerChanged', 'LockSession')]
    assert activations == [ACTIVATIONS[machine.bus]], \
        f'logind was not started by bus activation: {shown}'
    assert owned and owned[0] > since_stop.index(call), \
        f'logind was back before quendrel asked: {shown}'
    # Margins from the cycles that needed no activation.
    usual = [cycles[0], cycles[2]]
    assert_span(call['time'], first_reply['time'], LOCK_PERIOD, usual,
                'request to the stopped logind')
    assert_span(next_call['time'], reply['time'], LOCK_PERIOD, usual, 'request after activation')
    assert machine.logins.active_session() == session, 'the restarted logind lost the session'


def test_a_masked_logind_answers_an_error_and_the_schedule_goes_on(machine, quendrel):
    monitor, pid, name, _ = started(quendrel, everything=True)
    monitor.lock_cycles(name, 1, SCHEDULE.due(1))
    machine.systemctl('mask', '--runtime', 'systemd-logind.service')
    machine.systemctl('stop', 'systemd-logind.service')

    cycles = monitor.lock_cycles(name, 3, SCHEDULE.due(3))[:3]
    (_, _), (call, error), (next_call, next_error) = cycles
    for reply in (error, next_error):
        assert reply['type'] == 'error', reply
        assert reply['error_name'] == MASKED_ERRORS[machine.bus], reply
    # No retry: nothing between the refused request and the next cycle's,
    # which comes a period after the error.
    between = [c for c in monitor.calls('LockSession', name)
               if call['time'] < c['time'] < next_call['time']]
    assert between == [], 'the refused request was sent again'
    assert_span(next_call['time'], error['time'], LOCK_PERIOD, cycles, 'request after the error')
    assert quendrel.state() == 'active'
    assert quendrel.main_pid() == pid

