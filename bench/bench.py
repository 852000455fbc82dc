"""quendrel's benchmark: set-up time, idle cost, memory and scaling, measured
side by side with busctl and a bare exec in one run on the end-to-end rig.

Run it through bench/run, which installs the packages, builds a release
quendrel and the helpers (stopwatch, floor, standin) and starts this script
as root in a private mount namespace:

    bench/run            # writes docs/benchmarks.md and docs/scaling.png

Every program is started the way the rig starts quendrel (tests/e2e/rig.py:
a mount namespace of its own with the test passwd, the journal listener and
a tmpfs /run, then setpriv to the test uid and `env -i`). The rig starts
stopwatch.c in its place, which execs the program under test and times it
from its exec to its output being complete, so the cost of the namespace
and of the wrappers is outside every timing.
"""

import argparse
import datetime
import glob
import os
import platform
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench.harness import KEY, MIB, Bench, busctl, expected_report, log
from bench.plot import plot
from bench.report import write_report
from bench.results import IdleRun, Results, Settings
from bench.stats import summary
from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import session_path
from tests.common.waiting import wait_until
from tests.e2e import rig as rigmod

REPO = Path(__file__).resolve().parent.parent

SESSION_COUNTS = [10, 1000, 10000, 100000]
KEY_SIZES = [1, 1 << 10, 1 << 20, 16 << 20, 64 << 20]
LOCK_CYCLE = 330  # daemon seconds from one lock reply to the next


# Set-up

GETSEAT_OUTPUT = b'o "/org/freedesktop/login1/seat/seat0"\n'


def setup_programs(bench, bus, session_id, extras):
    report = expected_report(session_id, KEY)
    programs = {
        'quendrel': dict(argv=[bench.quendrel], expect=len(report), kill=True, check=report),
        'busctl': dict(argv=busctl(bus, 'GetSeat', 's', 'seat0'), expect=len(GETSEAT_OUTPUT),
                       check=GETSEAT_OUTPUT),
        'floor': dict(argv=[bench.floor], expect=1, check=b'\n'),
    }
    if extras:
        # Decomposition: the start of each program without its bus work.
        programs['quendrel-gate'] = dict(argv=[bench.quendrel], expect=0, check=b'',
                                         launch={'journal': None})
        programs['busctl-version'] = dict(argv=['/usr/bin/busctl', '--version'], expect=0,
                                          check=None)
    return programs


# The journal entries that mark the steps of quendrel's set-up, in order.
SETUP_MARKS = [message for _, message in rigmod.SETUP_DONE]


def measure_setup(bench, bus, session_id, runs, extras, warmup=3):
    programs = setup_programs(bench, bus, session_id, extras)
    results = {name: [] for name in programs}
    for round_number in range(warmup + runs):
        order = list(programs)
        random.shuffle(order)
        for name in order:
            program = programs[name]
            seen = len(bench.rig.journal.snapshot())
            result = bench.timed(program['argv'], program['expect'], program.get('kill', False), bus,
                                 **program.get('launch', {}))
            if name == 'quendrel':
                # Milliseconds from the exec to each entry's arrival at the
                # listener (both on CLOCK_MONOTONIC).
                arrived = {e.message: e.time for e in bench.rig.journal.snapshot()[seen:]}
                result['marks'] = [(arrived[m] * 1e9 - result['exec_at_ns']) / 1e6
                                   for m in SETUP_MARKS]
            check = program['check']
            if check is not None and result['head'] != check[:len(result['head'])]:
                raise RuntimeError(f'{name}: unexpected output {result["head"]!r}')
            if check is not None and result['bytes'] != len(check):
                raise RuntimeError(f'{name}: {result["bytes"]} bytes of output, not {len(check)}')
            if round_number >= warmup:
                results[name].append(result)
    return results


def setup_figures(results):
    figures = {}
    for name, runs in results.items():
        figures[name] = {
            'done': summary([r['done_ns'] / 1e6 for r in runs]),
            'exit': summary([r['exit_ns'] / 1e6 for r in runs]),
            'maxrss': statistics.median(r['maxrss_kb'] for r in runs),
            'cpu': statistics.median((r['utime_us'] + r['stime_us']) / 1e3 for r in runs),
            'csw': statistics.median(r['nvcsw'] + r['nivcsw'] for r in runs),
        }
    figures['marks'] = [statistics.median(r['marks'][i] for r in results['quendrel'])
                        for i in range(len(SETUP_MARKS))]
    quendrel = [r['done_ns'] for r in results['quendrel']]
    for peer in ('busctl', 'floor'):
        paired = [q / p['done_ns'] for q, p in zip(quendrel, results[peer])]
        figures[f'ratio-{peer}'] = {
            'ratio': figures['quendrel']['done']['median'] / figures[peer]['done']['median'],
            'paired': summary(paired)}
    return figures


