"""Before any container boots: whether this machine can boot one at all, the
tools the system test needs, and the test process's own mount namespace and
/run, which keep its mounts and systemd-nspawn's state off the host's."""

import contextlib
import os
import shutil
import tempfile
from pathlib import Path

from tests.common import namespaces

from .cgroups import cgroup_roots
from .commands import CommandFailed, run


def in_private_mount_namespace():
    """Whether this process has a mount namespace apart from the one that
    tests/system/run was started in, and from its ancestors' and PID 1's."""
    outer = os.environ.get('QUENDREL_SYSTEM_OUTER_MOUNTS')
    return namespaces.in_private_mount_namespace([outer] if outer else [])


def why_no_container():
    """Why this machine cannot boot a container at all, or None when it can.

    Only what no change to the project could fix counts: no root, no
    namespaces, no overlayfs with / as its lower layer, no writable cgroups.
    """
    if os.geteuid() != 0:
        return 'it is not running as root'
    probe = run(['unshare', '--mount', '--pid', '--net', '--uts', '--ipc', '--fork', 'true'],
                check=False)
    if probe.returncode != 0:
        return f'namespaces cannot be made: {probe.stderr.decode(errors="replace").strip()}'
    roots = cgroup_roots()
    if not roots:
        return 'no cgroup hierarchy is mounted under /sys/fs/cgroup'
    made = []
    try:
        for root in roots:
            path = root / f'quendrel-system-check-{os.getpid()}'
            try:
                path.mkdir()
            except OSError as error:
                return f'cgroups cannot be made under {root}: {error}'
            made.append(path)
    finally:
        for path in made:
            with contextlib.suppress(OSError):
                path.rmdir()
    with tempfile.TemporaryDirectory(prefix='quendrel-system-check-') as scratch:
        scratch = Path(scratch)
        try:
            run(['mount', '-t', 'tmpfs', 'tmpfs', str(scratch)])
        except CommandFailed as error:
            return f'a tmpfs cannot be mounted: {error}'
        try:
            for name in ('upper', 'work', 'root'):
                (scratch / name).mkdir()
            mounted = run(['mount', '-t', 'overlay', 'overlay', '-o',
                           f'lowerdir=/,upperdir={scratch}/upper,workdir={scratch}/work',
                           str(scratch / 'root')], check=False)
            if mounted.returncode != 0:
                return ('an overlay of / cannot be mounted: '
                        + mounted.stderr.decode(errors='replace').strip())
            run(['umount', str(scratch / 'root')])
        finally:
            run(['umount', '-l', str(scratch)], check=False)
    return None


def private_run():
    """A tmpfs of our own on /run (in the test's mount namespace only), so
    that what systemd-nspawn keeps there (/run/systemd/nspawn) never lands in
    the host's, even when a container is killed."""
    run(['mount', '-t', 'tmpfs', '-o', 'mode=0755', 'tmpfs', '/run'])


def missing_tools():
    tools = ('systemd-nspawn', 'nsenter', 'setpriv', 'busctl', 'cmake', 'cc')
    return [tool for tool in tools if shutil.which(tool) is None]
