"""The test rig: quendrel's world in miniature.

quendrel runs unmodified, as an unprivileged uid, in a mount namespace of its
own, against stand-ins for everything it talks to. Rig, here, puts them
together for one test; each piece has a module of its own:

    journal    JournalListener: a datagram socket that parses the journal's
               native protocol and is bind-mounted at /run/systemd/journal in
               the daemon's namespace; expected's messages as entries it
               parses (START_ENTRY, ..., SETUP_DONE_ENTRIES), the failure
               entries (connection_failed_entry, ...), assert_entries
    bus        PrivateBus: a dbus-daemon of the rig's own, reached through
               DBUS_SYSTEM_BUS_ADDRESS, with the system bus's policy and limits
    logind     LogindStub: python3-dbusmock's logind template on that bus,
               driven from the test through org.freedesktop.DBus.Mock, plus
               logind_template.py for LockSession with fine time stamps and
               late or failing replies
    lock_log   that template's log of LockSession: its lines, and
               LockLogReader, which LogindStub and the benchmark read it with
    accounts   Account and UserDatabase: the daemon finds its home through the
               user database, so each run gets a passwd file of its own
    daemon     Daemon: one run of the binary, its output and its process;
               faketime_library, the sanitizer report
    notify     NotifyListener: the service manager's notification socket
    sockets    SocketThread, DatagramSink (any datagram socket the daemon
               writes to) and SocketTrap, a stream socket that counts
               connections, for addresses that should never be dialled or
               peers that hang up
    files      make_dir, write_file: with the owner and mode the daemon needs
    host       check_environment: whether this process can host the rig,
               and which packages it lacks

The end-to-end tests (tests/e2e) get a Rig from their fixtures; scripts
outside pytest (the benchmark, the soak run, scripts/sandbox.py) get one
from standalone(). Either way the process must run as root in a private
mount namespace: the user database puts the test account into the passwd
that the bus daemons see and hides the host's /run.

Every wait is bounded and polls for its condition (wait_until).
"""

import contextlib
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from tests.common.account import TEST_GID, TEST_UID
from tests.common.expected import KEY_FILE

from .accounts import Account, UserDatabase
from .bus import PrivateBus
from .daemon import SANITIZER_VARIABLES, Daemon, faketime_library, sanitizer_report
from .files import make_dir, write_file
from .host import check_environment
from .journal import GETTING_SESSION_ENTRY, SETUP_DONE_ENTRIES, JournalListener
from .logind import LOGIND_NAME, LogindStub
from .notify import NotifyListener
from .sockets import SocketTrap

# What code outside the rig (the benchmark, the soak run, the sandbox, the
# fixtures) reaches as tests.rig.<name>. The rest is in the modules.
__all__ = [
    'Rig', 'RigUnavailable', 'UNSET', 'standalone',
    'UserDatabase', 'NotifyListener', 'GETTING_SESSION_ENTRY', 'SETUP_DONE_ENTRIES',
    'LOGIND_NAME',
    'check_environment',
]


# One test's world

class _Sentinel:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


# Rig.launch(bus_address=...): the rig's first bus, or no variable at all.
DEFAULT_BUS = _Sentinel('DEFAULT_BUS')
UNSET = _Sentinel('UNSET')


