"""End-to-end rig for quendrel.

quendrel runs unmodified, as an unprivileged uid, in a mount namespace of its
own, against stand-ins for everything it talks to:

- JournalListener: a datagram socket that parses the journal's native protocol
  and is bind-mounted at /run/systemd/journal in the daemon's namespace.
- PrivateBus: a dbus-daemon of the rig's own, reached through
  DBUS_SYSTEM_BUS_ADDRESS.
- LogindStub: python3-dbusmock's logind template on that bus, driven from the
  test through org.freedesktop.DBus.Mock, plus logind_template.py for
  LockSession with fine time stamps and late or failing replies.
- Account and a crafted /etc/passwd: the daemon finds its home through the
  user database, so each run gets a passwd file of its own.
- SocketTrap: a stream socket that counts connections, for addresses that
  should never be dialled or peers that hang up.

The whole pytest process must run as root in a private mount namespace
(conftest.py checks): the session fixture puts the test account into the
passwd that the bus daemon sees and hides the host's /run.

Every wait is bounded and polls for its condition (wait_until).
"""

import contextlib
import dataclasses
import glob
import json
import os
import pwd
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import dbus
import dbus.bus

from tests.common import expected
from tests.common.account import TEST_GID, TEST_UID, TEST_USER
from tests.common.expected import session_path
from tests.common.waiting import TIMEOUT, wait_until

# A second account that the bus knows but the daemon's passwd does not: an
# effective uid apart from the real one.
OTHER_UID = 4712
OTHER_USER = 'qtest2'

LOGIND_NAME = 'org.freedesktop.login1'
LOGIND_PATH = '/org/freedesktop/login1'
MANAGER_IFACE = 'org.freedesktop.login1.Manager'
SEAT_IFACE = 'org.freedesktop.login1.Seat'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'

SEAT0_PATH = '/org/freedesktop/login1/seat/seat0'

HERE = Path(__file__).resolve().parent
TEMPLATE = HERE / 'logind_template.py'


def make_dir(path, mode=0o755, uid=0, gid=0):
    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


def write_file(path, data, mode=0o644, uid=0, gid=0):
    path = Path(path)
    path.write_bytes(data)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


def faketime_library():
    """The preload library of Debian's libfaketime package, or None."""
    arch = sysconfig.get_config_var('MULTIARCH')
    candidates = [f'/usr/lib/{arch}/faketime/libfaketime.so.1'] if arch else []
    candidates += sorted(glob.glob('/usr/lib/*/faketime/libfaketime.so.1'))
    for candidate in candidates:
        if os.path.exists(candidate):
            return candidate
    return None


def check_environment():
    """Why this process cannot host the rig, or None when it can."""
    if os.geteuid() != 0:
        return 'the end-to-end tests must run as root'
    own = os.readlink('/proc/self/ns/mnt')
    # Compare with pid 1 and every ancestor we may look at: being in the same
    # namespace as any of them means the rig's mounts would leak out.
    pids = [1]
    pid = os.getppid()
    while pid > 1:
        pids.append(pid)
        try:
            with open(f'/proc/{pid}/stat', encoding='ascii', errors='replace') as stat:
                pid = int(stat.read().rsplit(')', 1)[1].split()[1])
        except OSError:
            break
    readable = []
    for pid in pids:
        try:
            readable.append(os.readlink(f'/proc/{pid}/ns/mnt'))
        except OSError:
            continue
    if own in readable or not readable:
        return ('the end-to-end tests must run in a private mount namespace: '
                'unshare -m --propagation private /usr/bin/python3 -m pytest ...')
    return None


# Journal

@dataclasses.dataclass
class Field:
    key: str
    value: bytes
    binary: bool  # sent in the length-prefixed form


