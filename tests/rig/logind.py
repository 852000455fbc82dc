"""LogindStub: python3-dbusmock's logind template on a PrivateBus, driven
from the test through org.freedesktop.DBus.Mock, plus logind_template.py
beside this package for LockSession with fine time stamps and late or
failing replies; the requests it logged (lock_log.py) through lock_calls()."""

import os
import subprocess
import sys
import time
from pathlib import Path

import dbus

from tests.common.account import TEST_UID, TEST_USER
from tests.common.expected import session_path
from tests.common.waiting import TIMEOUT, wait_until

from .files import make_dir
from .lock_log import LockLogReader

LOGIND_NAME = 'org.freedesktop.login1'
LOGIND_PATH = '/org/freedesktop/login1'
MANAGER_IFACE = 'org.freedesktop.login1.Manager'
SEAT_IFACE = 'org.freedesktop.login1.Seat'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'

SEAT0_PATH = '/org/freedesktop/login1/seat/seat0'

# Loaded by dbusmock from its path: it lives beside the package, not in it.
TEMPLATE = Path(__file__).resolve().parent / 'logind_template.py'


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
        self._lock_reader = LockLogReader(self.lock_log)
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
        return self._lock_reader.calls()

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
