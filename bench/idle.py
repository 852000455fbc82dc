"""Idle cost and memory: quendrel's counters (context switches, CPU time) and
its memory, mapping by mapping, read from /proc after set-up and after counts
of lock cycles on a clock sped up by libfaketime, under a notification socket
as its unit runs it."""

import time
from pathlib import Path

from bench.harness import MIB
from bench.results import IdleRun
from tests.common import procfs
from tests.common.schedule import Schedule
from tests.common.waiting import wait_until
from tests import rig as rigmod
from tests.rig.lock_log import LockLogReader


def memory(pid):
    values = {}
    with open(f'/proc/{pid}/smaps_rollup') as rollup:
        for line in rollup:
            parts = line.split()
            if len(parts) == 3 and parts[2] == 'kB':
                values[parts[0].rstrip(':')] = int(parts[1])
    fields = procfs.status(pid)
    for key in ('VmHWM', 'VmRSS', 'Threads'):
        values[key] = int(fields[key].split()[0])
    figures = {key: values[key] for key in ('Rss', 'Pss', 'Private_Dirty', 'VmHWM', 'Threads')}
    figures['breakdown'] = dirty_breakdown(pid)
    return figures


LIBFAKETIME = 'libfaketime (the benchmark\'s clock)'


def dirty_breakdown(pid):
    """Private dirty KiB of each part of the process, from /proc/PID/smaps.

    A library's part is its file mappings (relocated data, writable data) and
    the anonymous mapping right after them (its .bss). A thread's malloc arena
    is an anonymous mapping followed by the PROT_NONE rest of its 64 MiB
    reservation; a thread's stack is an anonymous mapping right after a
    one-page PROT_NONE guard.
    """
    mappings = []
    with open(f'/proc/{pid}/smaps') as smaps:
        for line in smaps:
            parts = line.split()
            if not parts[0].endswith(':') and '-' in parts[0]:
                start, end = (int(x, 16) for x in parts[0].split('-'))
                mappings.append({'start': start, 'end': end, 'perms': parts[1],
                                 'path': parts[5] if len(parts) > 5 else '', 'dirty': 0})
            elif parts[0] == 'Private_Dirty:':
                mappings[-1]['dirty'] = int(parts[1])
    parts = {}
    owner = None  # the file mapping just before, for an adjacent .bss
    for i, m in enumerate(mappings):
        path = m['path']
        before = mappings[i - 1] if i else None
        after = mappings[i + 1] if i + 1 < len(mappings) else None
        if path.startswith('/') and ('faketime' in path):
            name = LIBFAKETIME
        elif path.startswith('/'):
            name = 'quendrel binary' if path.endswith('/quendrel') else Path(path).name
        elif path:
            name = {'[heap]': 'malloc: main arena ([heap])',
                    '[stack]': 'main thread stack'}.get(path, path)
        elif (after and not after['path'] and after['perms'].startswith('---')
              and after['end'] - m['start'] == 64 * MIB):
            name = 'malloc: lock thread arena'
        elif (before and not before['path'] and before['perms'].startswith('---')
              and before['end'] - before['start'] == 4096 and before['end'] == m['start']):
            name = 'lock thread stack'
        elif owner and before and before['end'] == m['start'] and before['path']:
            name = owner
        else:
            name = 'other anonymous'
        if path.startswith('/'):
            owner = name
        elif path:
            owner = None
        parts[name] = parts.get(name, 0) + m['dirty']
    return parts


def wait_replies(locks, replies, schedule, settle):
    """Wait for the replies-th answered lock request in the LockLogReader
    locks, then settle seconds, which must end inside the period that
    follows the reply."""
    remaining = replies - locks.replies()
    if remaining > 1:
        time.sleep((remaining - 1) * schedule.period * 0.95)
    wait_until(lambda: locks.replies() >= replies, timeout=60 + remaining * 2,
               interval=0.001, what=f'{replies} lock replies')
    time.sleep(settle)


def measure_plain_memory(bench):
    """quendrel's memory after set-up, on the real clock."""
    daemon = bench.start_quendrel()
    figures = memory(daemon.pid)
    daemon.kill()
    return figures


def measure_idle(bench, stub, speed, cycles_at, settle):
    """Launch quendrel on a clock speed times faster, under a notification
    socket as the unit runs it, and snapshot its counters and memory after
    set-up and after each count of lock cycles in cycles_at."""
    status = rigmod.NotifyListener(bench.rig.dir / f'notify-x{speed}')
    schedule = Schedule(speed)
    daemon = bench.start_quendrel(faketime=schedule.faketime,
                                  env={'NOTIFY_SOCKET': str(status.path)})
    started = time.monotonic()
    snapshots = {'setup': {'counters': procfs.counters(daemon.pid), 'memory': memory(daemon.pid),
                           'time': started}}
    locks = LockLogReader(stub.lock_log)
    base = locks.replies()
    for cycles in cycles_at:
        wait_replies(locks, base + cycles, schedule, settle)
        snapshots[cycles] = {'counters': procfs.counters(daemon.pid),
                             'memory': memory(daemon.pid), 'time': time.monotonic()}
    calls = stub.lock_calls()[base:]
    daemon.kill()
    updates = status.status_updates() / len(calls) if calls else 0.0
    status.close()
    gaps = [after.requested - before.answered for before, after in zip(calls, calls[1:])
            if before.answered is not None]
    return IdleRun(snapshots=snapshots, gaps=gaps, status_per_request=updates)


def memory_points(cycles):
    """The lock cycles after which memory is read: 1, 2, 5, 10, ... and the last."""
    points = [n * 10 ** e for e in range(7) for n in (1, 2, 5) if n * 10 ** e < cycles]
    return points + [cycles]

