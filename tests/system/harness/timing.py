"""Time in the system test: the bound of every wait, quendrel's sped-up
clock, and the margins within which its lock requests and the times in its
status lines keep to that clock.

Times are the real clock in seconds (time.time() scale), taken from kernel
stamps where the peers keep them: journald's _SOURCE_REALTIME_TIMESTAMP is
the datagram's arrival on its socket, busctl monitor's timestamp-realtime the
message's arrival at the monitor. libfaketime in quendrel changes neither.
"""

from tests.common import waiting
from tests.common.schedule import Schedule

# Generous bound for what takes milliseconds; reaching it is a failure.
TIMEOUT = 20.0


def wait_until(predicate, timeout=TIMEOUT, interval=0.01, what='condition'):
    """wait_until with the machine's bound, polling less often: most
    predicates here run a command in the container."""
    return waiting.wait_until(predicate, timeout, interval, what)


# The lock tests' clock: one real 10 ms is one second of quendrel's, so that
# the first request comes 0.3 s after set-up. A wait for a request may take
# 5 s on top of its due time.
SCHEDULE = Schedule(speed=100, margin=5.0)

# What a wake-up, a journal entry and a bus message may cost on a loaded
# two-core machine, in real seconds: the margins are real time, whatever the
# clock's speed (at x100 this is ten seconds of quendrel's clock).
JITTER = 0.1
# Stamps are taken at different places (journald's socket, the monitor's).
EARLY = 0.01


def late_margin(cycles):
    """How late a lock request may come, in real seconds: the jitter plus the
    slowest round trip seen (the reply's way on to quendrel is not stamped)."""
    slowest = max((reply['time'] - call['time'] for call, reply in cycles if reply), default=0)
    return JITTER + slowest


def faked_clock(started, ready, real, schedule=SCHEDULE):
    """The least and the most that quendrel's clock can show at the real
    time real, for a process started between the real times started and ready
    under the schedule's FAKETIME (the real time at its start, running speed
    times as fast)."""
    speed = schedule.speed
    return speed * real - (speed - 1) * ready, speed * real - (speed - 1) * started


def assert_span(later, earlier, span, cycles, what, schedule=SCHEDULE):
    """later came span seconds of quendrel's clock after earlier (real stamps)."""
    real = later - earlier
    due = schedule.real(span)
    assert due - EARLY <= real <= due + late_margin(cycles), (
        f'{what}: {real:.3f} s real ({real * schedule.speed:.1f} s on quendrel\'s clock), '
        f'expected {span} s on quendrel\'s clock ({due:.3f} s real)')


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