@dataclasses.dataclass
class Entry:
    seq: int
    time: float  # time.monotonic() on arrival
    raw: bytes
    fields: list
    error: str = None  # why the datagram is not a well-formed entry

    @property
    def keys(self):
        return [field.key for field in self.fields]

    def get(self, key):
        for field in self.fields:
            if field.key == key:
                return field.value
        return None

    @property
    def priority(self):
        value = self.get('PRIORITY')
        if value is None or not value.isdigit():
            return None
        return int(value)

    @property
    def message(self):
        return self.get('MESSAGE')

    def __str__(self):
        parts = [f'{f.key}{"(bin)" if f.binary else ""}={f.value!r}' for f in self.fields]
        text = ' '.join(parts)
        if self.error:
            text += f'  MALFORMED: {self.error}; raw={self.raw!r}'
        return f'#{self.seq} +{self.time:.3f} {text}'


def parse_native(data):
    """Split one native-protocol datagram into fields.

    Returns (fields, error); error is None for a well-formed entry: every field
    is KEY=value\\n, or KEY\\n, a 64-bit little-endian length, the value and \\n.
    """
    fields = []
    pos = 0
    while pos < len(data):
        end = data.find(b'\n', pos)
        if end < 0:
            return fields, f'field at offset {pos} lacks its line feed'
        line = data[pos:end]
        if b'=' in line:
            key, value = line.split(b'=', 1)
            fields.append(Field(key.decode('ascii', 'replace'), value, False))
            pos = end + 1
            continue
        key = line.decode('ascii', 'replace')
        if end + 9 > len(data):
            return fields, f'field {key!r} lacks its length'
        (size,) = struct.unpack_from('<Q', data, end + 1)
        start = end + 9
        if start + size + 1 > len(data):
            return fields, f'field {key!r} is shorter than its length {size}'
        if data[start + size:start + size + 1] != b'\n':
            return fields, f'field {key!r} is not followed by a line feed'
        fields.append(Field(key, data[start:start + size], True))
        pos = start + size + 1
    for field in fields:
        if not field.key or not all(c.isupper() or c.isdigit() or c == '_' for c in field.key):
            return fields, f'invalid field name {field.key!r}'
    return fields, None


class SocketThread:
    """A bound unix socket served by sync() on a thread of its own, until
    close(). sync() may also be called directly, to take in at once whatever
    is waiting."""

    def _serve(self, sock, path, mode, backlog=None):
        self.path = Path(path)
        self.sock = sock
        self.sock.bind(str(self.path))
        os.chmod(self.path, mode)
        if backlog is not None:
            self.sock.listen(backlog)
        self.sock.setblocking(False)
        self._closing = False
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._closing:
            ready, _, _ = select.select([self.sock, self._wake_r], [], [])
            if self.sock in ready:
                self.sync()

    def sync(self):
        raise NotImplementedError

    def close(self):
        if self._closing:
            return
        self._closing = True
        os.write(self._wake_w, b'x')
        self._thread.join(TIMEOUT)
        self.sock.close()
        os.close(self._wake_r)
        os.close(self._wake_w)


class DatagramSink(SocketThread):
    """A SOCK_DGRAM unix socket read on a thread; keeps what arrives.

    sync() receives whatever is queued right now, so a caller that saw some
    later effect of the sender (a write to stdout) can tell which datagrams
    came before it.
    """

    def __init__(self, path, mode=0o666):
        self.lock = threading.RLock()
        self._serve(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM), path, mode)

    def sync(self):
        with self.lock:
            while True:
                try:
                    data, ancdata, flags, _addr = self.sock.recvmsg(
                        1 << 20, socket.CMSG_SPACE(16 * 4))
                except (BlockingIOError, OSError):
                    return
                fds = []
                for level, kind, payload in ancdata:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                        count = len(payload) // 4
                        fds.extend(struct.unpack(f'{count}i', payload[:count * 4]))
                # An entry too big for a datagram arrives as a memfd.
                for fd in fds:
                    with os.fdopen(fd, 'rb') as passed:
                        passed.seek(0)
                        data += passed.read()
                self.received(time.monotonic(), data, bool(flags & socket.MSG_TRUNC))

    def received(self, when, data, truncated):
        raise NotImplementedError


