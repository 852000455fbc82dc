"""Soak run: quendrel (a sanitized build, as scripts/soak makes it) through a
thousand or more lock cycles on a sped-up clock, against the end-to-end rig's
bus, logind stand-in and journal listener.

It samples the daemon's resident memory, open descriptors, threads and
processor time along the way and fails when memory or descriptors grow beyond
a small bound, when a lock cycle goes missing, or when anything appears on the
daemon's stderr (a sanitizer report above all). It prints a table of what it
measured.

Run as root in a private mount namespace:

    unshare -m --propagation private /usr/bin/python3 -m tests.soak.soak BINARY

LeakSanitizer reports only when a process exits, and the daemon runs until it
is killed: this run cannot show leaks at exit, only growth.
"""

import argparse
import os
import sys
import time

from tests.common import procfs
from tests.common.expected import own_record, report
from tests.common.schedule import Schedule
from tests.common.waiting import wait_until
from tests import rig as rigmod
from tests.rig.journal import LOCKING_ENTRY, SETUP_DONE_ENTRIES

KEY = b'SOAK-KEY\n'
# Growth allowed from the first sample after warm-up to the end. Every cycle
# allocates and frees a few small buffers; a leak of a hundred bytes a cycle
# passes this within 1,300 cycles.
RSS_BOUND_KIB = 128
WARM_UP_CYCLES = 10
# For a sanitized build. AddressSanitizer holds freed memory back (256 MiB
# and 1 MiB a thread by default) to catch late uses of it: resident memory
# would then grow for tens of thousands of cycles without any leak. Without
# the hold-back it measures the program's own use; the end-to-end suite runs
# with the default.
DEFAULT_ASAN_OPTIONS = ('verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:'
                        'quarantine_size_mb=0:thread_local_quarantine_size_kb=0')
DEFAULT_UBSAN_OPTIONS = 'halt_on_error=1:print_stacktrace=1'


def sample(daemon, journal, stub, started):
    return {
        'cycles': sum((e.priority, e.message) == LOCKING_ENTRY for e in journal.snapshot()),
        'elapsed': time.monotonic() - started,
        'rss': procfs.resident_kib(daemon.pid),
        'fds': len(procfs.descriptors(daemon.pid)),
        'threads': daemon.threads(),
        'cpu': daemon.cpu_seconds(),
        'requests': len(stub.lock_calls()),
    }


def print_table(samples):
    print(f'{"cycles":>7} {"real s":>8} {"VmRSS KiB":>10} {"fds":>5} {"threads":>8} '
          f'{"CPU s":>7} {"LockSession":>12}')
    for s in samples:
        print(f'{s["cycles"]:>7} {s["elapsed"]:>8.1f} {s["rss"]:>10} {s["fds"]:>5} '
              f'{s["threads"]:>8} {s["cpu"]:>7.2f} {s["requests"]:>12}')


def soak(world, cycles, speed, points):
    stub = world.start_logind(world.start_bus())
    stub.add_session('c1')
    world.write_key(KEY)
    # Generous: each stretch at its nominal pace, twice over, and more.
    schedule = Schedule(speed, margin=30.0)
    started = time.monotonic()
    daemon = world.launch(faketime=schedule.faketime)

    expected_report = report(own_record('c1'), KEY)
    if daemon.wait_stdout(len(expected_report)) != expected_report:
        raise AssertionError(f'report {daemon.stdout()!r}, expected {expected_report!r}')

    samples = []
    for target in [1, WARM_UP_CYCLES] + points:
        stretch = target - (samples[-1]['cycles'] if samples else 0)
        wait_until(
            lambda: not daemon.alive() or len(stub.lock_calls()) >= target,
            timeout=2 * stretch * schedule.period + schedule.margin, interval=0.05,
            what=f"{target} lock requests")
        if not daemon.alive():
            raise AssertionError(f'quendrel exited with {daemon.returncode}')
        # Between cycles: the request of this one answered, the next not due.
        wait_until(lambda: all(c.answered for c in stub.lock_calls()),
                   what='the last request to be answered')
        samples.append(sample(daemon, world.journal, stub, started))
        print(f'  ... {samples[-1]["cycles"]} cycles', file=sys.stderr, flush=True)
    return daemon, stub, samples


