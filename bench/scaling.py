"""Scaling: quendrel's set-up time and peak memory against the length of the
session list (served by the benchmark's stand-in, with busctl reading the
same list, and once by the rig's dbusmock stand-in) and against the size of
the key file."""

import statistics

from bench.harness import KEY, SESSION, busctl, complete, expected_report, log
from bench.stats import summary
from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import session_path

SESSION_COUNTS = [10, 1000, 10000, 100000]
KEY_SIZES = [1, 1 << 10, 1 << 20, 16 << 20, 64 << 20]


def session_record(session_id):
    """A session of the test account on seat0, as the rig's stand-in lists it."""
    return (session_id, TEST_UID, TEST_USER, 'seat0', session_path(session_id))


def measure_sessions(bench, bus, runs, mock_stub):
    rows = []
    for count in SESSION_COUNTS:
        bench.start_standin(bus, count)
        session_id = f'c{count - 1}'
        report = expected_report(session_id, KEY)
        quendrel_runs, busctl_runs = [], []
        for _ in range(runs):
            result = bench.timed([bench.quendrel], len(report), True, bus)
            if not complete(result, report):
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
    mock_stub.set_sessions([session_record(f'c{i}') for i in range(count)])
    mock_bus = mock_stub.bus
    mock = {'sessions': count}
    result = bench.timed(busctl(mock_bus, 'ListSessions'), 0, False, mock_bus)
    mock['busctl'] = result['exit_ns'] / 1e9
    # The active session is still the stand-in's own, which the list holds.
    report = expected_report(SESSION, KEY)
    result = bench.timed([bench.quendrel], len(report), True, mock_bus)
    mock['quendrel'] = result['done_ns'] / 1e9
    mock_stub.set_sessions([session_record(SESSION)])
    return rows, mock


def measure_keys(bench, bus, runs):
    rows = []
    for size in KEY_SIZES:
        # size bytes, the last of them a line feed as in a key file of one line.
        key = (b'k' * (size - 1) + b'\n') if size > 1 else b'k'
        bench.rig.write_key(key)
        report = expected_report(SESSION, key)
        results = []
        for _ in range(runs):
            result = bench.timed([bench.quendrel], len(report), True, bus)
            if not complete(result, report):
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

