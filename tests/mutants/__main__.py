"""Runs the catalogue's mutants (see the package's docstring)."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from .catalogue import MUTANTS

SOURCE = Path(__file__).resolve().parents[2]
# A mutant that makes a test hang is caught by the test's own bound (the
# unit tests' watchdog, pytest-timeout); this is only the backstop.
RUN_BOUND = 1200
# pytest's exit status when nothing matched its selection.
NO_TESTS = 5


def copy_tree(target):
    """The tree as it stands, untracked files included, without build
    directories: what git would commit."""
    listed = subprocess.run(['git', 'ls-files', '-z', '--cached', '--others', '--exclude-standard'],
                            cwd=SOURCE, check=True, capture_output=True).stdout
    for name in filter(None, listed.decode().split('\0')):
        source = SOURCE / name
        if source.is_file() and not name.startswith('build/'):
            destination = target / name
            destination.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, destination)


def build(tree, build_dir, sanitize, log):
    """Configures once, then builds; True when it built."""
    if not (build_dir / 'CMakeCache.txt').exists():
        options = ['-DQUENDREL_WERROR=ON'] + (['-DQUENDREL_SANITIZE=ON'] if sanitize else [])
        subprocess.run(['cmake', '-S', str(tree), '-B', str(build_dir), *options],
                       check=True, stdout=log, stderr=subprocess.STDOUT)
    done = subprocess.run(['cmake', '--build', str(build_dir), '-j', str(os.cpu_count() or 2),
                           '--target', 'quendrel', 'platform_tests'],
                          stdout=log, stderr=subprocess.STDOUT)
    return done.returncode == 0


def test_command(kind, argument, build_dir):
    if kind == 'unit':
        return [str(build_dir / 'tests' / 'platform_tests'), f'--gtest_filter={argument}']
    return ['unshare', '-m', '--propagation', 'private', '/usr/bin/python3', '-m', 'pytest',
            '-q', '-x', '-p', 'no:cacheprovider', *argument]


def environment(build_dir, sanitize):
    env = dict(os.environ, QUENDREL_BINARY=str(build_dir / 'quendrel'))
    if sanitize:
        # As tests/CMakeLists.txt sets them for the suite.
        env['ASAN_OPTIONS'] = 'verify_asan_link_order=0:detect_leaks=1:abort_on_error=0'
        env['UBSAN_OPTIONS'] = 'halt_on_error=1:print_stacktrace=1'
    return env


def apply(tree, edits):
    """Puts the edits in; returns the files' original texts, or None (and
    leaves everything as it was) when a text is not in its file once."""
    originals = {}
    for path, text, replacement in edits:
        file = tree / path
        originals.setdefault(file, file.read_text())
        current = file.read_text()
        if current.count(text) != 1:
            for original_file, original in originals.items():
                original_file.write_text(original)
            return None
        file.write_text(current.replace(text, replacement))
    return originals


def run_mutant(mutant, tree, build_dir, sanitize, log):
    originals = apply(tree, mutant.edits)
    if originals is None:
        return 'stale: its text is not in the source once', []
    try:
        if not build(tree, build_dir, sanitize, log):
            return 'does not build', []
        failed = []
        missing = []
        for kind, argument in mutant.tests:
            command = test_command(kind, argument, build_dir)
            log.write(f'\n$ {" ".join(command)}\n'.encode())
            log.flush()
            try:
                done = subprocess.run(command, cwd=tree, env=environment(build_dir, sanitize),
                                      stdout=log, stderr=subprocess.STDOUT, timeout=RUN_BOUND)
                named = f'{kind} {argument if kind == "unit" else " ".join(argument)}'
                if kind == 'e2e' and done.returncode == NO_TESTS:
                    missing.append(named)
                elif done.returncode != 0:
                    failed.append(named)
            except subprocess.TimeoutExpired:
                failed.append(f'{kind} {argument}: still running after {RUN_BOUND} s')
        if failed:
            return ('killed, though it should survive' if mutant.survives else 'killed'), failed
        if missing:
            return 'no such tests', missing
        return ('survives, as expected' if mutant.survives else 'SURVIVED'), [mutant.survives]
    finally:
        for file, original in originals.items():
            file.write_text(original)


def main():
    parser = argparse.ArgumentParser(prog='python3 -m tests.mutants')
    parser.add_argument('names', nargs='*', help='mutants to run (all by default)')
    parser.add_argument('--sanitize', action='store_true', help='the sanitized build')
    parser.add_argument('--keep', action='store_true', help='keep the scratch tree and its log')
    parser.add_argument('--list', action='store_true', help='list the mutants and stop')
    args = parser.parse_args()
    if args.list:
        for mutant in MUTANTS:
            print(mutant.name)
        return 0
    chosen = [m for m in MUTANTS if not args.names or m.name in args.names]
    unknown = set(args.names) - {m.name for m in MUTANTS}
    if unknown:
        parser.error(f'no such mutants: {sorted(unknown)}')
    if os.geteuid() != 0:
        parser.error('run it as root: the end-to-end tests need it')

    scratch = Path(tempfile.mkdtemp(prefix='quendrel-mutants-'))
    tree, build_dir = scratch / 'tree', scratch / 'build'
    copy_tree(tree)
    log_path = scratch / 'mutants.log'
    rows = []
    with open(log_path, 'wb') as log:
        if not build(tree, build_dir, args.sanitize, log):
            print(f'the unmutated tree does not build: see {log_path}', file=sys.stderr)
            return 1
        for mutant in chosen:
            started = time.monotonic()
            log.write(f'\n=== {mutant.name}\n'.encode())
            outcome, failed = run_mutant(mutant, tree, build_dir, args.sanitize, log)
            seconds = time.monotonic() - started
            rows.append((mutant.name, outcome, '; '.join(failed), seconds))
            print(f'{outcome:8} {seconds:6.0f} s  {mutant.name}  {"; ".join(failed)}', flush=True)

    print('\n| mutant | outcome | failed | seconds |\n|---|---|---|---|')
    for name, outcome, failed, seconds in rows:
        print(f'| {name} | {outcome} | {failed} | {seconds:.0f} |')
    if args.keep:
        print(f'\nscratch tree and log: {scratch}')
    else:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if any(outcome not in ('killed', 'survives, as expected')
                    for _, outcome, _, _ in rows) else 0


if __name__ == '__main__':
    sys.exit(main())
