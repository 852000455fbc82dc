"""quendrel under a service manager: readiness is announced only once the
report is out, and names the session that will be locked; after each lock
request the status line says what came of it."""

import datetime
import time
import zoneinfo
from pathlib import Path

import pytest

from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import (
    NO_SESSION_STATUS, line_after_request, record, report, session_path, status_after_request,
    status_text)
from tests.common.schedule import FIRST_LOCK, LOCK_PERIOD, NO_REPLY, REPLY_BOUND, Schedule
from tests.common.waiting import wait_until
from tests.rig.journal import SETUP_DONE_ENTRIES
from tests.rig.notify import NotifyListener

# Larger than a pipe's buffer, so that the report cannot be written before
# the test reads it.
KEY = bytes(range(256)) * 4096 + b'\n'
READY = b'READY=1\nSTATUS='


def ready(status):
    """The readiness notification with set-up's status line."""
    return READY + status.encode()


def status_update(update, line):
    """The match of a status update (bytes) with the regular expression of
    its line, which expected builds."""
    text = update.decode(errors='replace')
    return text.startswith('STATUS=') and line.fullmatch(text.removeprefix('STATUS='))


@pytest.fixture
def notify(rig):
    listener = NotifyListener(rig.dir / 'notify')
    yield listener
    listener.close()


@pytest.mark.parametrize('chosen', [True, False], ids=['session chosen', 'no session'])
def test_ready_only_after_the_report_with_the_session_in_status(rig, logind, notify, chosen):
    logind.add_session('c5')
    if not chosen:
        logind.set_sessions([])
    rig.write_key(KEY)
    daemon = rig.launch(stdout='held-pipe', env={'NOTIFY_SOCKET': str(notify.path)})
    expected = report(record('c5', TEST_UID, TEST_USER, 'seat0', session_path('c5'))
                      if chosen else record(), KEY)

    rig.journal.wait_entries(len(SETUP_DONE_ENTRIES))
    # The daemon is stuck in its report on the full pipe: not ready yet.
    time.sleep(0.3)
    assert notify.snapshot() == []
    assert daemon.read_held(len(expected)) == expected
    wait_until(notify.snapshot, what='the readiness notification')

    status = status_text('c5', TEST_USER) if chosen else NO_SESSION_STATUS
    assert notify.snapshot() == [ready(status)]
    assert daemon.alive()


def test_nothing_is_sent_without_a_notification_socket(rig, logind, notify):
    logind.add_session('c5')
    rig.write_key(b'K3Y')
    daemon = rig.launch()
    assert daemon.wait_stdout(1) != b''
    time.sleep(0.2)
    assert notify.snapshot() == []
    assert daemon.alive()


def test_status_from_logind_cannot_add_assignments(rig, logind, notify):
    """The user name comes from logind; a line feed in it must not end the
    STATUS assignment and start others."""
    logind.add_session('c5', user='qtest\nSTOPPING=1\nERRNO=5')
    rig.write_key(b'K3Y')
    daemon = rig.launch(env={'NOTIFY_SOCKET': str(notify.path)})
    wait_until(notify.snapshot, what='the readiness notification')

    assert notify.snapshot() == [ready(status_text('c5', 'qtest?STOPPING=1?ERRNO=5'))]
    # The report prints the name unchanged.
    assert daemon.wait_stdout(1).startswith(b'{ID:c5 UID:4711 User:qtest\nSTOPPING=1\nERRNO=5 ')
    assert daemon.alive()


# A clock sped up 100 times: the first request 0.3 s after set-up, the next
# 3.3 s after its reply.
SCHEDULE = Schedule(speed=100, margin=5.0)

# The daemon's time zone for the status line's times: far from UTC, in
# which test machines run, and from it by a fraction of an hour too.
ZONE = 'Pacific/Chatham'
ZONEINFO = Path('/usr/share/zoneinfo') / ZONE
# Real seconds from the daemon's reading of the clock for a request to the
# stand-in's stamp on its arrival, at the most: the bus between them.
TRANSIT = 0.3


