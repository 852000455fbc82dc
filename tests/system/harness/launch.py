"""Runs the system test (tests/system/run): prepares once what the machines
need, then runs one pytest per machine, each in a mount namespace of its own,
several at a time where this machine has the cores for them.

Prepared first, side by side: the hardening probe, quendrel for Debian 12 (a
package or a build tree), dbus-broker's package for Debian 12, for Debian 13
its root and the package built in its build root, the desktop roots of
both (LightDM's with Xfce and GNOME Flashback, SDDM's with KDE Plasma), and
for the package machines a second build of each release's package
at a higher version. Whatever cannot be prepared ends the run with what went wrong. The
children get them through the variables that conftest.py reads. A child's output is shown
whole once it ends; the exit status is 77 when no machine can be booted here
at all, 1 when any run failed, 0 otherwise.

Settings: conftest.py's variables, and QUENDREL_SYSTEM_JOBS (how many
machines at once; by default one for every three cores, at least one, at most
one per machine). Arguments go to each pytest.
"""

import concurrent.futures
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tests.system.harness import artefacts
from tests.system.harness.machines import (HOST_RELEASE, ROOT_RELEASES, desktop_root_of,
                                           is_desktop, is_package, selected_machines)
from tests.system.harness.preflight import why_no_container

# The tests that each pytest runs.
SYSTEM_DIR = Path(__file__).resolve().parent.parent
SKIPPED = 77
# pytest's status when a machine's run selects no test (a -k that leaves it out).
NO_TESTS = 5


