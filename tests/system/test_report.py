"""What quendrel tells of itself: the report, byte for byte, with the unit's
stdout going to a file (the journal's stdout capture splits lines and
rewrites bytes that are not text); and the status line after each lock
request, which tells when the request went out, in quendrel's local time,
and what came of it."""

import math
import time

from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import record, report, status_after_request, status_text
from tests.common.schedule import FIRST_LOCK, LOCK_PERIOD

from .harness.timing import JITTER, SCHEDULE, faked_clock

KEY = b'K\x00E\xffY\nsecond line\n\n\xfe\x80 last'


def test_report_is_written_byte_for_byte(machine, quendrel):
    session = machine.logins.active_session()
    path = machine.logins.session_object(session)
    quendrel.write_key(KEY)
    stdout = quendrel.stdout_to_file()
    quendrel.start()
    quendrel.wait_active()

    expected = report(record(session, TEST_UID, TEST_USER, 'seat0', path), KEY)
    # Ready means written: the report is complete once the unit is active.
    assert machine.host_path(stdout).read_bytes() == expected


# A zone of its own for quendrel, so that its local time differs from UTC
# (the container's): five and a half hours ahead (POSIX counts westwards).
ZONE = 'QTZ-5:30'


def assert_request_time(machine, shown, started, ready, earliest, span, call):
    """shown is the time of day in ZONE on quendrel's clock when it sent the
    request that the monitor saw as call, span seconds of its clock after the
    real time earliest; quendrel started between the real times started and
    ready. The stamp of earliest may come up to JITTER after the moment
    quendrel counted the span from."""
    least = faked_clock(started, ready, earliest - JITTER)[0] + span
    most = faked_clock(started, ready, call['time'])[1]
    offset = machine.utc_offset(least, ZONE)
    assert offset == 5.5 * 3600, offset
    possible = [time.strftime('%H:%M:%S', time.gmtime(second + offset))
                for second in range(math.floor(least), math.floor(most) + 1)]
    assert shown in possible, \
        f'request time {shown}, expected {possible[0]} to {possible[-1]} on quendrel\'s clock'


def test_status_line_tells_when_the_last_request_went_out_and_what_came_of_it(machine, quendrel):
    session = machine.logins.active_session()
    quendrel.faketime()
    quendrel.drop_in('zone', f'[Service]\nEnvironment=TZ={ZONE}\n')
    monitor = quendrel.monitor(None)  # the bus's own error replies too
    started = time.time()
    quendrel.start()
    pid = quendrel.wait_active()
    name = quendrel.bus_name(pid)
    ready = quendrel.setup_end(pid)
    at_readiness = status_text(session, TEST_USER)

    [(call, reply)] = monitor.lock_cycles(name, 1, SCHEDULE.due(1))[:1]
    assert reply['type'] == 'method_return', reply
    answered = quendrel.next_status_line(at_readiness)
    shown = status_after_request(session, TEST_USER).fullmatch(answered)
    assert shown, answered
    assert_request_time(machine, shown[1], started, ready, ready, FIRST_LOCK, call)

    # Refused: a masked logind, for which the bus answers at once.
    machine.systemctl('mask', '--runtime', 'systemd-logind.service')
    machine.systemctl('stop', 'systemd-logind.service')
    (_, first_reply), (call, error) = monitor.lock_cycles(name, 2, SCHEDULE.due(2))[:2]
    assert error['type'] == 'error', error
    refused = quendrel.next_status_line(answered)
    shown = status_after_request(session, TEST_USER, error['error_name']).fullmatch(refused)
    assert shown, f'{refused!r}, the bus answered {error["error_name"]}'
    assert_request_time(machine, shown[1], started, ready, first_reply['time'], LOCK_PERIOD, call)
