"""One booted container: a systemd of our own for the system test.

A Machine is a container with systemd as PID 1, booted by systemd-nspawn from
a throw-away overlay of a root: this machine's own (Debian 12, systemd 252;
on a Debian 13 machine, its Debian 13), or a Debian 13 root that
scripts/debian-root builds (systemd 257). The lower layer is that root, the
upper and work layers live on a tmpfs of the test's own, so nothing reaches
the root's files. In it run the real systemd-journald, systemd-logind and a
system bus (dbus-daemon, or dbus-broker: installed into the overlay only in
this machine's root, switched to in the Debian 13 root), a
test user with a PAM login session that is the active session on seat0
(machine.logins, logins.py), and that user's `systemd --user` manager, which
runs quendrel's unit as shipped. What tests do to logind and journald, and
how it is put back, is machine.peers (peers.py).

The host's PID 1 is not systemd, so systemd-nspawn runs in cgroups of its own
(both hierarchies on a hybrid layout; cgroups.py). close() kills the container, removes
those cgroups and unmounts the overlay and the tmpfs, whatever happened
before; a guard process does the same if the test process dies first. The
whole test process runs in a private mount namespace (tests/system/run), so
the mounts cannot outlive it either.

Commands run inside the container with nsenter into its namespaces; as the
test user they go through setpriv. Everything the peers record (the journal,
bus traffic watched with busctl monitor, unit states) is read from inside.

What a Machine is given (its root, dbus-broker's package, quendrel's
Installation, the probe) comes from artefacts.py; whether this machine can
boot one at all, preflight.py tells.
"""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from tests.common import procfs
from tests.common.account import HOME, TEST_UID, TEST_USER

from .cgroups import cgroup_roots, remove_cgroup
from .commands import run
from .layout import OBSERVE_DIR, PROBE, QUENDREL_BINARY, SETUID_PROBE, UNIT
from .logins import GREETER_USER, Logins
from .machines import BUSES, RELEASES
from .peers import Peers
from .processes import children, descendants
from .timing import wait_until

RUNTIME_DIR = f'/run/user/{TEST_UID}'

# What the machines boot into.
TARGET = 'quendrel-system-test.target'

# Started by basic.target on this machine, none of them needed.
MASKED_UNITS = ('timers.target', 'systemd-timesyncd.service', 'systemd-pstore.service',
                'getty.target', 'console-getty.service', 'systemd-networkd.service',
                'systemd-resolved.service')

TARGET_UNIT = '''[Unit]
Description=quendrel system test: journald, logind and the system bus
Requires=basic.target dbus.socket systemd-user-sessions.service
# Wants, not Requires: tests stop logind, and the target must stay.
Wants=systemd-logind.service
After=basic.target dbus.socket systemd-logind.service systemd-user-sessions.service
AllowIsolate=yes
'''

# Started with each container, in a session of its own: it waits until the
# test process closes the pipe on its standard input, which happens when the
# test process ends in any way, SIGKILL included. Then it kills whatever is
# left in the container's cgroups (the container's PID 1 is not nspawn's
# child and would outlive it), unmounts and removes the rest. After a normal
# close() there is nothing left for it to do.
GUARD_SCRIPT = r'''
dir=$1 root=$2
shift 2
cat >/dev/null
for cgroup in "$@"; do
    [ -e "$cgroup/cgroup.kill" ] && echo 1 >"$cgroup/cgroup.kill" 2>/dev/null
done
for attempt in 1 2 3 4 5 6 7 8 9 10; do
    left=$(cat $(find "$@" -name cgroup.procs 2>/dev/null) 2>/dev/null)
    [ -z "$left" ] && break
    kill -9 $left 2>/dev/null
    sleep 0.2
done
umount "$root" 2>/dev/null || umount -l "$root" 2>/dev/null
umount "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null
rmdir "$dir" 2>/dev/null
for cgroup in "$@"; do
    [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null
done
exit 0
'''