class JournalListener(DatagramSink):
    """Stand-in for journald: dir is what the daemon sees as /run/systemd/journal."""

    def __init__(self, directory, mode=0o666):
        self.dir = make_dir(directory)
        self.entries = []
        super().__init__(self.dir / 'socket', mode)

    def received(self, when, data, truncated):
        fields, error = parse_native(data)
        if truncated:
            error = 'datagram larger than the receive buffer'
        self.entries.append(Entry(len(self.entries), when, data, fields, error))

    def snapshot(self):
        self.sync()
        with self.lock:
            return list(self.entries)

    def summary(self):
        """[(priority, message)] of everything received so far."""
        return [(e.priority, e.message) for e in self.snapshot()]

    def wait_entries(self, count, timeout=TIMEOUT):
        wait_until(lambda: len(self.snapshot()) >= count, timeout,
                   what=f'{count} journal entries')
        return self.snapshot()

    def wait_message(self, message, timeout=TIMEOUT):
        """Wait for an entry whose MESSAGE equals message (bytes) or satisfies it (callable)."""
        match = message if callable(message) else (lambda m: m == message)
        return wait_until(
            lambda: next((e for e in self.snapshot() if e.message is not None and match(e.message)), None),
            timeout, what=f'journal message {message!r}')

    def describe(self):
        entries = self.snapshot()
        if not entries:
            return 'journal: no entries'
        return 'journal:\n' + '\n'.join('  ' + str(e) for e in entries)


class Failure:
    """Matches the (priority, message) of a failure entry: priority 2 and
    "<sentence>: <error text>\\n" with some error text on one line."""

    def __init__(self, sentence):
        self.prefix = sentence.encode() + b': '

    def __eq__(self, other):
        if not isinstance(other, tuple) or len(other) != 2:
            return NotImplemented
        priority, message = other
        if priority != expected.FAILURE_PRIORITY or not isinstance(message, bytes):
            return False
        if not message.startswith(self.prefix) or not message.endswith(b'\n'):
            return False
        text = message[len(self.prefix):-1]
        return bool(text.strip()) and b'\n' not in text

    def __repr__(self):
        return f'(2, {self.prefix!r} + <error text> + b"\\n")'


def journal_pair(expected_pair):
    """An expected (priority, message) as the listener parses it: bytes."""
    priority, message = expected_pair
    return (priority, message.encode())


START, OPENING, GETTING_USER, GETTING_SESSION, LOCKING = map(journal_pair, (
    expected.START, expected.OPENING, expected.GETTING_USER, expected.GETTING_SESSION,
    expected.LOCKING))
CONNECTION_FAILED = Failure(expected.CONNECTION_FAILED)
USER_FAILED = Failure(expected.USER_FAILED)
KEY_FAILED = Failure(expected.KEY_FAILED)

SETUP_DONE = [journal_pair(pair) for pair in expected.SETUP_DONE]


def assert_entries(journal, expected):
    """Every entry is exactly PRIORITY then MESSAGE, and the entries are expected."""
    entries = journal.snapshot()
    for entry in entries:
        assert entry.error is None, f'malformed journal datagram: {entry}'
        assert entry.keys == ['PRIORITY', 'MESSAGE'], f'fields of {entry}'
        assert entry.priority is not None, f'PRIORITY is not decimal: {entry}'
    assert [(e.priority, e.message) for e in entries] == expected


# Sockets that are not a bus

