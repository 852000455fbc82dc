"""The cgroups that the system test's containers run in, and what a run that
died left behind.

The host's PID 1 is not systemd, so systemd-nspawn gets a cgroup of its own
in each hierarchy (both on a hybrid layout), named after the machine and
the test process's pid. A Machine removes its own on close(); the next run
removes those of runs that died before they could.
"""

import contextlib
import os
import signal
import re
import tempfile
import time
from pathlib import Path


def cgroup_roots():
    """The cgroup hierarchies that systemd-nspawn needs a cgroup of its own in."""
    base = Path('/sys/fs/cgroup')
    if (base / 'cgroup.controllers').exists():
        return [base]  # unified only
    roots = [base / 'systemd', base / 'unified']
    return [root for root in roots if root.is_dir()]


def remove_cgroup(path, timeout=10.0):
    """Kill whatever is left in a cgroup tree and remove it, deepest first."""
    path = Path(path)
    if not path.exists():
        return
    deadline = time.monotonic() + timeout
    while True:
        directories = sorted((p for p in path.rglob('*') if p.is_dir()),
                             key=lambda p: len(p.parts), reverse=True) + [path]
        for directory in directories:
            with contextlib.suppress(OSError), open(directory / 'cgroup.procs',
                                                    encoding='ascii') as procs:
                for pid in procs.read().split():
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(int(pid), signal.SIGKILL)
        try:
            for directory in directories:
                if directory.exists():
                    directory.rmdir()
            return
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


MACHINE_DIR = re.compile(r'quendrel-debian\d+-[a-z-]+-(\d+)-[^-]+')


def remove_stale_leftovers():
    """What an earlier run left when even its guard could not clean up."""
    remove_stale_cgroups()
    for path in Path(tempfile.gettempdir()).glob('quendrel-*'):
        # A machine's directory: quendrel-<release>-<kind>-<pid of its run>-<random>.
        named = MACHINE_DIR.fullmatch(path.name)
        if named and not Path(f'/proc/{named[1]}').exists():
            with contextlib.suppress(OSError):
                path.rmdir()


def remove_stale_cgroups():
    """Cgroups that an earlier run, killed before it could clean up, left."""
    for root in cgroup_roots():
        for path in root.glob('quendrel-*-*'):
            owner = path.name.rsplit('-', 1)[-1]
            if owner.isdigit() and not Path(f'/proc/{owner}').exists():
                with contextlib.suppress(OSError):
                    remove_cgroup(path)