def daemon_clock(launched, started):
    """The earliest and the latest reading of the sped-up daemon clock at
    time.monotonic() t, as a function of t, in seconds since the epoch.
    libfaketime starts the clock at the real time it loads, some moment
    between the launch and the daemon's first journal entry, and runs it
    SCHEDULE.speed times faster from there."""
    offset = time.time() - time.monotonic()
    speed = SCHEDULE.speed
    return lambda t: (offset + speed * t - (speed - 1) * started,
                      offset + speed * t - (speed - 1) * launched)


def assert_request_time(shown, requested, clock):
    """shown (HH:MM:SS) is the daemon clock's time in ZONE when the request
    stamped at requested went out."""
    earliest, _ = clock(requested - TRANSIT)
    _, latest = clock(requested)
    zone = zoneinfo.ZoneInfo(ZONE)
    seconds = range(int(earliest) - 1, int(latest) + 2)
    times = {datetime.datetime.fromtimestamp(t, zone).strftime('%H:%M:%S') for t in seconds}

    def span(tz):
        return ' to '.join(datetime.datetime.fromtimestamp(t, tz).strftime('%H:%M:%S')
                           for t in (earliest, latest))
    assert shown in times, (
        f'{shown} is not within {span(zone)} in {ZONE} '
        f'({span(datetime.timezone.utc)} UTC)')


@pytest.mark.parametrize('delay, error, outcome', [
    (0, '', None),
    (0, 'org.freedesktop.login1.NoSuchSession', 'org.freedesktop.login1.NoSuchSession'),
    # Given up after the bound of the daemon's clock.
    (1000, '', NO_REPLY),
], ids=['answered', 'refused', 'unanswered'])
def test_each_lock_request_updates_the_status_line(rig, logind, notify, delay, error, outcome):
    """Each update says what came of the last request, and when it went out
    in the daemon's local time."""
    assert ZONEINFO.is_file(), f'{ZONEINFO} is missing (package tzdata)'
    logind.add_session('c5')
    logind.set_lock_reply(delay=delay, error_name=error)
    rig.write_key(b'K3Y')
    launched = time.monotonic()
    daemon = rig.launch(faketime=SCHEDULE.faketime,
                        env={'NOTIFY_SOCKET': str(notify.path), 'TZ': ZONE})
    started = rig.journal.wait_entries(1)[0].time

    # Two cycles, each of a period plus the wait for the reply.
    reply = min(delay * SCHEDULE.speed, REPLY_BOUND)
    cycles = SCHEDULE.within(FIRST_LOCK + 2 * (LOCK_PERIOD + reply))
    updates = wait_until(lambda: len(found := notify.snapshot()) >= 3 and found, cycles,
                         what='two status updates after the readiness notification')
    assert updates[0] == ready(status_text('c5', TEST_USER))
    # The line and what came of the request, each time.
    line = status_after_request('c5', TEST_USER, outcome)
    matches = [status_update(update, line) for update in updates[1:3]]
    assert all(matches), updates
    # Each update follows a request that got its answer, or was given up.
    calls = logind.lock_calls()
    assert len(calls) >= 2
    # The daemon read the zone: it had TZ, and the zone's file in its namespace.
    environment = Path(f'/proc/{daemon.pid}/environ').read_bytes().split(b'\0')
    assert f'TZ={ZONE}'.encode() in environment
    assert Path(f'/proc/{daemon.pid}/root{ZONEINFO}').is_file()
    clock = daemon_clock(launched, started)
    for match, call in zip(matches, calls):
        assert_request_time(match.group(1), call.requested, clock)
    assert daemon.alive()


def test_without_a_connection_the_status_line_says_so(rig, notify):
    rig.write_key(b'K3Y')
    daemon = rig.launch(bus_address=f'unix:path={rig.dir}/no-bus', faketime=SCHEDULE.faketime,
                        env={'NOTIFY_SOCKET': str(notify.path)})
    updates = wait_until(lambda: len(found := notify.snapshot()) >= 2 and found,
                         what='a status update after the first lock cycle')
    assert status_update(updates[1], line_after_request(NO_SESSION_STATUS, 'no bus connection')), \
        updates
    assert daemon.alive()