class SocketTrap(SocketThread):
    """A listening unix stream socket that counts connections.

    mode 'hold' keeps accepted connections open without a word (a peer that
    never answers), 'close' hangs up on each at once.
    """

    def __init__(self, path, mode='hold'):
        self.mode = mode
        self.lock = threading.Lock()
        self._accepted = 0
        self.held = []
        self._serve(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM), path, 0o666, backlog=16)

    @property
    def address(self):
        return f'unix:path={self.path}'

    def sync(self):
        with self.lock:
            while True:
                try:
                    conn, _ = self.sock.accept()
                except (BlockingIOError, OSError):
                    return
                self._accepted += 1
                if self.mode == 'close':
                    conn.close()
                else:
                    self.held.append(conn)

    def accepted(self):
        """Connections made so far, including those not yet accepted."""
        self.sync()
        return self._accepted

    def close(self):
        super().close()
        for conn in self.held:
            conn.close()


# The message bus

# The system bus's own configuration as this machine ships it, and logind's
# policy for it: the private bus holds and refuses what a real system bus
# would, so that tests of floods and queues mean what they would there.
SYSTEM_BUS_CONFIG = Path('/usr/share/dbus-1/system.conf')
LOGIND_BUS_POLICY = Path('/usr/share/dbus-1/system.d/org.freedesktop.login1.conf')

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <!-- Needed even though the address comes from the command line. -->
  <listen>unix:path={unused}</listen>
  <auth>EXTERNAL</auth>
{policies}
{limits}
  <include>{logind_policy}</include>
</busconfig>
'''

# Who may connect, in place of the system bus's own rule (everyone).
BUS_POLICIES = {
    # Anyone the bus can resolve may connect.
    'open': '<allow user="*"/>',
    # Only root may connect: every other uid is refused at authentication.
    'root-only': '<allow user="root"/>',
}


def system_bus_config(unused, connect):
    """A bus configuration with the system bus's policies and limits (those
    that system.conf documents as dbus-daemon's built-in values, stated here),
    logind's policy, and the connect rule; no service activation, no user to
    switch to, no other listening address."""
    text = SYSTEM_BUS_CONFIG.read_text()
    root = ElementTree.fromstring(text)
    policies = []
    for policy in root.findall('policy'):
        if policy.get('context') == 'default':
            rules = [rule for rule in policy if rule.get('user') == '*' and rule.tag == 'allow']
            assert len(rules) == 1, f'{SYSTEM_BUS_CONFIG}: no single rule lets everyone connect'
            policy.remove(rules[0])
            policy.insert(0, ElementTree.fromstring(connect))
        policies.append('  ' + ElementTree.tostring(policy, encoding='unicode').strip())
    # Commented out in system.conf: the values dbus-daemon uses without them.
    limits = re.findall(r'<!--\s*(<limit name="[a-z_]+">\d+</limit>)\s*-->', text)
    assert limits, f'{SYSTEM_BUS_CONFIG} documents no limits'
    return BUS_CONFIG.format(unused=unused, policies='\n'.join(policies),
                             limits='\n'.join(f'  {limit}' for limit in limits),
                             logind_policy=LOGIND_BUS_POLICY)


class PrivateBus:
    """A dbus-daemon of the rig's own; kill() and restart() keep its address."""

    def __init__(self, directory, policy='open'):
        self.dir = make_dir(directory)
        # A directory of its own, so that a daemon may get it as /run/dbus.
        self.socket_dir = make_dir(self.dir / 'run-dbus')
        self.socket_path = self.socket_dir / 'system_bus_socket'
        self.config = self.dir / 'bus.conf'
        self.config.write_text(system_bus_config(self.dir / 'unused', BUS_POLICIES[policy]))
        self.proc = None
        self.starts = 0
        self._conn = None

    @property
    def address(self):
        return f'unix:path={self.socket_path}'

    def start(self):
        assert self.proc is None or self.proc.poll() is not None, 'bus already running'
        if self.socket_path.exists():
            self.socket_path.unlink()
        self.starts += 1
        stderr = open(self.dir / f'dbus-daemon-{self.starts}.stderr', 'wb')
        self.proc = subprocess.Popen(
            ['dbus-daemon', f'--config-file={self.config}', f'--address={self.address}',
             '--nofork', '--nopidfile'],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        stderr.close()

        def connected():
            if self.proc.poll() is not None:
                raise AssertionError(f'dbus-daemon exited with {self.proc.returncode}\n{self.describe()}')
            try:
                # The socket file appears before the daemon listens.
                self._conn = dbus.bus.BusConnection(self.address)
            except dbus.exceptions.DBusException:
                return False
            return True
        wait_until(connected, what='the private bus to accept connections')
        return self

    def connection(self):
        """The rig's own connection to the bus (reopened after a restart)."""
        assert self._conn is not None, 'bus not started'
        return self._conn

    def has_owner(self, name):
        return bool(self.connection().call_blocking(
            'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
            'NameHasOwner', 's', [name], timeout=TIMEOUT))

    def connections_of(self, uid):
        """Unique names of the connections that the bus knows as uid's."""
        conn = self.connection()
        names = conn.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                   'org.freedesktop.DBus', 'ListNames', '', [], timeout=TIMEOUT)
        found = []
        for name in names:
            if not name.startswith(':'):
                continue
            try:
                owner = conn.call_blocking(
                    'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                    'GetConnectionUnixUser', 's', [name], timeout=TIMEOUT)
            except dbus.exceptions.DBusException:
                continue  # gone meanwhile
            if int(owner) == uid:
                found.append(str(name))
        return found

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self.alive():
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait(TIMEOUT)

    def restart(self):
        self.kill()
        return self.start()

    def describe(self):
        lines = []
        for path in sorted(self.dir.glob('dbus-daemon-*.stderr')):
            text = path.read_text(errors='replace').strip()
            # A private bus as root always complains about the fd limit.
            text = '\n'.join(l for l in text.splitlines() if 'fd limit' not in l)
            if text:
                lines.append(f'{path.name}:\n{text}')
        return '\n'.join(lines)


# The logind stand-in

@dataclasses.dataclass
class LockCall:
    id: str
    requested: float  # time.monotonic() when the request reached the stand-in
    answered: float = None  # when the stand-in replied, None while pending
    error: str = ''


# dbusmock's own Properties.Get, as code for AddMethod.
PROPERTY_GET = '''
props = self.props.get(args[0] or self.interface, {})
if args[1] not in props:
    raise dbus.exceptions.DBusException("no such property " + args[1],
                                        name=self.interface + ".UnknownProperty")