# Idle cost and memory

def process_counters(pid):
    voluntary = involuntary = runtime = 0
    tasks = 0
    for task in glob.glob(f'/proc/{pid}/task/*'):
        try:
            with open(f'{task}/status') as status:
                for line in status:
                    if line.startswith('voluntary_ctxt_switches:'):
                        voluntary += int(line.split()[1])
                    elif line.startswith('nonvoluntary_ctxt_switches:'):
                        involuntary += int(line.split()[1])
            with open(f'{task}/schedstat') as schedstat:
                runtime += int(schedstat.read().split()[0])
        except FileNotFoundError:
            continue
        tasks += 1
    with open(f'/proc/{pid}/stat') as stat:
        fields = stat.read().rsplit(')', 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return {'voluntary': voluntary, 'involuntary': involuntary, 'runtime_ns': runtime,
            'cpu_ticks': ticks, 'threads': tasks}


def memory(pid):
    values = {}
    with open(f'/proc/{pid}/smaps_rollup') as rollup:
        for line in rollup:
            parts = line.split()
            if len(parts) == 3 and parts[2] == 'kB':
                values[parts[0].rstrip(':')] = int(parts[1])
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith(('VmHWM:', 'VmRSS:', 'Threads:')):
                key, value = line.split(':', 1)
                values[key] = int(value.split()[0])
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


class LockLog:
    """Follows the logind stand-in's lock log (rig's logind_template.py) and
    counts the replies, reading only what was added since the last look."""

    def __init__(self, stub):
        self.path = stub.lock_log
        self.offset = 0
        self.replies = 0
        self.partial = b''

    def count(self):
        if self.path.exists():
            with open(self.path, 'rb') as file:
                file.seek(self.offset)
                data = self.partial + file.read()
                self.offset = file.tell()
            lines = data.split(b'\n')
            self.partial = lines.pop()
            self.replies += sum(1 for line in lines if b'"reply"' in line)
        return self.replies

    def wait(self, replies, speed, settle):
        """Wait for the replies-th answered lock request, then settle seconds,
        which must end inside the 330 s wait that follows the reply."""
        remaining = replies - self.count()
        if remaining > 1:
            time.sleep((remaining - 1) * LOCK_CYCLE / speed * 0.95)
        wait_until(lambda: self.count() >= replies, timeout=60 + remaining * 2,
                   interval=0.001, what=f'{replies} lock replies')
        time.sleep(settle)


class StatusLog(rigmod.DatagramSink):
    """Stand-in for the service manager's notification socket: counts the
    status updates, as systemd would receive them after each lock request."""

    def __init__(self, path):
        self.updates = 0
        super().__init__(path)

    def received(self, when, data, *_):
        if data.startswith(b'STATUS='):
            self.updates += 1


def measure_idle(bench, stub, speed, cycles_at, settle):
    """Launch quendrel on a clock speed times faster, under a notification
    socket as the unit runs it, and snapshot its counters and memory after
    set-up and after each count of lock cycles in cycles_at."""
    status = StatusLog(bench.rig.dir / f'notify-x{speed}')
    daemon = bench.rig.launch(faketime=f'+0 x{speed}', stdout='pipe',
                              env={'NOTIFY_SOCKET': str(status.path)})
    report = expected_report('c5', KEY)
    if daemon.wait_stdout(len(report)) != report:
        raise RuntimeError(f'unexpected report {daemon.stdout()!r}')
    started = time.monotonic()
    snapshots = {'setup': {'counters': process_counters(daemon.pid), 'memory': memory(daemon.pid),
                           'time': started}}
    locks = LockLog(stub)
    locks.count()
    base = locks.replies
    for cycles in cycles_at:
        locks.wait(base + cycles, speed, settle)
        snapshots[cycles] = {'counters': process_counters(daemon.pid),
                             'memory': memory(daemon.pid), 'time': time.monotonic()}
    calls = stub.lock_calls()[base:]
    daemon.kill()
    status.close()
    updates = status.updates / len(calls) if calls else 0.0
    gaps = [after.requested - before.answered for before, after in zip(calls, calls[1:])
            if before.answered is not None]
    return IdleRun(snapshots=snapshots, gaps=gaps, status_per_request=updates)


def memory_points(cycles):
    """The lock cycles after which memory is read: 1, 2, 5, 10, ... and the last."""
    points = [n * 10 ** e for e in range(7) for n in (1, 2, 5) if n * 10 ** e < cycles]
    return points + [cycles]


# Scaling

def measure_sessions(bench, bus, runs, mock_stub):
    rows = []
    for count in SESSION_COUNTS:
        bench.start_standin(bus, count)
        session_id = f'c{count - 1}'
        report = expected_report(session_id, KEY)
        quendrel_runs, busctl_runs = [], []
        for _ in range(runs):
            result = bench.timed([bench.quendrel], len(report), True, bus)
            if result['head'] != report[:len(result['head'])] or result['bytes'] != len(report):
                raise RuntimeError(f'{count} sessions: unexpected report {result["head"]!r}')
            quendrel_runs.append(result)
            result = bench.timed(busctl(bus, 'ListSessions'), 0, False, bus)
            if result['status'] != 0 or not result['head'].startswith(b'a(susso) '):
                raise RuntimeError(f'{count} sessions: busctl failed {result}')
            busctl_runs.append(result)
        stand_in = [build + send for build, send in bench.standin_times('ListSessions')]
        rows.append({
            'sessions': count,
            'quendrel': summary([r['done_ns'] / 1e9 for r in quendrel_runs]),
            'quendrel_hwm': statistics.median(r['maxrss_kb'] for r in quendrel_runs),
            'quendrel_cpu': statistics.median((r['utime_us'] + r['stime_us']) / 1e6
                                              for r in quendrel_runs),
            'busctl': summary([r['exit_ns'] / 1e9 for r in busctl_runs]),
            'busctl_hwm': statistics.median(r['maxrss_kb'] for r in busctl_runs),
            'standin': statistics.median(stand_in),
            'reply_bytes': statistics.median(r['bytes'] for r in busctl_runs),
        })
        log(f'  {count} sessions: quendrel {rows[-1]["quendrel"]["median"]:.4f} s, '
            f'busctl {rows[-1]["busctl"]["median"]:.4f} s')
    bench.stop_standin()

    # The rig's dbusmock stand-in serving the largest list, once, for its own cost.
    count = SESSION_COUNTS[-1]
    mock_stub.set_sessions([(f'c{i}', TEST_UID, TEST_USER, 'seat0',
                             session_path(f'c{i}')) for i in range(count)])
    mock_bus = mock_stub.bus
    mock = {'sessions': count}
    result = bench.timed(busctl(mock_bus, 'ListSessions'), 0, False, mock_bus)
    mock['busctl'] = result['exit_ns'] / 1e9
    # The active session is still c5, which the list holds.
    report = expected_report('c5', KEY)
    result = bench.timed([bench.quendrel], len(report), True, mock_bus)
    mock['quendrel'] = result['done_ns'] / 1e9
    mock_stub.set_sessions([('c5', TEST_UID, TEST_USER, 'seat0', session_path('c5'))])
    return rows, mock


def measure_keys(bench, bus, runs):
    rows = []
    for size in KEY_SIZES:
        # size bytes, the last of them a line feed as in a key file of one line.
        key = (b'k' * (size - 1) + b'\n') if size > 1 else b'k'
        bench.rig.write_key(key)
        report = expected_report('c5', key)
        results = []
        for _ in range(runs):
            result = bench.timed([bench.quendrel], len(report), True, bus)
            if result['bytes'] != len(report) or result['head'] != report[:len(result['head'])]:
                raise RuntimeError(f'key of {size} bytes: {result["bytes"]} bytes of report')
            results.append(result)
        rows.append({'size': size,
                     'time': summary([r['done_ns'] / 1e9 for r in results]),
                     'hwm_kb': statistics.median(r['maxrss_kb'] for r in results),
                     'hwm_max_kb': max(r['maxrss_kb'] for r in results)})
        log(f'  key {size} B: {rows[-1]["time"]["median"]:.4f} s, '
            f'VmHWM {rows[-1]["hwm_kb"]} kB')
    bench.rig.write_key(KEY)
    base = rows[0]['hwm_kb']
    for row in rows:
        row['cost_kb'] = row['hwm_kb'] - base
        row['limit_kb'] = row['size'] / 1024 + 2048
    return rows


# Context

def package_version(name):
    try:
        return subprocess.run(['dpkg-query', '-W', '-f', '${Version}', name],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (subprocess.CalledProcessError, FileNotFoundError):
        return 'not installed'


def machine():
    model = 'unknown'
    with open('/proc/cpuinfo') as cpuinfo:
        for line in cpuinfo:
            if line.startswith('model name'):
                model = line.split(':', 1)[1].strip()
                break
    with open('/proc/meminfo') as meminfo:
        total = int(meminfo.readline().split()[1]) / MIB
    try:
        debian = Path('/etc/debian_version').read_text().strip()
    except OSError:
        debian = 'unknown'
    commit = subprocess.run(['git', '-C', str(REPO), 'rev-parse', '--short', 'HEAD'],
                            capture_output=True, text=True).stdout.strip() or 'unknown'
    changed = subprocess.run(['git', '-C', str(REPO), 'status', '--porcelain', '--',
                              'main.cpp', 'platform', 'CMakeLists.txt', 'debian'],
                             capture_output=True, text=True).stdout.strip()
    gxx = subprocess.run(['g++', '-dumpfullversion'], capture_output=True, text=True).stdout.strip()
    return {
        'date': datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z'),
        'cpu': model, 'cores': os.cpu_count(), 'memory_gib': total,
        'kernel': platform.release(), 'debian': debian,
        'commit': commit + (' with uncommitted changes to the sources' if changed else ''),
        'versions': {
            'g++': gxx,
            'libsystemd0': package_version('libsystemd0'),
            'systemd (busctl)': package_version('systemd'),
            'dbus-daemon': package_version('dbus-daemon'),
            'python3-dbusmock': package_version('python3-dbusmock'),
            'libfaketime': package_version('libfaketime'),
            'gnuplot-nox': package_version('gnuplot-nox'),
        },
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--binary', required=True, help='the quendrel binary to measure')
    parser.add_argument('--tools', required=True, help='directory of stopwatch, floor, standin')
    parser.add_argument('--docs', required=True, help='where benchmarks.md and scaling.png go')
    parser.add_argument('--runs', type=int, default=100, help='set-up runs of each program')
    parser.add_argument('--scale-runs', type=int, default=9, help='runs of each scaling point')
    parser.add_argument('--idle-speed', type=int, default=1000)
    parser.add_argument('--idle-cycles', type=int, default=60)
    parser.add_argument('--memory-speed', type=int, default=10000)
    parser.add_argument('--memory-cycles', type=int, default=1000)
    args = parser.parse_args()

    problem = rigmod.check_environment()
    if problem:
        sys.exit(problem.replace('end-to-end tests', 'benchmark'))
    if not rigmod.faketime_library():
        sys.exit('libfaketime is not installed')
    docs = Path(args.docs).resolve()
    docs.mkdir(parents=True, exist_ok=True)
    context = machine()

    bench = Bench(args.binary, args.tools)
    try:
        bus = bench.rig.start_bus()
        stub = bench.rig.start_logind(bus)
        stub.add_session('c5')
        fast_bus = bench.rig.start_bus()

        log(f'set-up against the rig\'s stand-in, {args.runs} runs of each')
        setup = setup_figures(measure_setup(bench, bus, 'c5', args.runs, extras=True))
        log(f'  quendrel {setup["quendrel"]["done"]["median"]:.2f} ms, busctl '
            f'{setup["busctl"]["done"]["median"]:.2f} ms, floor '
            f'{setup["floor"]["done"]["median"]:.2f} ms')
        log(f'set-up against the bench stand-in, {args.runs} runs of each')
        bench.start_standin(fast_bus, 1)
        setup_fast = setup_figures(measure_setup(bench, fast_bus, 'c0', args.runs, extras=False))
        bench.stop_standin()
        log(f'  quendrel {setup_fast["quendrel"]["done"]["median"]:.2f} ms, busctl '
            f'{setup_fast["busctl"]["done"]["median"]:.2f} ms, floor '
            f'{setup_fast["floor"]["done"]["median"]:.2f} ms')

        log('memory after set-up, plain')
        daemon = bench.rig.launch(stdout='pipe')
        report = expected_report('c5', KEY)
        if daemon.wait_stdout(len(report)) != report:
            raise RuntimeError(f'unexpected report {daemon.stdout()!r}')
        mem_plain = memory(daemon.pid)
        daemon.kill()

        log(f'idle cost: {args.idle_cycles} lock cycles at x{args.idle_speed}')
        idle_fast = measure_idle(bench, stub, args.idle_speed, [1, 1 + args.idle_cycles],
                                 settle=0.03 * 1000 / args.idle_speed)
        log(f'idle cost and memory: {args.memory_cycles} lock cycles at x{args.memory_speed}')
        idle_long = measure_idle(bench, stub, args.memory_speed, memory_points(args.memory_cycles),
                                 settle=0.005)

        log('scaling with the session list')
        sessions, mock = measure_sessions(bench, fast_bus, args.scale_runs, stub)
        log('scaling with the key file')
        keys = measure_keys(bench, bus, args.scale_runs)

    finally:
        bench.close()
    settings = Settings(runs=args.runs, scale_runs=args.scale_runs,
                        idle_speed=args.idle_speed, idle_cycles=args.idle_cycles,
                        memory_speed=args.memory_speed, memory_cycles=args.memory_cycles)
    results = Results(settings=settings, context=context, setup=setup, setup_fast=setup_fast,
                      memory_plain=mem_plain, idle_fast=idle_fast, idle_long=idle_long,
                      sessions=sessions, mock=mock, keys=keys)
    plot(docs, results)
    write_report(docs, results)
    log(f'wrote {docs / "benchmarks.md"} and {docs / "scaling.png"}')


if __name__ == '__main__':
    main()