class Rig:
    """Everything one test needs; every piece is started on request and torn
    down by close(). rig.journal is always there."""

    def __init__(self, userdb, binary, prefix='quendrel-e2e-'):
        self.userdb = userdb
        self.dir = Path(tempfile.mkdtemp(prefix=prefix))
        os.chmod(self.dir, 0o755)  # the daemon's uid must reach into it
        self.binary = self.install(binary, 'quendrel')
        self.journal = JournalListener(self.dir / 'journal')
        self.home = make_dir(self.dir / 'home', 0o755, TEST_UID, TEST_GID)
        self.account = Account(home=str(self.home))
        # $HOME points elsewhere, at a key that must never be reported.
        self.decoy_home = make_dir(self.dir / 'decoy-home', 0o755, TEST_UID, TEST_GID)
        write_file(self.decoy_home / KEY_FILE, b'DECOY-KEY-FROM-HOME-VARIABLE', 0o644,
                   TEST_UID, TEST_GID)
        self.buses = []
        self.stubs = []
        self.traps = []
        self.daemons = []
        self.mounts = []

    @property
    def key_path(self):
        return self.home / KEY_FILE

    def write_key(self, data, mode=0o600):
        return write_file(self.key_path, data, mode, TEST_UID, TEST_GID)

    def seated(self, session_id, key, logind=None):
        """seat0's active session is session_id of the test account, added
        to logind last, or to a stand-in started on a bus of its own when
        logind is None; the key file holds key, unless key is None. Returns
        the stand-in."""
        if logind is None:
            logind = self.start_logind(self.start_bus())
        logind.add_session(session_id)
        if key is not None:
            self.write_key(key)
        return logind

    def start_bus(self, policy='open'):
        bus = PrivateBus(self.dir / f'bus-{len(self.buses) + 1}', policy).start()
        self.buses.append(bus)
        return bus

    def start_logind(self, bus):
        stub = LogindStub(bus, self.dir / f'logind-{len(self.stubs) + 1}').start()
        self.stubs.append(stub)
        return stub

    def mount_tmpfs(self, path, options):
        """A tmpfs mounted at path with options, unmounted by close()."""
        subprocess.run(['mount', '-t', 'tmpfs', '-o', options, 'tmpfs', str(path)], check=True)
        self.mounts.append(path)

    def trap(self, mode='hold'):
        trap = SocketTrap(self.dir / f'trap-{len(self.traps) + 1}', mode)
        self.traps.append(trap)
        return trap

    def install(self, path, name=None):
        """A copy of the program at path in the rig's directory (under its
        own name, or name), where the daemon's uid can run it; for
        launch(binary=...)."""
        target = self.dir / (name or Path(path).name)
        shutil.copyfile(path, target)
        os.chmod(target, 0o755)
        return target

    def launch(self, bus_address=DEFAULT_BUS, stdout='pipe', journal=True, account='default',
               faketime=None, env=None, system_bus=None, euid=None, closed_fds=(),
               binary=None):
        """Start quendrel, or binary (one that install() put in place) as the
        rig would start quendrel.

        bus_address: DBUS_SYSTEM_BUS_ADDRESS; by default the first bus started
            (unset when there is none), UNSET to leave the variable out.
        stdout: 'pipe' (read as it comes), 'file', 'held-pipe' (read by the
            test with Daemon.read_held), 'closed-pipe' (no reader
            left), 'full' (/dev/full).
        journal: True for the rig's listener, a directory to mount at
            /run/systemd/journal instead, or None for no such directory.
        account: 'default' (home = rig.home), an Account, or None for no passwd
            entry of the uid.
        faketime: a FAKETIME value (e.g. '+0 x100') to preload libfaketime into
            the daemon alone.
        env: more variables for the daemon (NOTIFY_SOCKET, ...).
        system_bus: a PrivateBus to find at the default system bus address
            (/run/dbus/system_bus_socket); without one nothing is there.
        euid: an effective uid apart from the real one (the account's).
        closed_fds: standard descriptors (0, 1, 2) to close before the exec.
        """
        daemon_env = {'PATH': '/usr/bin:/bin', 'HOME': str(self.decoy_home),
                      'USER': 'decoy', 'LOGNAME': 'decoy'}
        # A sanitized build takes its settings from the test run.
        daemon_env.update({key: os.environ[key] for key in SANITIZER_VARIABLES
                           if key in os.environ})
        if bus_address is DEFAULT_BUS:
            bus_address = self.buses[0].address if self.buses else UNSET
        if bus_address is not UNSET:
            daemon_env['DBUS_SYSTEM_BUS_ADDRESS'] = bus_address
        if faketime is not None:
            library = faketime_library()
            assert library, 'libfaketime is not installed'
            daemon_env['LD_PRELOAD'] = library
            daemon_env['FAKETIME'] = faketime
        daemon_env.update(env or {})
        if account == 'default':
            account = self.account
        journal_dir = self.journal.dir if journal is True else journal
        daemon = Daemon(self, len(self.daemons) + 1, binary or self.binary, stdout, daemon_env,
                        account, journal_dir, system_bus, euid, closed_fds)
        self.daemons.append(daemon)
        return daemon

    def describe(self):
        parts = [d.describe() for d in self.daemons]
        parts.append(self.journal.describe())
        for stub in self.stubs:
            parts.append(stub.describe())
        for bus in self.buses:
            text = bus.describe()
            if text:
                parts.append(text)
        for trap in self.traps:
            parts.append(f'{trap.path.name} ({trap.mode}): {trap.accepted()} connections')
        return '\n'.join(parts)

    def close(self):
        """Tear everything down, each step attempted whatever an earlier one
        did; then fail if a daemon's stderr holds a sanitizer report, whatever
        the test itself asserted, or with the first step that failed."""
        failures = []

        def attempt(step, *args):
            try:
                step(*args)
            except Exception as error:  # noqa: BLE001 - every step must run
                failures.append(f'{getattr(step, "__qualname__", step)}: {error!r}')

        for daemon in self.daemons:
            attempt(daemon.kill)
        reports = [f'quendrel #{d.number} stderr:\n{text}' for d in self.daemons
                   if (text := sanitizer_report(d.stderr()))]
        for stub in self.stubs:
            attempt(stub.kill)
        for bus in self.buses:
            attempt(bus.kill)
        for trap in self.traps:
            attempt(trap.close)
        attempt(self.journal.close)
        for path in reversed(self.mounts):
            attempt(subprocess.run, ['umount', '-l', str(path)])
        shutil.rmtree(self.dir, ignore_errors=True)
        if reports:
            raise AssertionError('sanitizer report:\n' + '\n'.join(reports))
        if failures:
            raise AssertionError('tearing the rig down failed:\n' + '\n'.join(failures))


class RigUnavailable(Exception):
    """This process cannot host the rig; the message says why."""


@contextlib.contextmanager
def standalone(binary, prefix='quendrel-rig-'):
    """A running Rig for a script outside pytest (the sandbox, the soak run,
    the benchmark), torn down on the way out, user database and all. Raises
    RigUnavailable when this process cannot host it."""
    problem = check_environment()
    if problem:
        raise RigUnavailable(problem)
    userdb_dir = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        userdb = UserDatabase(userdb_dir)
        try:
            world = Rig(userdb, binary, prefix)
            try:
                yield world
            finally:
                world.close()
        finally:
            userdb.close()
    finally:
        shutil.rmtree(userdb_dir, ignore_errors=True)
