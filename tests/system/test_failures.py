"""Failures against the real peers: no key file, no active session on seat0,
and no journald at all."""

import time

import pytest

from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import (
    KEY_FAILED, LOCKING, NO_SESSION_STATUS, SETUP_DONE, record, report,
    status_from_readiness, status_text)

from .harness.timing import SCHEDULE
from .harness.unit import DEFAULT_KEY

NO_SESSION_FOR_PID = 'org.freedesktop.login1.NoSessionForPID'
JOURNALD_UNITS = ('systemd-journald.socket', 'systemd-journald-dev-log.socket',
                  'systemd-journald-audit.socket', 'systemd-journald.service')


def first_lock(monitor, name):
    return monitor.lock_cycles(name, 1, SCHEDULE.due(1))[0]


def test_no_key_file(machine, quendrel):
    session = machine.logins.active_session()
    quendrel.remove_key()
    stdout = quendrel.stdout_to_file()
    monitor, pid = quendrel.start_watched()

    path = machine.logins.session_object(session)
    assert machine.host_path(stdout).read_bytes() == \
        report(record(session, TEST_UID, TEST_USER, 'seat0', path), b'')
    status = quendrel.status_line()
    assert status_from_readiness(status_text(session, TEST_USER)).fullmatch(status), status
    call, reply = first_lock(monitor, quendrel.bus_name(pid))
    assert call['payload']['data'] == [session] and reply['type'] == 'method_return'
    entries = quendrel.entries(pid)
    assert [e.pair for e in entries[:len(SETUP_DONE)]] == SETUP_DONE
    failure = entries[len(SETUP_DONE)]
    assert failure.priority == 2 and failure.message.startswith(KEY_FAILED + ': '), failure
    assert failure.message.endswith('\n')
    assert entries[len(SETUP_DONE) + 1].pair == LOCKING


def test_no_active_session_on_seat0(machine, quendrel):
    # The user manager outlives the session only when the user lingers.
    machine.logins.set_linger(True)
    machine.logins.end_session()
    stdout = quendrel.stdout_to_file()
    monitor, pid = quendrel.start_watched()
    name = quendrel.bus_name(pid)

    # logind's answer for seat0's active session: an empty ID and the path "/".
    [get] = monitor.calls('Get', name, interface='org.freedesktop.DBus.Properties')
    answer = monitor.reply(get)
    assert answer['payload']['data'] == [{'type': '(so)', 'data': ['', '/']}], answer
    listed = monitor.reply(monitor.calls('ListSessions', name)[0])
    # None but the user manager's own (logind 257: class manager, no seat).
    [sessions] = listed['payload']['data']
    assert [s for s in sessions if machine.logins.session_class(s[0]) != 'manager'] == [], listed

    assert machine.host_path(stdout).read_bytes() == report(record(), DEFAULT_KEY)
    status = quendrel.status_line()
    assert status_from_readiness(NO_SESSION_STATUS, NO_SESSION_FOR_PID).fullmatch(status), status

    call, reply = first_lock(monitor, name)
    assert call['payload']['data'] == ['']
    # logind takes "" for the caller's own session; a user unit has none.
    assert reply['type'] == 'error', reply
    assert reply['error_name'] == NO_SESSION_FOR_PID, reply
    assert [e.pair for e in quendrel.entries(pid)][:len(SETUP_DONE) + 1] == SETUP_DONE + [LOCKING]
    assert quendrel.state() == 'active'


# Stopping journald with its sockets drops the stdout streams of every
# running service. dbus-broker-launch logs through its own, and afterwards a
# bus activation that fails (a masked logind) is never answered (NOTES.md).
@pytest.mark.disturbs_peers
def test_without_journald_nothing_runs_and_the_unit_is_not_failed(machine, quendrel):
    """quendrel exits 0 before it is ready when the journal cannot be reached,
    which a Type=notify unit would count as a failed start: the unit's start
    condition finds the journal missing first and leaves the unit inactive."""
    stdout = quendrel.stdout_to_file(mode='append')
    monitor = quendrel.monitor(match=None)  # all traffic on the bus
    machine.systemctl('stop', *JOURNALD_UNITS)
    began = time.time()

    started = quendrel.start()
    shown = quendrel.show('ActiveState', 'SubState', 'Result', 'NRestarts', 'ConditionResult')
    status = quendrel.status()
    # The program itself, run by hand: it exits 0 at once, having done nothing.
    by_hand = machine.user_run(['/usr/bin/quendrel'], check=False, timeout=10)
    ended = time.time()
    print(f'\nwithout journald: {shown}\n{status}')

    assert started.returncode == 0, started
    assert (shown['ActiveState'], shown['NRestarts']) == ('inactive', '0'), shown
    # Skipped by its start condition, not failed. `systemctl --user status`
    # shows the skip only from the user manager's log, which went to the
    # journal that is gone; the unit's own record keeps it.
    assert (shown['Result'], shown['ConditionResult']) == ('success', 'no'), shown
    assert 'Active: inactive (dead)' in status and 'failed' not in status, status
    assert (by_hand.returncode, by_hand.stdout) == (0, b''), by_hand
    # Nothing of quendrel's; the condition's own complaint shares the output.
    assert machine.host_path(stdout).read_bytes() == \
        b'Failed to create stream fd: Connection refused\n'
    window = [m for m in monitor.messages() if began <= m['time'] <= ended]
    hellos = [m for m in window if m.get('member') == 'Hello']
    to_logind = [m for m in window if m.get('destination') == 'org.freedesktop.login1']
    assert hellos == [] and to_logind == [], monitor.describe()

    machine.systemctl('start', *JOURNALD_UNITS)
    stored = [e for e in machine.journal('_COMM=quendrel')
              if int(e['__REALTIME_TIMESTAMP']) / 1e6 >= began]
    assert stored == []