def jobs(machines):
    given = os.environ.get('QUENDREL_SYSTEM_JOBS')
    if given:
        return max(1, int(given))
    # A machine with its x100 lock schedules wants cores of its own: the
    # margins of the lock tests allow a loaded machine, not a starved one.
    cores = len(os.sched_getaffinity(0))
    return max(1, min(len(machines), cores // 3))


def desktop_roots(machines):
    """The roots of the desktop machines among machines, as (release, kind
    of root), in order."""
    return sorted({desktop_root_of(name) for name in machines if is_desktop(name)})


def package_releases(machines):
    """The releases of the package machines among machines, in order."""
    return sorted({name.split('-', 1)[0] for name in machines if is_package(name)})


def boots_debian13_root(machines):
    """Whether a machine boots the Debian 13 system root (a desktop machine
    boots a desktop root; on Debian 13 the machines boot this machine's)."""
    return any(name.split('-', 1)[0] in ROOT_RELEASES and not is_desktop(name)
               for name in machines)


def prepare(machines, scratch, env):
    """Build or fetch what the machines need, side by side; fill env."""
    releases = {name.split('-', 1)[0] for name in machines}
    tasks = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        if not env.get('QUENDREL_SYSTEM_PROBE'):
            tasks['QUENDREL_SYSTEM_PROBE'] = pool.submit(artefacts.build_probe, scratch)
        host = HOST_RELEASE
        if host in releases and not env.get('QUENDREL_DEB'):
            if env.get('QUENDREL_SYSTEM_BUILD_DIR'):
                tasks['QUENDREL_SYSTEM_PREPARED'] = pool.submit(
                    lambda: artefacts.build_release_tree(env['QUENDREL_SYSTEM_BUILD_DIR'])
                    and '1')
            else:
                (scratch / 'deb').mkdir()
                tasks['QUENDREL_DEB'] = pool.submit(artefacts.build_package, scratch / 'deb')
        if f'{host}-dbus-broker' in machines and not env.get('QUENDREL_DBUS_BROKER_DEB'):
            tasks['QUENDREL_DBUS_BROKER_DEB'] = pool.submit(artefacts.download_dbus_broker)
        if releases & set(ROOT_RELEASES):
            if boots_debian13_root(machines) and not env.get('QUENDREL_DEBIAN13_ROOT'):
                tasks['QUENDREL_DEBIAN13_ROOT'] = pool.submit(artefacts.debian13_root)
            if not env.get('QUENDREL_DEB13'):
                (scratch / 'deb13').mkdir()
                tasks['QUENDREL_DEB13'] = pool.submit(artefacts.build_debian13_package,
                                                      scratch / 'deb13')
        for release, kind in desktop_roots(machines):
            variable = artefacts.desktop_root_variable(release, kind)
            if not env.get(variable):
                tasks[variable] = pool.submit(artefacts.desktop_root, release, kind)
        for release in package_releases(machines):
            variable = artefacts.upgrade_package_variable(release)
            if not env.get(variable):
                (scratch / variable).mkdir()
                tasks[variable] = pool.submit(artefacts.build_upgrade_package, release,
                                              scratch / variable)
        failed = []
        for variable, task in tasks.items():
            try:
                env[variable] = str(task.result())
            except Exception as error:  # each one told, none hidden by another
                failed.append(f'{variable}: {error}')
        if failed:
            raise SystemExit('system test: cannot prepare what the machines need:\n'
                             + '\n'.join(failed))


def held_roots(machines, env):
    """The roots of scripts/debian-root that the machines boot, as (path,
    kind, release number), leaving out those that the caller gave."""
    held = []
    if boots_debian13_root(machines) and not os.environ.get('QUENDREL_DEBIAN13_ROOT'):
        held.append((env['QUENDREL_DEBIAN13_ROOT'], 'system', '13'))
    for release, kind in desktop_roots(machines):
        variable = artefacts.desktop_root_variable(release, kind)
        if not os.environ.get(variable):
            held.append((env[variable], kind, release.removeprefix('debian')))
    return held


def hold_root(root, kind, release):
    """A shared lock on a root for as long as this process runs:
    scripts/debian-root rebuilds no root that is in use."""
    lock = open(f'{root}.lock', 'a', encoding='ascii')
    fcntl.flock(lock, fcntl.LOCK_SH)
    check = subprocess.run([str(artefacts.SOURCE_DIR / 'scripts' / 'debian-root'), '--check',
                            kind, release], check=False)
    if check.returncode != 0:
        raise SystemExit(f'the Debian {release} {kind} root at {root} is not complete')
    return lock


def main(args):
    machines = selected_machines()
    reason = why_no_container()
    if reason:
        print(f'SKIPPED: the system test cannot run here: this machine cannot boot a '
              f'container ({reason}).', file=sys.stderr, flush=True)
        return SKIPPED
    env = dict(os.environ, QUENDREL_SYSTEM_OUTER_MOUNTS=os.readlink('/proc/self/ns/mnt'))
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix='quendrel-system-') as scratch:
        scratch = Path(scratch)
        prepare(machines, scratch, env)
        held = [hold_root(*root) for root in held_roots(machines, env)]
        print(f'system test: prepared in {time.monotonic() - started:.0f} s; booting '
              f'{", ".join(machines)}, {jobs(machines)} at a time', flush=True)
        children = {}

        def run_one(name):
            log = scratch / f'{name}.log'
            with open(log, 'wb') as out:
                child = subprocess.Popen(
                    ['unshare', '--mount', '--propagation', 'private', '/usr/bin/python3', '-m',
                     'pytest', '-p', 'no:cacheprovider', '-q', '-rs', str(SYSTEM_DIR), *args],
                    env=dict(env, QUENDREL_SYSTEM_MACHINES=name),
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
                children[name] = child
                began = time.monotonic()
                status = child.wait()
            text = log.read_text(errors='replace')
            print(f'\n===== {name}: exit status {status}, {time.monotonic() - began:.0f} s '
                  f'=====\n{text}', flush=True)
            return status

        def forward(signum, _frame):
            for child in children.values():
                if child.poll() is None:
                    child.send_signal(signum)
        signal.signal(signal.SIGTERM, forward)
        signal.signal(signal.SIGHUP, forward)
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs(machines)) as pool:
            statuses = dict(zip(machines, pool.map(run_one, machines)))
        for lock in held:
            lock.close()
    summary = ', '.join(f'{name} {status}' for name, status in statuses.items())
    print(f'\nsystem test: {summary}; {time.monotonic() - started:.0f} s in all', flush=True)
    if all(status == SKIPPED for status in statuses.values()):
        return SKIPPED
    if any(status not in (0, NO_TESTS) for status in statuses.values()):
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