class Machine:
    """One booted container; see the module's description."""

    # What systemd-nspawn gives the container beyond its defaults.
    nspawn_options = ()

    def __init__(self, release, bus, installation, probe, lower='/', broker_deb=None,
                 kind=None):
        """probe: the hardening probe, or None; lower: the root to boot;
        broker_deb: dbus-broker's package, for a root that does not have it;
        kind: what the machine's name says besides its release (its bus)."""
        assert release in RELEASES and bus in BUSES
        self.release = release
        self.bus = bus
        self.installation = installation
        self.probe = probe
        self.lower = Path(lower)
        self.broker_deb = broker_deb
        self.name = f'quendrel-{release}-{kind or bus}-{os.getpid()}'
        self.dir = None
        self.root = None
        self.cgroups = []
        self.mounts = []
        self.nspawn = None
        self.leader = None
        self.console_path = None
        self.logins = Logins(self)
        self.peers = Peers(self)
        self.guard = None

    # Booting

    def boot(self):
        self.dir = Path(tempfile.mkdtemp(prefix=f'{self.name}-'))
        self._mount(['-t', 'tmpfs', '-o', 'mode=0755', 'tmpfs', str(self.dir)], self.dir)
        for name in ('upper', 'work', 'root'):
            (self.dir / name).mkdir()
        self.root = self.dir / 'root'
        self._mount(['-t', 'overlay', 'overlay', '-o',
                     f'lowerdir={self.lower},upperdir={self.dir}/upper,workdir={self.dir}/work',
                     str(self.root)], self.root)
        self._configure()
        self.installation.before_boot(self.root)
        self._start_container()
        self.root_run(['systemctl', 'is-active', '--quiet', TARGET])
        self.installation.after_boot(self)
        self._add_user()
        self._log_in()
        return self

    def _log_in(self):
        self.logins.start_session()

    def host_path(self, path):
        """Where a path of the container is in the host's view."""
        return self.root / str(path).lstrip('/')

    def _mount(self, args, target):
        run(['mount', *args])
        self.mounts.append(Path(target))

    def _configure(self):
        etc = self.root / 'etc/systemd/system'
        (etc / TARGET).write_text(TARGET_UNIT)
        for unit in MASKED_UNITS:
            link = etc / unit
            if link.is_symlink() or link.exists():
                link.unlink()
            link.symlink_to('/dev/null')
        # A root made from a container image may have a policy-rc.d that
        # forbids maintainer scripts to start or stop services (exit 101); a
        # booted machine as users have it has none.
        policy = self.host_path('/usr/sbin/policy-rc.d')
        if policy.exists() or policy.is_symlink():
            policy.unlink()
        observe = self.host_path(OBSERVE_DIR)
        observe.mkdir(mode=0o755)
        if self.probe is not None:
            self._install_probe()
        if self.bus == 'dbus-broker':
            self._install_dbus_broker()
        if self.release != 'debian12':
            # logind 257 keeps its sessions in its file descriptor store,
            # which a stop empties: stopped and started again by bus
            # activation, it would have forgotten them. Kept, as a restart
            # keeps them (NOTES.md).
            drop_in = self.root / 'etc/systemd/system/systemd-logind.service.d'
            drop_in.mkdir(parents=True, exist_ok=True)
            (drop_in / 'quendrel-test.conf').write_text(
                '[Service]\nFileDescriptorStorePreserve=yes\n')

    def _install_probe(self):
        libexec = self.host_path(PROBE).parent
        libexec.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.probe, self.host_path(PROBE))
        os.chmod(self.host_path(PROBE), 0o755)
        # A root-owned set-user-ID copy: NoNewPrivileges= must keep it from
        # gaining root.
        shutil.copyfile(self.probe, self.host_path(SETUID_PROBE))
        os.chown(self.host_path(SETUID_PROBE), 0, 0)
        os.chmod(self.host_path(SETUID_PROBE), 0o4755)

    def _install_dbus_broker(self):
        """dbus-broker in place of dbus-daemon: installed into the overlay
        only, where the root does not have it."""
        if self.broker_deb is not None:
            shutil.copyfile(self.broker_deb, self.host_path(f'{OBSERVE_DIR}/dbus-broker.deb'))
            run(['chroot', str(self.root), 'dpkg', '-i', f'{OBSERVE_DIR}/dbus-broker.deb'],
                env=dict(os.environ, DEBIAN_FRONTEND='noninteractive'))
        assert (self.root / 'usr/lib/systemd/system/dbus-broker.service').exists(), \
            'no dbus-broker in the machine'
        # dbus.service names the system bus's implementation.
        for scope in ('system', 'user'):
            link = self.root / f'etc/systemd/{scope}/dbus.service'
            if link.is_symlink() or link.exists():
                link.unlink()
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to(f'/lib/systemd/{scope}/dbus-broker.service')

    def _start_container(self):
        for root in cgroup_roots():
            path = root / self.name
            path.mkdir()
            self.cgroups.append(path)
        self.console_path = self.dir / 'console.log'
        cgroups = [str(path / 'cgroup.procs') for path in self.cgroups]
        self.guard = subprocess.Popen(
            ['sh', '-c', GUARD_SCRIPT, 'quendrel-system-guard', str(self.dir), str(self.root),
             *[str(path) for path in self.cgroups]],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

        def into_own_cgroups():
            for procs in cgroups:
                with open(procs, 'w', encoding='ascii') as file:
                    file.write(str(os.getpid()))
            # The container must not outlive a test process that is killed.
            import ctypes
            ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

        with open(self.console_path, 'wb') as console:
            self.nspawn = subprocess.Popen(
                ['systemd-nspawn', '--quiet', f'--directory={self.root}', f'--machine={self.name}',
                 '--boot', '--register=no', '--keep-unit', '--private-network',
                 '--link-journal=no', '--resolv-conf=off', '--timezone=off',
                 *self.nspawn_options, '--', f'systemd.unit={TARGET}'],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                preexec_fn=into_own_cgroups)

        def leader():
            if self.nspawn.poll() is not None:
                raise AssertionError(f'systemd-nspawn exited with {self.nspawn.returncode}:\n'
                                     + self.console())
            for child in children(self.nspawn.pid):
                try:
                    if os.readlink(f'/proc/{child}/ns/pid') != os.readlink('/proc/self/ns/pid'):
                        return child
                except OSError:
                    continue
            return None
        self.leader = wait_until(leader, what="the container's PID 1")

        def booted():
            if self.nspawn.poll() is not None:
                raise AssertionError(f'systemd-nspawn exited with {self.nspawn.returncode}:\n'
                                     + self.console())
            state = self.root_run(['systemctl', 'is-active', TARGET], check=False)
            return state.stdout.strip() == b'active'
        wait_until(booted, 60, 0.05, what=f'the container to reach {TARGET}')

    def _add_user(self):
        self.root_run(['useradd', '--create-home', '--uid', str(TEST_UID), '--user-group',
                       '--shell', '/bin/sh', TEST_USER])

    # Running commands inside

    def nsenter(self):
        return ['nsenter', f'--target={self.leader}', '--all', '--']

    def root_run(self, command, check=True, env=(), **kwargs):
        """Run command as root inside the container; env: more VAR=value."""
        return run([*self.nsenter(), 'env', '-i', 'PATH=/usr/sbin:/usr/bin:/sbin:/bin', *env,
                    *command], check=check, **kwargs)

    def user_command(self, command):
        return [*self.nsenter(), 'setpriv', f'--reuid={TEST_UID}', f'--regid={TEST_UID}',
                '--init-groups', '--', 'env', '-i', 'PATH=/usr/bin:/bin',
                f'HOME={HOME}', f'USER={TEST_USER}', f'XDG_RUNTIME_DIR={RUNTIME_DIR}',
                f'DBUS_SESSION_BUS_ADDRESS=unix:path={RUNTIME_DIR}/bus', *command]

    def user_run(self, command, check=True, **kwargs):
        """Run command as the test user inside the container."""
        return run(self.user_command(command), check=check, **kwargs)

    def systemctl(self, *args, check=True):
        return self.root_run(['systemctl', *args], check=check)

    def user_systemctl(self, *args, check=True):
        return self.user_run(['systemctl', '--user', *args], check=check)

    def journal(self, *matches):
        """What journald stored for the matches, as journalctl -o json gives it."""
        out = self.root_run(['journalctl', '--no-pager', '-o', 'json', *matches]).stdout
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def unit_pid(self, unit):
        out = self.systemctl('show', '-p', 'MainPID', '--value', unit).stdout
        return int(out.strip() or 0)

    def host_pid(self, container_pid):
        """The host's pid of a process of the container."""
        for pid in descendants(self.leader):
            try:
                ids = procfs.status(pid).get('NSpid', '').split()
                if len(ids) > 1 and int(ids[-1]) == container_pid:
                    return pid
            except OSError:
                continue
        raise AssertionError(f'no process of the container has pid {container_pid}')

    def write_file(self, path, data, mode=0o644, owner=TEST_UID):
        """Write a file of the container (through the overlay)."""
        target = self.host_path(path)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        os.chown(target, owner, owner)
        os.chmod(target, mode)
        return target

    # The user manager

    def wait_user_manager(self):
        wait_until(lambda: self.user_systemctl('is-system-running', check=False)
                   .stdout.strip() in (b'running', b'degraded'),
                   what='the user manager to finish starting')

    def restart_user_manager(self):
        """Restart the test user's systemd --user, with any new drop-ins."""
        self.systemctl('daemon-reload')
        self.systemctl('restart', f'user@{TEST_UID}.service')
        self.wait_user_manager()

    def uid(self, user):
        return int(self.root_run(['id', '-u', user]).stdout)

    def user_exists(self, user):
        return self.root_run(['id', '-u', user], check=False).returncode == 0

    def manager_systemctl(self, user, *args, check=True, env=()):
        """systemctl --user in any user's manager, run as that user.
        (`systemctl --user --machine=USER@` from root would open a PAM session
        of the user's for every call.)"""
        uid = self.uid(user)
        gid = int(self.root_run(['id', '-g', user]).stdout)
        return run([*self.nsenter(), 'setpriv', f'--reuid={uid}', f'--regid={gid}',
                    '--init-groups', '--', 'env', '-i', 'PATH=/usr/bin:/bin',
                    f'XDG_RUNTIME_DIR=/run/user/{uid}', *env, 'systemctl', '--user', *args],
                   check=check)

    def processes_running(self, exe=QUENDREL_BINARY):
        """[(pid, uid)] of the container's processes that run exe, read from
        /proc: the pid as the container sees it, the real uid."""
        found = []
        for pid in descendants(self.leader):
            try:
                if os.readlink(f'/proc/{pid}/exe') != exe:
                    continue
                fields = procfs.status(pid)
                found.append((int(fields['NSpid'].split()[-1]), int(fields['Uid'].split()[0])))
            except (OSError, KeyError, IndexError, ValueError):
                continue  # gone meanwhile, or a zombie
        return found

    def utc_offset(self, when, zone=None):
        """How far the container's local time (or that of the TZ zone) is
        ahead of UTC at when, in seconds."""
        text = self.root_run(['date', '-d', f'@{int(when)}', '+%z'],
                             env=[f'TZ={zone}'] if zone else []).stdout.decode().strip()
        return (-1 if text[0] == '-' else 1) * (int(text[1:3]) * 3600 + int(text[3:5]) * 60)

    def user_manager_pid(self):
        """The container's pid of the test user's systemd --user."""
        return self.unit_pid(f'user@{TEST_UID}.service')

    # Looking back

    def console(self):
        if self.console_path is None or not self.console_path.exists():
            return '(no console output)'
        return self.console_path.read_text(errors='replace')[-4000:]

    def describe(self):
        """What the container's peers recorded, for a failing test's report."""
        if self.leader is None or self.nspawn is None or self.nspawn.poll() is not None:
            return f'container {self.name} is not running; console:\n{self.console()}'
        parts = [f'--- {QUENDREL_BINARY} processes (pid in the container, uid): '
                 f'{self.processes_running()}']
        for title, command in (
                ('loginctl list-sessions', ['loginctl', 'list-sessions', '--no-pager']),
                ('loginctl list-users', ['loginctl', 'list-users', '--no-pager']),
                ('loginctl show-seat seat0', ['loginctl', 'show-seat', 'seat0', '--no-pager']),
                ('failed system units', ['systemctl', 'list-units', '--failed', '--no-pager']),
                ('journal, last 80 lines',
                 ['journalctl', '--no-pager', '-o', 'short-precise', '-n', '80'])):
            # A peer that does not answer must not hold up the report.
            result = self.root_run(command, check=False, env=['SYSTEMD_BUS_TIMEOUT=2'])
            text = (result.stdout + result.stderr).decode(errors='replace')
            parts.append(f'--- {title}:\n{text}')
        status = self.user_run(['systemctl', '--user', 'status', '--no-pager', '-n', '30', UNIT],
                               check=False)
        parts.append(f'--- systemctl --user status {UNIT}:\n'
                     f'{(status.stdout + status.stderr).decode(errors="replace")}')
        # Each manager's quendrel and graphical-session units: what a desktop
        # started or stopped.
        for user in (TEST_USER, GREETER_USER):
            if not self.user_exists(user) or self.systemctl(
                    'is-active', f'user@{self.uid(user)}.service', check=False).returncode != 0:
                continue
            units = self.manager_systemctl(user, 'list-units', '--all', '--no-pager',
                                           '--no-legend', 'quendrel*', 'graphical-session*',
                                           check=False, env=['SYSTEMD_BUS_TIMEOUT=2'])
            parts.append(f"--- {user}'s manager, its quendrel and graphical-session units:\n"
                         f'{(units.stdout + units.stderr).decode(errors="replace")}')
        return '\n'.join(parts)

    # Tearing down

    def close(self):
        """Kill the container, remove the cgroups, unmount; never raises.
        Closing twice does nothing more."""
        problems = []
        # Nothing held is let go: its pid may be another process's by then.
        self.peers.held.clear()
        if self.nspawn is not None:
            if self.leader is not None:
                # Killing PID 1 of the container ends its whole PID namespace.
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.leader, signal.SIGKILL)
            try:
                self.nspawn.wait(10)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait(10)
            self.nspawn = None
            self.leader = None
        for path in reversed(self.cgroups):
            try:
                remove_cgroup(path)
            except OSError as error:
                problems.append(f'cgroup {path}: {error}')
        self.cgroups = []
        for target in reversed(self.mounts):
            if run(['umount', str(target)], check=False).returncode != 0:
                run(['umount', '-l', str(target)], check=False)
        self.mounts = []
        if self.dir is not None:
            with contextlib.suppress(OSError):
                self.dir.rmdir()
        if self.guard is not None:
            self.guard.stdin.close()
            try:
                self.guard.wait(20)
            except subprocess.TimeoutExpired:
                self.guard.kill()
            self.guard = None
        return problems
