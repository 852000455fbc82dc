"""How closely the lock requests keep their schedule on a sped-up clock.

Runs the real quendrel on the end-to-end rig under libfaketime and reports,
in the daemon's own seconds, how far each LockSession request landed from its
due time: the first lock after set-up, a period after the previous reply for
the others (tests.common.schedule). Run as root inside a private mount namespace:

    unshare -m --propagation private /usr/bin/python3 -m bench.lock_schedule BINARY [CYCLES] [SPEED]
"""

import statistics
import sys

from bench.harness import KEY, SESSION
from tests.common.schedule import LOCK_PERIOD, Schedule
from tests.common.waiting import wait_until
from tests import rig as rigmod


def main():
    binary = sys.argv[1]
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    schedule = Schedule(int(sys.argv[3]) if len(sys.argv) > 3 else 100)
    speed = schedule.speed
    with rigmod.standalone(binary, 'quendrel-schedule-') as world:
        logind = world.start_logind(world.start_bus())
        logind.add_session(SESSION)
        world.write_key(KEY)
        daemon = world.launch(faketime=schedule.faketime)
        start = world.journal.wait_message(rigmod.GETTING_SESSION_ENTRY[1]).time
        calls = wait_until(
            lambda: (c := logind.lock_calls()) and len(c) >= cycles and c[cycles - 1].answered and c,
            timeout=schedule.request_due(cycles + 1) * 1.2 + 5,
            what=f'{cycles} lock requests')[:cycles]
        cpu = daemon.cpu_seconds()

    due = [start + schedule.first] + [c.answered + schedule.period for c in calls[:-1]]
    errors = [(c.requested - d) * speed for c, d in zip(calls, due)]
    print(f'cycles: {cycles} at x{speed}; error in the daemon\'s seconds (request - due)')
    print(f'  first request: {errors[0]:+.2f} s')
    later = errors[1:]
    print(f'  later requests: mean {statistics.mean(later):+.2f} s, '
          f'min {min(later):+.2f} s, max {max(later):+.2f} s, '
          f'stdev {statistics.stdev(later):.2f} s')
    print(f'  spacing request to request: mean '
          f'{statistics.mean((b.requested - a.requested) * speed for a, b in zip(calls, calls[1:])):.2f} s '
          f'({LOCK_PERIOD} s due)')
    print(f'  daemon CPU time over the run: {cpu:.3f} s')


if __name__ == '__main__':
    main()