ret = props[args[1]]
'''

# Log lines of the stand-in's own doings, left out of describe().
LOG_NOISE = ('GetAll ', 'emit ', 'Get /org/freedesktop/login1/session/',
             'Get /org/freedesktop/login1/user/', 'Set /org/freedesktop/login1/user/')


class LogindStub:
    """python3-dbusmock's logind template plus logind_template.py on a PrivateBus."""

    def __init__(self, bus, directory):
        self.bus = bus
        self.dir = make_dir(directory)
        self.lock_log = self.dir / 'lock-calls.jsonl'
        self.proc = None
        self.starts = 0

    def start(self):
        """Start a fresh stand-in; one still running (say, on a bus that was
        restarted under it) is killed first."""
        self.kill()
        self.starts += 1
        self.log_path = self.dir / f'logind-{self.starts}.log'
        stderr = open(self.dir / f'logind-{self.starts}.stderr', 'wb')
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)
        self.proc = subprocess.Popen(
            [sys.executable, '-m', 'dbusmock', '--system', '--template', 'logind',
             '-l', str(self.log_path)],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        stderr.close()

        def owned():
            if self.proc.poll() is not None:
                raise AssertionError(f'logind stand-in exited with {self.proc.returncode}\n{self.describe()}')
            return self.bus.has_owner(LOGIND_NAME)
        wait_until(owned, what='the logind stand-in to own its name')
        self.mock().AddTemplate(str(TEMPLATE),
                                dbus.Dictionary({'lock_log': str(self.lock_log)}, signature='sv'))
        return self

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait(TIMEOUT)
            if self.bus.alive():
                wait_until(lambda: not self.bus.has_owner(LOGIND_NAME),
                           what='the bus to drop the killed stand-in')

    def restart(self):
        """A fresh stand-in: sessions and overrides are gone, the lock log stays."""
        return self.start()

    # Control through org.freedesktop.DBus.Mock

    def object(self, path=LOGIND_PATH):
        return self.bus.connection().get_object(LOGIND_NAME, path, introspect=False)

    def mock(self, path=LOGIND_PATH):
        return dbus.Interface(self.object(path), MOCK_IFACE)

    def add_session(self, session_id, seat='seat0', uid=TEST_UID, user=TEST_USER, active=True):
        """Add a session; the newest becomes its seat's ActiveSession. Returns its path."""
        return str(self.mock().AddSession(session_id, seat, dbus.UInt32(uid), user, active))

    def set_active_session(self, value, seat_path=SEAT0_PATH):
        """Set the seat's ActiveSession property to value, any D-Bus value."""
        props = dbus.Interface(self.object(seat_path), PROPERTIES_IFACE)
        props.Set(SEAT_IFACE, 'ActiveSession', value)

    def activate(self, session_id, seat_path=SEAT0_PATH):
        self.set_active_session(
            dbus.Struct((session_id, dbus.ObjectPath(session_path(session_id))), signature='so'),
            seat_path)

    def override(self, method, in_sig, out_sig, code, path=LOGIND_PATH, interface=MANAGER_IFACE):
        """Replace a method: code is Python run by dbusmock with args, self,
        objects and dbus in scope; it sets ret or raises."""
        self.mock(path).AddMethod(interface, method, in_sig, out_sig, code)

    def fail(self, method, in_sig, error_name, path=LOGIND_PATH, interface=MANAGER_IFACE):
        """Make a method answer with the D-Bus error error_name."""
        self.override(method, in_sig, '',
                      f'raise dbus.exceptions.DBusException("failed by the test", name={error_name!r})',
                      path, interface)

    def set_sessions(self, rows, signature='a(susso)'):
        """Make ListSessions answer rows (plain Python values) with the given signature."""
        self.override('ListSessions', '', signature, f'ret = {rows!r}')

    def watch_properties(self, path=SEAT0_PATH):
        """Serve Properties.Get on path through a method of the mock's own, so
        that calls('Get', path) lists the reads that arrive ([interface,
        property] each). The stand-in's own reads, while it builds its
        replies, do not pass through it."""
        self.override('Get', 'ss', 'v', PROPERTY_GET, path, PROPERTIES_IFACE)

    def set_lock_reply(self, delay=0.0, error_name=''):
        self.mock().SetLockReply(float(delay), error_name)

    # What arrived

    def calls(self, method, path=LOGIND_PATH):
        """[(whole-second time stamp, [args])] of the calls of method on path."""
        return [(int(stamp), [unwrap(a) for a in args])
                for stamp, args in self.mock(path).GetMethodCalls(method)]

    def log(self):
        """[(time.time(), text)] of the stand-in's log, including property reads."""
        lines = []
        for path in sorted(self.dir.glob('logind-*.log')):
            for line in path.read_text(errors='replace').splitlines():
                stamp, _, text = line.partition(' ')
                try:
                    lines.append((float(stamp), text))
                except ValueError:
                    lines.append((0.0, line))
        return lines

    def lock_calls(self):
        """[LockCall] in the order the requests arrived, across restarts."""
        calls = []
        pending = {}
        if self.lock_log.exists():
            for line in self.lock_log.read_text().splitlines():
                event = json.loads(line)
                if event['event'] == 'request':
                    # Numbers start again with each stand-in: the latest wins.
                    pending[event['n']] = LockCall(event['id'], event['t'])
                    calls.append(pending[event['n']])
                elif event['n'] in pending:
                    call = pending.pop(event['n'])
                    call.answered = event['t']
                    call.error = event['error']
        return calls

    def describe(self):
        lines = ['logind stand-in log (time.monotonic()):']
        # The log is stamped with time.time(); the rest of the rig is monotonic.
        offset = time.time() - time.monotonic()
        lines += [f'  +{stamp - offset:.3f} {text}' for stamp, text in self.log()
                  if not text.startswith(LOG_NOISE) and not text.endswith('.Sessions')
                  and '.Sessions ' not in text] or ['  (empty)']
        locks = self.lock_calls()
        if locks:
            lines.append('LockSession calls (monotonic):')
            lines += [f'  {c}' for c in locks]
        for path in sorted(self.dir.glob('logind-*.stderr')):
            text = path.read_text(errors='replace').strip()
            if text:
                lines.append(f'{path.name}:\n{text}')
        return '\n'.join(lines)


def unwrap(value):
    """dbus-python values as plain Python ones, for comparisons."""
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.UInt32, dbus.Int32)):
        return int(value)
    if isinstance(value, (list, dbus.Array)):
        return [unwrap(v) for v in value]
    if isinstance(value, tuple):
        return tuple(unwrap(v) for v in value)
    return value


# The user database

@dataclasses.dataclass
class Account:
    """The passwd entry that the daemon's namespace gets for its uid."""
    home: str
    name: str = TEST_USER
    uid: int = TEST_UID
    gid: int = TEST_GID

    def line(self):
        return f'{self.name}:x:{self.uid}:{self.gid}:quendrel test:{self.home}:/bin/sh\n'


def passwd_without_test_account(text):
    """The lines of a passwd file that name neither the test uid nor the test user."""
    kept = []
    for line in text.splitlines(keepends=True):
        parts = line.split(':')
        if len(parts) > 2 and (parts[0] in (TEST_USER, OTHER_USER)
                               or parts[2] in (str(TEST_UID), str(OTHER_UID))):
            continue
        kept.append(line if line.endswith('\n') else line + '\n')
    return ''.join(kept)


class UserDatabase:
    """The rig's view of /etc/passwd: the host's entries plus the test account,
    bind-mounted over /etc/passwd in the pytest process's own namespace so that
    the bus daemons resolve the test uid. Undone by close()."""

    def __init__(self, directory):
        self.dir = make_dir(directory)
        self.host_passwd = passwd_without_test_account(Path('/etc/passwd').read_text())
        self.passwd = self.dir / 'passwd'
        self.passwd.write_text(
            self.host_passwd + Account(home='/nonexistent').line()
            + Account(home='/nonexistent', name=OTHER_USER, uid=OTHER_UID, gid=OTHER_UID).line())
        os.chmod(self.passwd, 0o644)
        self.mounts = []
        self._mount(['--bind', str(self.passwd), '/etc/passwd'], '/etc/passwd')
        # The host's /run holds its journal and system bus: out of reach for
        # the daemons, the bus and the stand-in.
        self._mount(['-t', 'tmpfs', '-o', 'mode=0755', 'tmpfs', '/run'], '/run')
        assert pwd.getpwuid(TEST_UID).pw_name == TEST_USER

    def _mount(self, args, target):
        subprocess.run(['mount', *args], check=True)
        self.mounts.append(target)

    def passwd_for(self, account):
        """A passwd file with the host's entries and account (None: no test entry)."""
        text = self.host_passwd + (account.line() if account is not None else '')
        return text.encode()

    def close(self):
        for target in reversed(self.mounts):
            subprocess.run(['umount', '-l', target], check=False)
        self.mounts = []


# The daemon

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

    def wait_exec(self, timeout=TIMEOUT):
        """Wait until the wrappers have exec'd the binary (its pid now runs it)."""
        def running_binary():
            try:
                return os.readlink(f'/proc/{self.pid}/exe') == str(self.binary)
            except OSError:
                if not self.alive():
                    raise AssertionError(f'exited with {self.returncode} before exec') from None
                return False
        wait_until(running_binary, timeout, what='the binary to be exec\'d')

    def cpu_seconds(self):
        """utime + stime of the quendrel process, all its threads, in seconds."""
        with open(f'/proc/{self.pid}/stat', encoding='ascii', errors='replace') as stat:
            fields = stat.read().rsplit(')', 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        return ticks / os.sysconf('SC_CLK_TCK')

    def descriptor(self, fd):
        """What the daemon's descriptor fd refers to (a path, 'socket:[...]', ...)."""
        return os.readlink(f'/proc/{self.pid}/fd/{fd}')

    def threads(self):
        return len(os.listdir(f'/proc/{self.pid}/task'))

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

    def __init__(self, userdb, binary):
        self.userdb = userdb
        self.dir = Path(tempfile.mkdtemp(prefix='quendrel-e2e-'))
        os.chmod(self.dir, 0o755)  # the daemon's uid must reach into it
        self.binary = self.dir / 'quendrel'
        shutil.copyfile(binary, self.binary)
        os.chmod(self.binary, 0o755)
        self.journal = JournalListener(self.dir / 'journal')
        self.home = make_dir(self.dir / 'home', 0o755, TEST_UID, TEST_GID)
        self.account = Account(home=str(self.home))
        # $HOME points elsewhere, at a key that must never be reported.
        self.decoy_home = make_dir(self.dir / 'decoy-home', 0o755, TEST_UID, TEST_GID)
        write_file(self.decoy_home / '.velthorn', b'DECOY-KEY-FROM-HOME-VARIABLE', 0o644,
                   TEST_UID, TEST_GID)
        self.buses = []
        self.stubs = []
        self.traps = []
        self.daemons = []

    @property
    def key_path(self):
        return self.home / '.velthorn'

    def write_key(self, data, mode=0o600):
        return write_file(self.key_path, data, mode, TEST_UID, TEST_GID)

    def start_bus(self, policy='open'):
        bus = PrivateBus(self.dir / f'bus-{len(self.buses) + 1}', policy).start()
        self.buses.append(bus)
        return bus

    def start_logind(self, bus):
        stub = LogindStub(bus, self.dir / f'logind-{len(self.stubs) + 1}').start()
        self.stubs.append(stub)
        return stub

    def trap(self, mode='hold'):
        trap = SocketTrap(self.dir / f'trap-{len(self.traps) + 1}', mode)
        self.traps.append(trap)
        return trap

    def launch(self, bus_address=DEFAULT_BUS, stdout='pipe', journal=True, account='default',
               faketime=None, env=None, system_bus=None, euid=None, closed_fds=()):
        """Start quendrel.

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
        daemon = Daemon(self, len(self.daemons) + 1, self.binary, stdout, daemon_env,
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
        """Tear everything down; then fail if a daemon's stderr holds a
        sanitizer report, whatever the test itself asserted."""
        for daemon in self.daemons:
            daemon.kill()
        reports = [f'quendrel #{d.number} stderr:\n{text}' for d in self.daemons
                   if (text := sanitizer_report(d.stderr()))]
        for stub in self.stubs:
            try:
                stub.kill()
            except AssertionError:
                pass
        for bus in self.buses:
            bus.kill()
        for trap in self.traps:
            trap.close()
        self.journal.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        if reports:
            raise AssertionError('sanitizer report:\n' + '\n'.join(reports))


@contextlib.contextmanager
def standalone(binary, prefix='quendrel-rig-'):
    """A Rig for a script outside pytest (the sandbox, measurements): checks
    that this process can host it, and tears everything down on the way out."""
    problem = check_environment()
    if problem:
        sys.exit(problem)
    userdb_dir = Path(tempfile.mkdtemp(prefix=prefix))
    userdb = UserDatabase(userdb_dir)
    world = Rig(userdb, binary)
    try:
        yield world
    finally:
        world.close()
        userdb.close()
        shutil.rmtree(userdb_dir, ignore_errors=True)
