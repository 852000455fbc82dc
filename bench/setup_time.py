"""Set-up time: quendrel, `busctl call GetSeat` and a bare exec (floor.c),
each from its exec to its output being complete, interleaved in a random
order round by round; with the marks of quendrel's steps from its journal
entries and, against the rig's stand-in, the start-up cost of quendrel and
busctl alone."""

import random
import statistics

from bench.harness import KEY, busctl, expected_report
from bench.stats import summary
from tests import rig as rigmod

GETSEAT_OUTPUT = b'o "/org/freedesktop/login1/seat/seat0"\n'
WARMUP_ROUNDS = 3

# The journal entries that mark the steps of quendrel's set-up, in order.
SETUP_MARKS = [message for _, message in rigmod.SETUP_DONE_ENTRIES]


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


def measure_setup(bench, bus, session_id, runs, extras, warmup=WARMUP_ROUNDS):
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

