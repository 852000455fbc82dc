"""Daemon: one run of the quendrel binary, started by LAUNCH_SCRIPT in a
mount namespace of its own (its passwd, the journal listener, a tmpfs /run)
as the test uid with `env -i`; its output, its process, and the sanitizer
report it may leave; faketime_library for a daemon on a faster clock."""

import dataclasses
import glob
import os
import select
import signal
import subprocess
import sysconfig
import threading
import time

from tests.common import procfs
from tests.common.account import TEST_GID, TEST_UID
from tests.common.waiting import TIMEOUT, wait_until

from .files import write_file


LAUNCH_SCRIPT = r'''
set -eu
passwd=$1 journal=$2 system_bus=$3 uid=$4 euid=$5 gid=$6 closed=$7
shift 7
mount --bind "$passwd" /etc/passwd
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
if [ -n "$journal" ]; then
    mkdir -p /run/systemd/journal
    mount --bind "$journal" /run/systemd/journal
fi
if [ -n "$system_bus" ]; then
    mkdir -p /run/dbus
    mount --bind "$system_bus" /run/dbus
fi
for fd in $closed; do
    eval "exec $fd>&-"
done
exec setpriv --ruid="$uid" --euid="$euid" --regid="$gid" --clear-groups -- env -i "$@"
'''


@dataclasses.dataclass
class Chunk:
    time: float  # time.monotonic() when read
    entries_before: int  # journal entries that had arrived before these bytes
    data: bytes