def check(world, daemon, stub, samples, cycles):
    problems = []
    warm, end = samples[1], samples[-1]
    if end['rss'] - warm['rss'] > RSS_BOUND_KIB:
        problems.append(f'resident memory grew by {end["rss"] - warm["rss"]} KiB '
                        f'(bound {RSS_BOUND_KIB} KiB)')
    if end['fds'] > warm['fds']:
        problems.append(f'open descriptors grew from {warm["fds"]} to {end["fds"]}')
    if end['threads'] != warm['threads']:
        problems.append(f'threads went from {warm["threads"]} to {end["threads"]}')
    calls = stub.lock_calls()
    if len(calls) < cycles or {c.id for c in calls} != {'c1'} or any(c.error for c in calls):
        problems.append(f'{len(calls)} lock requests, ids {sorted({c.id for c in calls})}, '
                        f'{sum(bool(c.error) for c in calls)} failed')
    entries = [(e.priority, e.message) for e in world.journal.snapshot()]
    locks = len(entries) - len(SETUP_DONE_ENTRIES)
    if entries != SETUP_DONE_ENTRIES + [LOCKING_ENTRY] * locks:
        problems.append('journal entries other than set-up and lock cycles')
    if not daemon.alive():
        problems.append(f'quendrel exited with {daemon.returncode}')
    stderr = daemon.stderr()
    if stderr:
        problems.append(f'stderr: {stderr.decode(errors="replace")}')
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('binary', nargs='?', default=os.environ.get('QUENDREL_BINARY'),
                        help='the quendrel binary (default: $QUENDREL_BINARY)')
    parser.add_argument('--cycles', type=int, default=2000)
    parser.add_argument('--speed', type=int, default=5000,
                        help='libfaketime speed-up of the daemon clock (default: 5000)')
    args = parser.parse_args()
    if not args.binary or not os.access(args.binary, os.X_OK):
        parser.error('name the quendrel binary (or set QUENDREL_BINARY)')
    if args.cycles < 4 * WARM_UP_CYCLES:
        parser.error(f'--cycles must be at least {4 * WARM_UP_CYCLES}')

    # The rig hands these to the daemon.
    os.environ.setdefault('ASAN_OPTIONS', DEFAULT_ASAN_OPTIONS)
    os.environ.setdefault('UBSAN_OPTIONS', DEFAULT_UBSAN_OPTIONS)
    points = [args.cycles * i // 4 for i in range(1, 5)]
    print(f'quendrel soak: {args.cycles} lock cycles at x{args.speed} '
          f'({Schedule(args.speed).period:.3f} s a cycle)', flush=True)
    problems = []
    try:
        with rigmod.standalone(args.binary, 'quendrel-soak-') as world:
            try:
                daemon, stub, samples = soak(world, args.cycles, args.speed, points)
                print_table(samples)
                warm, end = samples[1], samples[-1]
                span = end['cycles'] - warm['cycles']
                print(f'after warm-up ({warm["cycles"]} cycles) to the end ({span} cycles '
                      f'more): VmRSS {end["rss"] - warm["rss"]:+d} KiB, '
                      f'fds {end["fds"] - warm["fds"]:+d}, '
                      f'CPU {1000 * (end["cpu"] - warm["cpu"]) / span:.2f} ms a cycle, '
                      f'peak VmHWM {procfs.status_kib(daemon.pid, "VmHWM")} KiB')
                problems = check(world, daemon, stub, samples, args.cycles)
            except AssertionError as error:
                problems.append(str(error))
                print(world.describe(), file=sys.stderr)
    except rigmod.RigUnavailable as problem:
        parser.error(str(problem))
    except AssertionError as error:  # the rig's teardown: a sanitizer report
        problems.append(str(error))
    for problem in problems:
        print(f'FAIL: {problem}')
    if not problems:
        print('PASS')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
