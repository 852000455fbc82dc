"""quendrel's benchmark: set-up time, idle cost, memory and scaling, measured
side by side with busctl and a bare exec in one run on the end-to-end rig.

Run it through bench/run, which installs the packages, builds a release
quendrel and the helpers (stopwatch, floor, standin) and starts this script
as root in a private mount namespace:

    bench/run            # writes docs/benchmarks.md and docs/scaling.png

This module is the command line: the measuring is in measure.py (with
harness.py, setup_time.py, idle.py, scaling.py and context.py), the record
of what was measured in results.py, the text in report.py and the figure in
plot.py.
"""

import argparse
import sys
from pathlib import Path

from bench.harness import log
from bench.measure import measure
from bench.plot import plot
from bench.report import write_report
from bench.results import Settings
from tests import rig as rigmod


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

    docs = Path(args.docs).resolve()
    docs.mkdir(parents=True, exist_ok=True)
    settings = Settings(runs=args.runs, scale_runs=args.scale_runs,
                        idle_speed=args.idle_speed, idle_cycles=args.idle_cycles,
                        memory_speed=args.memory_speed, memory_cycles=args.memory_cycles)

    try:
        results = measure(args.binary, args.tools, settings)
    except rigmod.RigUnavailable as problem:
        sys.exit(f'the benchmark cannot run here: {problem}')
    plot(docs, results)
    write_report(docs, results)
    log(f'wrote {docs / "benchmarks.md"} and {docs / "scaling.png"}')


if __name__ == '__main__':
    main()
