"""The traffic on a machine's system bus, as busctl monitor shows it: a
Monitor records it (all of it, or what match rules pick) and finds the lock
requests and their replies in it; assert_locks checks a session's locking
from it."""

import itertools
import json

from .layout import OBSERVE_DIR
from .timing import SCHEDULE, wait_until

LOGIND = 'org.freedesktop.login1'
LOGIND_PATH = '/org/freedesktop/login1'
MANAGER = 'org.freedesktop.login1.Manager'
# The bus itself, as the sender of its own replies.
BUS_DRIVER = 'org.freedesktop.DBus'


class Monitor:
    """busctl monitor as a transient system service of the container, its
    JSON lines written into the overlay. match: bus names to watch, or None
    for all traffic."""

    numbers = itertools.count(1)

    def __init__(self, machine, match=(LOGIND,)):
        self.machine = machine
        self.number = next(self.numbers)
        self.unit = f'quendrel-test-monitor-{self.number}.service'
        self.path = f'{OBSERVE_DIR}/monitor-{self.number}.json'
        self.errors = f'{OBSERVE_DIR}/monitor-{self.number}.stderr'
        self.match = list(match or [])
        self.running = False

    def start(self):
        self.machine.root_run([
            'systemd-run', '--quiet', f'--unit={self.unit}',
            '-p', f'StandardOutput=truncate:{self.path}',
            '-p', f'StandardError=truncate:{self.errors}',
            'busctl', 'monitor', '--json=short', *self.match])
        self.running = True

        # Watching once it shows a message: busctl 252 says when it starts,
        # 257 does not. A Ping to logind, whose call or reply every match of
        # the tests covers; a logind that does not answer holds it up 1 s.
        def watching():
            self.machine.root_run(['busctl', 'call', '--timeout=1', LOGIND, LOGIND_PATH,
                                   'org.freedesktop.DBus.Peer', 'Ping'], check=False)
            return bool(self.messages())
        wait_until(watching, interval=0.05, what='busctl monitor to start')
        return self

    def stop(self):
        if self.running:
            self.machine.root_run(['systemctl', 'stop', self.unit], check=False)
            self.running = False

    def messages(self):
        path = self.machine.host_path(self.path)
        if not path.exists():
            return []
        found = []
        for line in path.read_bytes().splitlines():
            if not line.startswith(b'{'):
                continue
            try:
                message = json.loads(line)
            except ValueError:
                continue  # a line still being written
            message['time'] = message['timestamp-realtime'] / 1e6
            found.append(message)
        return found

    def calls(self, member, sender=None, interface=MANAGER):
        """The calls of member from sender, or from anyone when it is None."""
        return [m for m in self.messages() if m['type'] == 'method_call'
                and m.get('member') == member and sender in (None, m.get('sender'))
                and m.get('interface') == interface]

    def wait_call(self, member, sender, number, timeout):
        """The number-th call of member from sender, answered or not."""
        calls = wait_until(lambda: len(found := self.calls(member, sender)) >= number and found,
                           timeout, 0.02, what=f'{member} call {number} from {sender}')
        return calls[number - 1]

    def reply(self, call):
        """The reply (method_return or error) to call, or None while there is none."""
        for message in self.messages():
            if (message['type'] in ('method_return', 'error')
                    and message.get('reply_cookie') == call['cookie']
                    and message.get('destination') == call['sender']):
                return message
        return None

    def signals(self, member, path=None):
        return [m for m in self.messages() if m['type'] == 'signal'
                and m.get('member') == member and (path is None or m.get('path') == path)]

    def lock_cycles(self, sender, count, timeout):
        """Wait for count LockSession calls from sender, each answered; return
        [(call, reply)]."""
        def answered():
            calls = self.calls('LockSession', sender)
            if len(calls) < count:
                return None
            pairs = [(call, self.reply(call)) for call in calls]
            if any(reply is None for _, reply in pairs[:count]):
                return None
            return pairs
        return wait_until(answered, timeout, 0.02,
                          what=f'{count} answered LockSession calls from {sender}')

    def describe(self, interesting=None):
        lines = [f'busctl monitor {" ".join(self.match) or "(all)"}:']
        shown = 0
        for message in self.messages():
            if interesting and not interesting(message):
                continue
            payload = json.dumps(message.get('payload', {}).get('data'))
            if len(payload) > 160:
                payload = payload[:160] + '...'
            lines.append(f'  {message["time"]:.6f} {message["type"]} {message.get("sender")} -> '
                         f'{message.get("destination")} {message.get("path") or ""} '
                         f'{message.get("member") or message.get("error_name") or ""} '
                         f'{payload}')
            shown += 1
            if shown > 300:
                lines.append('  ...')
                break
        return '\n'.join(lines)


def about_login1(message):
    """Traffic to or from logind, leaving out the bus's own bookkeeping."""
    if message.get('member') in ('NameOwnerChanged', 'NameAcquired', 'NameLost',
                                 'PropertiesChanged', 'JobNew', 'JobRemoved', 'AddMatch',
                                 'RemoveMatch', 'GetConnectionUnixUser',
                                 'GetConnectionUnixProcessID'):
        return False
    return True


def logind_traffic(logind):
    """Match rules for busctl monitor: the calls to logind, what logind sends,
    and the errors that the bus sends logind (a refused reply), but no flood.
    On dbus-broker 33 a monitor's `destination=` rule matches every message,
    so that `busctl monitor org.freedesktop.login1` sees all traffic there,
    the flood and its descriptors too, until the bus disconnects it for its
    descriptor quota."""
    return (f"--match=sender='{LOGIND}'", f"--match=interface='{MANAGER}'",
            f"--match=type='error',sender='{BUS_DRIVER}',destination='{logind}'")


def assert_locks(machine, monitor, sender, session, cycles=1):
    """The bus name sender asks to lock the session cycles times, and each
    time logind locks it (its Lock signal on the session's object, between
    the call and the reply) and answers; return [(call, reply)]."""
    calls = monitor.lock_cycles(sender, cycles, SCHEDULE.due(cycles))[:cycles]
    assert [call['payload']['data'] for call, _ in calls] == [[session]] * cycles, calls
    assert [reply['type'] for _, reply in calls] == ['method_return'] * cycles, calls
    path = machine.logins.session_object(session)
    for call, reply in calls:
        locked = [s['path'] for s in monitor.signals('Lock')
                  if call['time'] <= s['time'] <= reply['time']]
        assert locked == [path], f'Lock signals between request and reply: {locked}'
    return calls
