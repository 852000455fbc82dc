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
from bench.stats import summary
from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import session_path
from tests.common.waiting import wait_until
from tests.e2e import rig as rigmod

REPO = Path(__file__).resolve().parent.parent

SESSION_COUNTS = [10, 1000, 10000, 100000]
KEY_SIZES = [1, 1 << 10, 1 << 20, 16 << 20, 64 << 20]
LOCK_CYCLE = 330  # daemon seconds from one lock reply to the next
# Lock cycles after which the lock thread's malloc cache is full (see write_report).
WARM_CYCLES = 10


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
    set-up and after each count of lock cycles in cycles_at. Returns the
    snapshots, the gaps from reply to request, and the status updates per
    cycle."""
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
    # Real seconds from one reply to the next request: 330 daemon seconds.
    gaps = [after.requested - before.answered for before, after in zip(calls, calls[1:])
            if before.answered is not None]
    return snapshots, gaps, updates


def memory_points(cycles):
    """The lock cycles after which memory is read: 1, 2, 5, 10, ... and the last."""
    points = [n * 10 ** e for e in range(7) for n in (1, 2, 5) if n * 10 ** e < cycles]
    return points + [cycles]


def dirty_over_cycles(mem_plain, snapshots):
    """[(cycles, private dirty with libfaketime, estimate without it)]: the
    estimate is the plain figure after set-up plus what the preloaded run grew
    by since its own set-up."""
    base = snapshots['setup']['memory']['Private_Dirty']
    return [(cycles, snap['memory']['Private_Dirty'],
             mem_plain['Private_Dirty'] + snap['memory']['Private_Dirty'] - base)
            for cycles, snap in snapshots.items() if cycles != 'setup']


def per_cycle(snapshots, first, last):
    a, b = snapshots[first]['counters'], snapshots[last]['counters']
    cycles = last - first
    return {'cycles': cycles,
            'voluntary': (b['voluntary'] - a['voluntary']) / cycles,
            'involuntary': (b['involuntary'] - a['involuntary']) / cycles,
            'cpu_us': (b['runtime_ns'] - a['runtime_ns']) / cycles / 1e3,
            'cpu_tick_us': (b['cpu_ticks'] - a['cpu_ticks']) / os.sysconf('SC_CLK_TCK') / cycles * 1e6,
            'period': (snapshots[last]['time'] - snapshots[first]['time']) / cycles,
            'threads': b['threads']}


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


# The report

def ms(value):
    return f'{value:.2f}'


def verdict(ok):
    return 'met' if ok else '**missed**'


def kib(value):
    return f'{value:,.0f} KiB'


def size_text(size):
    for unit, factor in (('MiB', MIB), ('KiB', 1024)):
        if size >= factor:
            return f'{size // factor} {unit}'
    return f'{size} B'


def plot(docs, sessions, keys, memory_rows, work):
    data = Path(work) / 'sessions.dat'
    with open(data, 'w') as out:
        out.write('# sessions quendrel_s p10 p90 busctl_s p10 p90 standin_s quendrel_hwm_mib busctl_hwm_mib\n')
        for row in sessions:
            q, b = row['quendrel'], row['busctl']
            out.write(f'{row["sessions"]} {q["median"]} {q["p10"]} {q["p90"]} {b["median"]} '
                      f'{b["p10"]} {b["p90"]} {row["standin"]} {row["quendrel_hwm"] / 1024} '
                      f'{row["busctl_hwm"] / 1024}\n')
    key_data = Path(work) / 'keys.dat'
    with open(key_data, 'w') as out:
        out.write('# size_bytes time_ms p10 p90 hwm_mib limit_mib\n')
        base = keys[0]['hwm_kb']
        for row in keys:
            t = row['time']
            out.write(f'{row["size"]} {t["median"] * 1e3} {t["p10"] * 1e3} {t["p90"] * 1e3} '
                      f'{row["hwm_kb"] / 1024} {(base + row["limit_kb"]) / 1024}\n')
    memory_data = Path(work) / 'memory.dat'
    with open(memory_data, 'w') as out:
        out.write('# cycles dirty_kib_with_libfaketime dirty_kib_estimate_without\n')
        for cycles, measured, estimate in memory_rows:
            out.write(f'{cycles} {measured} {estimate}\n')
    script = f'''
set terminal pngcairo size 1400,1450 font "DejaVu Sans,11"
set output "{docs / 'scaling.png'}"
set multiplot layout 3,2 title "quendrel scaling (medians, bars p10-p90) and memory over lock cycles"
set grid
set key top left
set logscale xy
set format x "10^{{%L}}"
set format y "%g"
set xrange [5:200000]
set xlabel "listed sessions"
set ylabel "seconds, exec to output complete"
set title "Set-up time against the session list"
plot "{data}" using 1:2:3:4 with yerrorlines lw 2 pt 7 title "quendrel", \\
     "{data}" using 1:5:6:7 with yerrorlines lw 2 pt 5 title "busctl call ListSessions", \\
     "{data}" using 1:8 with linespoints lw 1 dt 2 pt 1 title "stand-in building its reply", \\
     0.5 with lines lc rgb "red" dt 3 title "target: 0.5 s"
set title "Peak resident memory (VmHWM) against the session list"
set ylabel "MiB"
unset logscale y
set yrange [0:*]
plot "{data}" using 1:9 with linespoints lw 2 pt 7 title "quendrel", \\
     "{data}" using 1:10 with linespoints lw 2 pt 5 title "busctl call ListSessions"
set title "Set-up time against the key file"
set logscale xy
set xrange [0.5:1.5e8]
set yrange [*:*]
set xtics rotate by -30 ("1 B" 1, "1 KiB" 1024, "1 MiB" 1048576, "16 MiB" 16777216, "64 MiB" 67108864)
set xlabel "key file size"
set ylabel "milliseconds, exec to report complete"
plot "{key_data}" using 1:2:3:4 with yerrorlines lw 2 pt 7 title "quendrel"
set title "Peak resident memory (VmHWM) against the key file"
set ylabel "MiB"
plot "{key_data}" using 1:5 with linespoints lw 2 pt 7 title "quendrel", \\
     "{key_data}" using 1:6 with lines lc rgb "red" dt 3 title "target: peak with 1 B + size + 2 MiB"
set title "Private dirty memory over lock cycles"
set logscale x
unset logscale y
set xrange [0.8:*]
set yrange [0:*]
set xtics auto norotate
set format x "10^{{%L}}"
set xlabel "lock cycles"
set ylabel "KiB"
set key bottom right
plot "{memory_data}" using 1:2 with linespoints lw 2 pt 7 title "measured, libfaketime preloaded", \\
     "{memory_data}" using 1:3 with linespoints lw 2 pt 5 title "without libfaketime (plain after set-up + growth)", \\
     400 with lines lc rgb "red" dt 3 title "target: under 400 KiB"
unset multiplot
'''
    subprocess.run(['gnuplot'], input=script, text=True, check=True)


def write_report(docs, context, setup, setup_fast, idle_fast, idle_long, mem_plain, sessions,
                 mock, keys, args):
    s, f = setup, setup_fast
    q = s['quendrel']['done']
    r_busctl, r_floor = s['ratio-busctl'], s['ratio-floor']
    w_idle = per_cycle(idle_fast[0], 1, 1 + args.idle_cycles)
    w_long = per_cycle(idle_long[0], 1, args.memory_cycles)
    mem_setup = idle_long[0]['setup']['memory']
    mem_50 = idle_long[0][1]['memory']
    mem_end = idle_long[0][args.memory_cycles]['memory']
    largest = sessions[-1]
    largest_key = keys[-1]
    # What the preloaded clock adds is the same at every point; the figure
    # without it is the plain one after set-up plus the growth since.
    ours_end = mem_plain['Private_Dirty'] + mem_end['Private_Dirty'] - mem_setup['Private_Dirty']
    # glibc's per-thread cache takes up to seven freed chunks of a size and
    # calloc() never takes from it, so the lock thread's first cycles fill it
    # with sd-bus's message structures; growth is counted once it is full.
    warm = WARM_CYCLES if WARM_CYCLES in idle_long[0] else 1
    mem_warm = idle_long[0][warm]['memory']
    warm_up = mem_warm['Private_Dirty'] - mem_50['Private_Dirty']
    growth = mem_end['Private_Dirty'] - mem_warm['Private_Dirty']

    lines = []
    add = lines.append
    add('# quendrel benchmarks')
    add('')
    add(f'Generated by `bench/run` on {context["date"]}; do not edit by hand. '
        'All figures come from that one run.')
    add('')
    add(f'- Machine: {context["cpu"]}, {context["cores"]} cores, '
        f'{context["memory_gib"]:.0f} GiB, Linux {context["kernel"]}, Debian {context["debian"]}. '
        'The machine may be shared with other work: every comparison interleaves its '
        'programs run by run, in a random order each round, so that load falls on all alike.')
    add(f'- quendrel: commit {context["commit"]}, the binary of the Debian package '
        '(`scripts/build-deb`: dpkg-buildflags with hardening=+all, the C++ run time linked '
        'dynamically).')
    add('- Versions: ' + ', '.join(f'{name} {version}' for name, version in
                                   context['versions'].items()) + '.')
    add('')
    add('## Against the targets')
    add('')
    add('| Figure | Measured | Target | |')
    add('|---|---|---|---|')
    add(f'| Set-up, quendrel / `busctl call GetSeat` (ratio of medians) | '
        f'{r_busctl["ratio"]:.2f} ({ms(q["median"])} ms / {ms(s["busctl"]["done"]["median"])} ms) | '
        f'at most 0.8 | {verdict(r_busctl["ratio"] <= 0.8)} |')
    add(f'| Set-up, quendrel / bare exec of a program linking libsystemd | '
        f'{r_floor["ratio"]:.2f} ({ms(q["median"])} ms / {ms(s["floor"]["done"]["median"])} ms) | '
        f'at most 1.5 | {verdict(r_floor["ratio"] <= 1.5)} |')
    add(f'| Wake-ups (voluntary context switches, all threads) per lock cycle | '
        f'{w_idle["voluntary"]:.2f} over {w_idle["cycles"]} cycles at x{args.idle_speed}; '
        f'{w_long["voluntary"]:.3f} over {w_long["cycles"]} cycles at x{args.memory_speed} | '
        f'at most 2 | {verdict(max(w_idle["voluntary"], w_long["voluntary"]) <= 2.0)} |')
    add(f'| Private dirty memory after set-up | {kib(mem_plain["Private_Dirty"])} | '
        f'under 400 KiB | {verdict(mem_plain["Private_Dirty"] < 400)} |')
    add(f'| Private dirty memory after {args.memory_cycles} lock cycles (without libfaketime: '
        'see Memory) | '
        f'{kib(ours_end)} | under 400 KiB | {verdict(ours_end < 400)} |')
    add(f'| Growth of private dirty memory from the {warm}th to the {args.memory_cycles}th cycle '
        f'(the first {warm} add {warm_up:+,} KiB: see Memory) | '
        f'{growth:+,} KiB | none | {verdict(growth <= 0)} |')
    add(f'| Peak resident memory with {largest["sessions"]:,} listed sessions, quendrel / busctl | '
        f'{kib(largest["quendrel_hwm"])} / {kib(largest["busctl_hwm"])} | at most busctl\'s | '
        f'{verdict(largest["quendrel_hwm"] <= largest["busctl_hwm"])} |')
    add(f'| Set-up with {largest["sessions"]:,} listed sessions (median) | '
        f'{largest["quendrel"]["median"]:.3f} s | under 0.5 s | '
        f'{verdict(largest["quendrel"]["median"] < 0.5)} |')
    add(f'| Peak resident memory that a key file adds (shown: {size_text(largest_key["size"])}; '
        f'met only if every size is) | '
        f'{kib(largest_key["cost_kb"])} for a {kib(largest_key["size"] / 1024)} file | '
        f'at most its size + 2 MiB ({kib(largest_key["limit_kb"])}) | '
        f'{verdict(all(row["cost_kb"] <= row["limit_kb"] for row in keys))} |')
    add('')
    add('The set-up ratios compare medians of runs that were interleaved round by round; the '
        'spread of the ratio within a round (p10 to p90) was '
        f'{r_busctl["paired"]["p10"]:.2f} to {r_busctl["paired"]["p90"]:.2f} against busctl and '
        f'{r_floor["paired"]["p10"]:.2f} to {r_floor["paired"]["p90"]:.2f} against the bare exec.')
    add('')

    add('## Set-up time')
    add('')
    add('From the exec of the program to its output being complete on standard output, as '
        'read from a pipe by the stopwatch (`bench/stopwatch.c`). Each program is started '
        'by the end-to-end rig exactly as the tests start quendrel: a mount namespace of its '
        'own with the test passwd, the journal listener and a tmpfs `/run`, `setpriv` to the '
        'test uid 4711 and `env -i`. The rig starts the stopwatch in the place of the program; '
        'the stopwatch forks, reads the monotonic clock right before `execve()`, and reads '
        'the output. The namespace, the mounts and the wrappers are therefore outside every '
        'timing; the kernel\'s exec, the dynamic loader and all of the program\'s own work are '
        'inside, and so is the wake-up of the reading stopwatch.')
    add('')
    add('- quendrel: the journal probe and its four journal entries, the bus connection '
        '(EXTERNAL authentication, Hello), GetSeat, the ActiveSession property, ListSessions, '
        'the user database, the key file, the lock loop\'s thread, and the report '
        f'({len(expected_report("c5", KEY))} bytes). It is killed once the report is in.')
    add('- busctl: `busctl --address=<the private bus> call org.freedesktop.login1 '
        '/org/freedesktop/login1 org.freedesktop.login1.Manager GetSeat s seat0`: its '
        'connection, authentication and Hello, one GetSeat call and its one-line answer. '
        '"exit" adds its teardown up to `wait4()`.')
    add('- floor: `bench/floor.c`, a C program linked against libsystemd with '
        '`--no-as-needed` (so the loader maps libsystemd and its dependencies) that calls '
        'nothing of it and writes one line feed.')
    add('- quendrel at the journal gate: the same binary started with no journal socket, so '
        'it returns at its first step; "exit" is its start-up cost alone (loader, C++ '
        'run time, static initialisation).')
    add('- busctl --version: busctl\'s start-up cost alone, without a bus.')
    add('')
    add(f'{args.runs} measured runs of each (after 3 warm-up rounds), against the rig\'s logind '
        'stand-in (python3-dbusmock\'s logind template with one session, `c5`):')
    add('')
    add('| Program | median ms | p10 | p90 | IQR | min | exit median ms | peak RSS KiB | CPU ms |')
    add('|---|---|---|---|---|---|---|---|---|')
    names = {'quendrel': 'quendrel', 'busctl': 'busctl call GetSeat', 'floor': 'floor (bare exec)',
             'quendrel-gate': 'quendrel at the journal gate', 'busctl-version': 'busctl --version'}
    for key, label in names.items():
        row = s[key]
        d = row['done']
        shown = d if key not in ('quendrel-gate', 'busctl-version') else row['exit']
        add(f'| {label} | {ms(shown["median"])} | {ms(shown["p10"])} | {ms(shown["p90"])} | '
            f'{ms(shown["q3"] - shown["q1"])} | {ms(shown["min"])} | '
            f'{ms(row["exit"]["median"])} | {row["maxrss"]:,.0f} | {row["cpu"]:.2f} |')
    add('')
    add('For the two start-up-only rows the first columns are the exit time too. CPU is '
        'user + system time from `wait4()`, tick-granular.')
    add('')
    add(f'The same comparison against the benchmark\'s own stand-in (`bench/standin.c`, sd-bus, '
        f'one session), {args.runs} runs each:')
    add('')
    add('| Program | median ms | p10 | p90 | IQR |')
    add('|---|---|---|---|---|')
    for key in ('quendrel', 'busctl', 'floor'):
        d = f[key]['done']
        add(f'| {names[key]} | {ms(d["median"])} | {ms(d["p10"])} | {ms(d["p90"])} | '
            f'{ms(d["q3"] - d["q1"])} |')
    add('')
    add(f'Ratios with this stand-in: {f["ratio-busctl"]["ratio"]:.2f} of busctl, '
        f'{f["ratio-floor"]["ratio"]:.2f} of the bare exec.')
    add('')
    gate = s['quendrel-gate']['exit']['median']
    floor = s['floor']['exit']['median']
    start, opening, user, session = s['marks']
    add(f'Where quendrel\'s {ms(q["median"])} ms go (medians over the same runs; the marks are '
        'the arrival of each set-up entry at the rig\'s journal listener, on the clock that the '
        'stopwatch reads before the exec):')
    add('')
    add('| Step | ms | up to |')
    add('|---|---|---|')
    add(f'| exec, loading libsystemd, the C++ run time and their libraries, the journal gate, '
        f'the first entry | {ms(start)} | {ms(start)} |')
    add(f'| the connection: connect, EXTERNAL authentication, Hello (from "Opening new '
        f'connection") | {ms(user - opening)} | {ms(user)} |')
    add(f'| the user database | {ms(session - user)} | {ms(session)} |')
    add(f'| GetSeat, the ActiveSession property, ListSessions (three round trips through the '
        f'stand-in), the key file, the lock loop\'s thread and the report | '
        f'{ms(q["median"] - session)} | {ms(q["median"])} |')
    add('')
    add(f'The run stopped at the journal gate exits after {ms(gate)} ms and the bare exec of a '
        f'program that maps the same libraries after {ms(floor)} ms: loading is most of the '
        'first step, and the C++ run time, linked dynamically as Debian links it, is part of it. '
        'The report itself is one `writev()` of a few dozen bytes. '
        'busctl needs three exchanges (the authentication, Hello, GetSeat) but starts slowly: '
        f'`busctl --version` alone takes {ms(s["busctl-version"]["exit"]["median"])} ms.')
    add('')

    add('## Idle cost per lock cycle')
    add('')
    add('quendrel on a faster clock (libfaketime preloaded into the daemon alone, as the tests '
        'do), against the rig\'s stand-in. Counters are summed over all threads from '
        '`/proc/<pid>/task/*/status` (context switches) and `/proc/<pid>/task/*/schedstat` '
        '(CPU time, nanoseconds), read right after the reply to one lock request and again '
        'right after the reply that ends the last counted cycle. The floor is two wake-ups '
        'per cycle: the end of the 330 s wait (the 300 s after one reply and the 30 s before '
        'the next request, back to back), and the reply to LockSession. quendrel runs with '
        'a notification socket, as under its unit, so each cycle also sends its status '
        'update (the last request\'s time and outcome), in the wake-up of the reply.')
    add('')
    add('| Clock | cycles | wake-ups (voluntary) / cycle | involuntary / cycle | CPU µs / cycle | '
        'status updates / request | real s / cycle (expected) | threads |')
    add('|---|---|---|---|---|---|---|---|')
    for speed, w, run in ((args.idle_speed, w_idle, idle_fast),
                          (args.memory_speed, w_long, idle_long)):
        add(f'| x{speed} | {w["cycles"]} | {w["voluntary"]:.3f} | {w["involuntary"]:.3f} | '
            f'{w["cpu_us"]:.0f} | {run[2]:.3f} | {w["period"]:.4f} ({LOCK_CYCLE / speed:.4f}) | '
            f'{w["threads"]} |')
    add('')
    gaps = idle_long[1]
    add('Involuntary switches are preemptions of a running thread (typically by the stand-in '
        'or the bus that its own request has just woken on the same core), not wake-ups. CPU '
        'time includes the kernel\'s part of each send, sleep and wake-up, and '
        'libfaketime\'s own work in the sleeps. At '
        f'x{args.memory_speed} the 330 s from one reply to the next request measured '
        f'{statistics.median(gaps) * 1e3:.1f} ms '
        f'(median; {min(gaps) * 1e3:.1f} to {max(gaps) * 1e3:.1f}) against '
        f'{LOCK_CYCLE / args.memory_speed * 1e3:.1f} ms due: the speed works, with the timer\'s '
        'lateness magnified by the speed.')
    add('')

    add('## Memory')
    add('')
    add('From `/proc/<pid>/smaps_rollup` (Rss, Pss, Private_Dirty) and `/proc/<pid>/status` '
        '(VmHWM, Threads), in KiB. The lock cycles run on a clock sped up '
        f'{args.memory_speed} times; libfaketime, preloaded for that, adds mappings and heap '
        'of its own, so the figure without it is the plain one after set-up plus what the '
        'preloaded run grew by after its own set-up.')
    add('')
    add('| When | Rss | Pss | Private_Dirty | VmHWM | threads |')
    add('|---|---|---|---|---|---|')
    points = [('after set-up, plain', mem_plain),
              (f'after set-up, libfaketime preloaded (x{args.memory_speed})', mem_setup),
              ('after 1 lock cycle', mem_50),
              (f'after {args.memory_cycles} lock cycles', mem_end)]
    for label, m in points:
        add(f'| {label} | {m["Rss"]:,} | {m["Pss"]:,} | {m["Private_Dirty"]:,} | '
            f'{m["VmHWM"]:,} | {m["Threads"]} |')
    add('')
    add(f'From the 1st to the {warm}th cycle private dirty memory grows by {warm_up:+,} KiB, '
        f'from the {warm}th to the {args.memory_cycles}th by {growth:+,} KiB '
        f'(resident: {mem_end["Rss"] - mem_warm["Rss"]:+,} KiB). The first cycles fill glibc\'s '
        'per-thread cache of freed chunks in the lock thread: it keeps up to seven chunks of '
        'each size, and `calloc()`, which sd-bus uses for each message structure (about '
        '800 bytes, one for the request and one for the reply), never takes from it, so each '
        'cycle leaves two more there until the cache is full; from then on the arena reuses '
        f'what is freed. Without libfaketime, after {args.memory_cycles} cycles: '
        f'{kib(ours_end)}.')
    add('')
    add('Where each private dirty page is, mapping by mapping from `/proc/<pid>/smaps`: a '
        'library\'s row is its relocated read-only data (RELRO), its writable data and its '
        '.bss; the program\'s own rows are its binary, the malloc arenas and the two threads\' '
        'stacks. KiB:')
    add('')
    add('| Part | ' + ' | '.join(label for label, _ in points) + ' |')
    add('|---|' + '---|' * len(points))
    names = sorted({name for _, m in points for name in m['breakdown']},
                   key=lambda name: (-max(m['breakdown'].get(name, 0) for _, m in points), name))
    for name in names:
        values = [m['breakdown'].get(name, 0) for _, m in points]
        if any(values):
            add(f'| {name} | ' + ' | '.join(f'{v:,}' for v in values) + ' |')
    add('| total | ' + ' | '.join(f'{sum(m["breakdown"].values()):,}' for _, m in points) + ' |')
    add('')
    own = ('quendrel binary', 'malloc: main arena ([heap])', 'malloc: lock thread arena',
           'main thread stack', 'lock thread stack')
    ours = sum(mem_plain['breakdown'].get(name, 0) for name in own)
    add(f'After set-up the program\'s own parts hold {kib(ours)} of '
        f'{kib(mem_plain["Private_Dirty"])}; the rest is the mapped libraries\' relocations, '
        'data and .bss (libsystemd with its compression and crypto libraries, libc, the C++ '
        'run time, the loader), which a dynamically linked program pays for each library it '
        'maps. The heap holds the bus connection, its buffers and the few strings of the '
        'report; the lock thread\'s own malloc arena takes the messages of each cycle and '
        'stays at the size that its first few cycles gave it.')
    add('')

    add('## Scaling')
    add('')
    add('![Set-up time and peak memory against the session list and the key file](scaling.png)')
    add('')
    add('### Listed sessions')
    add('')
    add('Against `bench/standin.c` (sd-bus), which answers ListSessions with N sessions on '
        'seat0, the last of them active (so quendrel compares every record and keeps the '
        'last). quendrel is timed to its report; `busctl call ... ListSessions` reads the '
        'same list and is timed to its exit (it prints the whole list). "stand-in" is the '
        'stand-in\'s own time to build the reply and hand it to its bus connection, part of '
        'both programs\' times; the bus daemon\'s relaying of the reply is part of them too. '
        f'quendrel\'s CPU time (user + system, from `wait4()`) is its own. {args.scale_runs} runs each.')
    add('')
    add('| sessions | busctl\'s text of the list, bytes | quendrel s (p10-p90) | quendrel CPU s | '
        'quendrel VmHWM KiB | busctl s (p10-p90) | busctl VmHWM KiB | stand-in ms |')
    add('|---|---|---|---|---|---|---|---|')
    for row in sessions:
        qq, bb = row['quendrel'], row['busctl']
        add(f'| {row["sessions"]:,} | {row["reply_bytes"]:,.0f} | {qq["median"]:.4f} '
            f'({qq["p10"]:.4f}-{qq["p90"]:.4f}) | {row["quendrel_cpu"]:.3f} | '
            f'{row["quendrel_hwm"]:,.0f} | '
            f'{bb["median"]:.4f} ({bb["p10"]:.4f}-{bb["p90"]:.4f}) | {row["busctl_hwm"]:,.0f} | '
            f'{row["standin"] * 1e3:.2f} |')
    add('')
    add(f'The rig\'s dbusmock stand-in is too slow for this: serving {mock["sessions"]:,} '
        f'sessions (overridden with `set_sessions`), one `busctl call ListSessions` took '
        f'{mock["busctl"]:.2f} s and one quendrel set-up {mock["quendrel"]:.2f} s, nearly all of '
        'it the stand-in\'s own Python.')
    add('')
    add('### Key file size')
    add('')
    add('Against the rig\'s stand-in; the key file is read whole and printed, so the report '
        'grows with it. "cost" is the peak resident memory (VmHWM, from `wait4()`) above the '
        'peak with a 1-byte key; the target allows the file\'s size plus 2 MiB. '
        f'{args.scale_runs} runs each.')
    add('')
    add('| key file | set-up s (p10-p90) | VmHWM KiB | cost KiB | allowed KiB | |')
    add('|---|---|---|---|---|---|')
    for row in keys:
        t = row['time']
        add(f'| {size_text(row["size"])} | {t["median"]:.4f} ({t["p10"]:.4f}-{t["p90"]:.4f}) | '
            f'{row["hwm_kb"]:,.0f} | {row["cost_kb"]:,.0f} | {row["limit_kb"]:,.0f} | '
            f'{verdict(row["cost_kb"] <= row["limit_kb"])} |')
    add('')
    add(f'The 1-byte peak itself ({kib(keys[0]["hwm_kb"])}) is mostly the shared libraries\' '
        'pages (see Pss above), the same for any key.')
    add('')
    (docs / 'benchmarks.md').write_text('\n'.join(lines))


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
    work = bench.tmp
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

        plot(docs, sessions, keys, dirty_over_cycles(mem_plain, idle_long[0]), work)
        write_report(docs, context, setup, setup_fast, idle_fast, idle_long, mem_plain, sessions,
                     mock, keys, args)
        log(f'wrote {docs / "benchmarks.md"} and {docs / "scaling.png"}')
    finally:
        bench.close()


if __name__ == '__main__':
    main()