class Daemon:
    """One run of the binary; Popen.pid is quendrel's own pid (the wrappers exec)."""

    def __init__(self, rig, number, binary, stdout, env, account, journal_dir, system_bus,
                 euid=None, closed_fds=()):
        self.rig = rig
        self.number = number
        self.binary = binary
        self.stdout_mode = stdout
        self.env = env
        self.account = account
        self.uid = account.uid if account else TEST_UID
        self.euid = self.uid if euid is None else euid
        self.journal_dir = journal_dir
        self.system_bus_dir = system_bus.socket_dir if system_bus else None
        self.chunks = []
        self.stdout_path = None
        self._reader = None
        self._lock = threading.Lock()
        self.passwd = write_file(rig.dir / f'passwd-{number}', rig.userdb.passwd_for(account))
        self.stderr_path = rig.dir / f'daemon-{number}.stderr'

        parent_ends = []
        if stdout == 'pipe':
            read_end, write_end = os.pipe()
            child_stdout = write_end
            parent_ends.append(write_end)
        elif stdout == 'file':
            self.stdout_path = rig.dir / f'daemon-{number}.stdout'
            child_stdout = os.open(self.stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            parent_ends.append(child_stdout)
        elif stdout == 'closed-pipe':
            read_end, write_end = os.pipe()
            os.close(read_end)  # nobody will ever read
            child_stdout = write_end
            parent_ends.append(write_end)
        elif stdout == 'held-pipe':
            # Read only when the test says so (read_held), to hold the daemon
            # inside its report.
            self.held_stdout, child_stdout = os.pipe()
            parent_ends.append(child_stdout)
        elif stdout == 'full':
            child_stdout = os.open('/dev/full', os.O_WRONLY)
            parent_ends.append(child_stdout)
        else:
            raise ValueError(f'unknown stdout mode {stdout!r}')

        env_args = [f'{key}={value}' for key, value in env.items()]
        command = ['unshare', '-m', '--propagation', 'private', '--',
                   '/bin/sh', '-c', LAUNCH_SCRIPT, 'launch',
                   str(self.passwd), str(journal_dir or ''),
                   str(system_bus.socket_dir if system_bus else ''),
                   str(self.uid), str(self.euid),
                   str(account.gid if account else TEST_GID),
                   ' '.join(str(fd) for fd in closed_fds),
                   *env_args, str(binary)]
        with open(self.stderr_path, 'wb') as stderr:
            # A working directory without a key file, so that only the path
            # from the user database can find one.
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=child_stdout, stderr=stderr, cwd=rig.dir)
        for fd in parent_ends:
            os.close(fd)
        self.pid = self.proc.pid
        if stdout == 'pipe':
            self._reader = threading.Thread(target=self._pump, args=(read_end,), daemon=True)
            self._reader.start()

    def _pump(self, fd):
        with os.fdopen(fd, 'rb', buffering=0) as pipe:
            while True:
                data = pipe.read(1 << 16)
                if not data:
                    return
                journal = self.rig.journal
                with journal.lock:
                    journal.sync()
                    with self._lock:
                        self.chunks.append(Chunk(time.monotonic(), len(journal.entries), data))

    # Output

    def stdout(self):
        if self.stdout_path is not None:
            return self.stdout_path.read_bytes()
        with self._lock:
            return b''.join(c.data for c in self.chunks)

    def read_held(self, size, timeout=TIMEOUT):
        """Read size bytes of a 'held-pipe' stdout."""
        data = b''
        deadline = time.monotonic() + timeout
        while len(data) < size:
            ready, _, _ = select.select([self.held_stdout], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(self.held_stdout, size - len(data)) if ready else b''
            if not chunk:
                break
            data += chunk
        return data

    def stderr(self):
        return self.stderr_path.read_bytes()

    def wait_stdout(self, size, timeout=TIMEOUT):
        """Wait until stdout holds at least size bytes or the process is gone;
        return stdout either way (a short one is for the test to report)."""
        try:
            wait_until(lambda: len(self.stdout()) >= size or not self.alive(), timeout,
                       what=f'{size} bytes on stdout')
        except AssertionError:
            pass
        return self.stdout()

    # The process

    def alive(self):
        return self.proc.poll() is None

    @property
    def returncode(self):
        return self.proc.poll()

    def wait_exit(self, timeout=TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f'quendrel still running after {timeout:g} s') from None

    def cpu_seconds(self):
        """utime + stime of the quendrel process, all its threads, in seconds."""
        return procfs.cpu_seconds(self.pid)

    def descriptor(self, fd):
        """What the daemon's descriptor fd refers to (a path, 'socket:[...]', ...)."""
        return procfs.descriptor_target(self.pid, fd)

    def descriptor_stat(self, fd):
        """os.stat of the file that the daemon's descriptor fd refers to. Unlike
        the path, it does not depend on where the daemon's namespace and this
        process see the file mounted: inside a chroot, the path of a file
        in another mount namespace reads from that namespace's root."""
        return os.stat(f'/proc/{self.pid}/fd/{fd}')

    def threads(self):
        return procfs.threads(self.pid)

    def signal(self, signum):
        if self.alive():
            os.kill(self.pid, signum)

    def kill(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait(TIMEOUT)
        if self._reader is not None:
            self._reader.join(1.0)

    def describe(self):
        status = 'running' if self.alive() else f'exited with {self.returncode}'
        if self.returncode is not None and self.returncode < 0:
            status += f' ({signal.Signals(-self.returncode).name})'
        lines = [f'quendrel #{self.number} (pid {self.pid}, uid {self.uid}, euid {self.euid}, '
                 f'stdout {self.stdout_mode}): {status}',
                 f'  env: {self.env}',
                 f'  passwd entry: {self.account.line().strip() if self.account else None}',
                 f'  journal: {self.journal_dir}, /run/dbus: {self.system_bus_dir}']
        if self.stdout_mode in ('pipe', 'file'):
            out = self.stdout()
            # A key of many megabytes would drown the rest.
            shown = repr(out) if len(out) <= 4096 else f'{out[:4096]!r}... ({len(out)} bytes)'
            lines.append(f'  stdout: {shown}')
        if self.chunks:
            lines.append('  stdout chunks: ' + ', '.join(
                f'+{c.time:.3f} after {c.entries_before} entries: {len(c.data)} bytes' for c in self.chunks))
        lines.append(f'  stderr: {self.stderr()!r}')
        return '\n'.join(lines)


# Sanitizers

# Passed through to the daemon when the test run sets them.
SANITIZER_VARIABLES = ('ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS')
SANITIZER_MARKERS = (b'ERROR: AddressSanitizer', b'ERROR: LeakSanitizer', b'runtime error:')


def sanitizer_report(stderr):
    """stderr decoded when it holds a sanitizer's report, else ''."""
    if any(marker in stderr for marker in SANITIZER_MARKERS):
        return stderr.decode(errors='replace')
    return ''


def faketime_library():
    """The preload library of Debian's libfaketime package, or None."""
    arch = sysconfig.get_config_var('MULTIARCH')
    candidates = [f'/usr/lib/{arch}/faketime/libfaketime.so.1'] if arch else []
    candidates += sorted(glob.glob('/usr/lib/*/faketime/libfaketime.so.1'))
    for candidate in candidates:
        if os.path.exists(candidate):
            return candidate
    return None
