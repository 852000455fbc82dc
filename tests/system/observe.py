"""What the system test watches in a booted Machine: quendrel's user unit,
what journald stored for it and the traffic on the system bus.

Times are the real clock in seconds (time.time() scale), taken from kernel
stamps where the peers keep them: journald's _SOURCE_REALTIME_TIMESTAMP is
the datagram's arrival on its socket, busctl monitor's timestamp-realtime the
message's arrival at the monitor. libfaketime in quendrel changes neither.
"""

import configparser
import itertools
import json
import shlex
import sysconfig

from tests.common.account import HOME
from tests.common.expected import GETTING_SESSION, SETUP_DONE
from tests.common.schedule import Schedule

from .machine import FALLBACK_UNIT, OBSERVE_DIR, UNIT, wait_until

LOGIND = 'org.freedesktop.login1'
LOGIND_PATH = '/org/freedesktop/login1'
MANAGER = 'org.freedesktop.login1.Manager'

# The key file that each test starts with.
DEFAULT_KEY = b'0xSYSTEM-TEST-KEY'

# Debian's libfaketime, as the overlay has it from this machine.
FAKETIME_LIBRARY = f'/usr/lib/{sysconfig.get_config_var("MULTIARCH")}/faketime/libfaketime.so.1'
DROP_IN_DIR = f'{HOME}/.config/systemd/user/{UNIT}.d'

# What desktops without graphical-session.target run at every login.
AUTOSTART_ENTRY = '/etc/xdg/autostart/quendrel.desktop'

# The lock tests' clock: one real 10 ms is one second of quendrel's, so that
# the first request comes 0.3 s after set-up. A wait for a request may take
# 5 s on top of its due time.
SCHEDULE = Schedule(speed=100, margin=5.0)


# The journal

class Entry:
    """One entry as journalctl -o json gives it."""

    def __init__(self, fields):
        self.fields = fields

    @staticmethod
    def text(value):
        # journalctl gives values with unprintable bytes as arrays of numbers.
        if isinstance(value, list):
            return bytes(value).decode('utf-8', 'surrogateescape')
        return value

    @property
    def message(self):
        return self.text(self.fields.get('MESSAGE'))

    @property
    def priority(self):
        value = self.fields.get('PRIORITY')
        return int(value) if value is not None else None

    @property
    def pair(self):
        return (self.priority, self.message)

    @property
    def user_fields(self):
        """The fields the sender wrote: journald's own start with an underscore."""
        return sorted(key for key in self.fields if not key.startswith('_'))

    @property
    def sent(self):
        """The kernel's time stamp of the datagram's arrival, in seconds."""
        return int(self.fields['_SOURCE_REALTIME_TIMESTAMP']) / 1e6

    def __repr__(self):
        shown = {key: self.text(value) for key, value in self.fields.items()
                 if not key.startswith('_') or key in ('_PID', '_TRANSPORT')}
        return repr(shown)


# The autostart entry

def autostart_command(machine):
    """The entry's Exec line as a desktop runs it at login: split as the
    desktop entry format quotes it (as a shell does, for what it holds)."""
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read_string(machine.host_path(AUTOSTART_ENTRY).read_text())
    line = entry['Desktop Entry']['Exec']
    # Field codes (%f, %u...) would need arguments that autostart never has.
    assert '%' not in line, line
    return shlex.split(line)


# The bus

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


# The unit

class QuendrelUnit:
    """quendrel's user unit in a Machine, with the drop-ins a test adds for
    observing it (stdout to a file, libfaketime, the hardening probe)."""

    def __init__(self, machine):
        self.machine = machine
        self.drop_ins = []
        self.monitors = []
        self.pids = []

    # Set-up

    def drop_in(self, name, text):
        self.machine.write_file(f'{DROP_IN_DIR}/{name}.conf', text.encode())
        self.drop_ins.append(name)
        self.reload()

    def faketime(self, schedule=SCHEDULE):
        self.drop_in('faketime', faketime_drop_in(self.machine, schedule))

    def stdout_to_file(self, name='quendrel.stdout', mode='truncate'):
        path = f'{HOME}/{name}'
        left = self.machine.host_path(path)
        if left.exists():
            left.unlink()
        self.drop_in('stdout', f'[Service]\nStandardOutput={mode}:{path}\n')
        return path

    def reload(self):
        self.machine.user_systemctl('daemon-reload')

    def write_key(self, data):
        self.machine.write_file(f'{HOME}/.velthorn', data, 0o600)

    def remove_key(self):
        path = self.machine.host_path(f'{HOME}/.velthorn')
        if path.exists():
            path.unlink()

    def monitor(self, match=(LOGIND,)):
        monitor = Monitor(self.machine, match).start()
        self.monitors.append(monitor)
        return monitor

    # Running

    def start(self, block=True):
        args = ['start'] + ([] if block else ['--no-block']) + [UNIT]
        result = self.machine.user_systemctl(*args, check=False)
        pid = self.main_pid()
        if pid:
            self.pids.append(pid)
        return result

    def start_watched(self, match=(LOGIND,), schedule=SCHEDULE):
        """Start the unit on the schedule's clock (None: the real clock)
        under a Monitor of match; return (monitor, pid) once it is active.
        Nothing more is asked first: on SCHEDULE's clock the first lock
        request is only 0.3 s after set-up, and some tests read the state
        before it."""
        if schedule:
            self.faketime(schedule)
        monitor = self.monitor(match)
        self.start()
        return monitor, self.wait_active()

    def stop(self):
        self.machine.user_systemctl('stop', UNIT, check=False)

    def show(self, *properties, unit=UNIT):
        args = ['show', unit] + [f'--property={p}' for p in properties]
        out = self.machine.user_systemctl(*args).stdout.decode()
        values = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
        return values

    def state(self):
        return self.show('ActiveState')['ActiveState']

    def main_pid(self):
        return int(self.show('MainPID')['MainPID'] or 0)

    def status_line(self):
        """The status text quendrel last gave the service manager."""
        return self.show('StatusText')['StatusText']

    def next_status_line(self, previous, timeout=20.0):
        """The status line once it is no longer previous (a string or a match)."""
        previous = getattr(previous, 'string', previous)
        return wait_until(lambda: (line := self.status_line()) != previous and line, timeout,
                          0.02, what=f'the status line to change from {previous!r}')

    def wait_active(self, timeout=20.0):
        def active():
            state = self.show('ActiveState', 'SubState')
            if state['ActiveState'] in ('failed', 'inactive'):
                raise AssertionError(f'{UNIT} ended {state} instead of becoming active')
            return state['ActiveState'] == 'active'
        wait_until(active, timeout, what=f'{UNIT} to become active')
        pid = self.main_pid()
        if pid and pid not in self.pids:
            self.pids.append(pid)
        return pid

    def status(self):
        """What `systemctl --user status` shows."""
        return self.machine.user_run(['systemctl', '--user', 'status', '--no-pager', UNIT],
                                     check=False).stdout.decode(errors='replace')

    # What journald and the bus recorded

    def entries(self, pid):
        """quendrel's own entries (the native protocol, not the stdout capture)."""
        return [Entry(fields) for fields in self.machine.journal(f'_PID={pid}')
                if fields.get('_TRANSPORT') == 'journal']

    def stdout_entries(self, pid):
        return [Entry(fields) for fields in self.machine.journal(f'_PID={pid}')
                if fields.get('_TRANSPORT') == 'stdout']

    def wait_entries(self, pid, count, timeout=10.0):
        return wait_until(lambda: (found := self.entries(pid)) and len(found) >= count and found,
                          timeout, 0.02, what=f'{count} journal entries from quendrel')

    def bus_name(self, pid, timeout=10.0):
        """quendrel's unique name on the system bus."""
        def named():
            out = self.machine.root_run(['busctl', 'list', '--json=short'], check=False).stdout
            try:
                names = json.loads(out or b'[]')
            except ValueError:
                return None
            for entry in names:
                if entry.get('pid') == pid and entry['name'].startswith(':'):
                    return entry['name']
            return None
        return wait_until(named, timeout, 0.02, what=f'a bus connection of pid {pid}')

    def setup_end(self, pid):
        """When set-up's last step was logged: the lock schedule starts after it."""
        entries = self.wait_entries(pid, len(SETUP_DONE))
        matching = [e for e in entries if e.pair == GETTING_SESSION]
        assert matching, f'no {GETTING_SESSION} entry: {entries}'
        return matching[0].sent

    # Tearing down

    def reset(self):
        """Stop the unit and remove what the test added."""
        self.stop()
        for monitor in self.monitors:
            monitor.stop()
        for name in self.drop_ins:
            path = self.machine.host_path(f'{DROP_IN_DIR}/{name}.conf')
            if path.exists():
                path.unlink()
        if self.drop_ins:
            self.reload()
        self.drop_ins = []
        self.machine.user_systemctl('stop', FALLBACK_UNIT, check=False)
        self.machine.user_systemctl('reset-failed', UNIT, FALLBACK_UNIT, check=False)

    def describe(self):
        parts = [f'--- {UNIT}: ' + json.dumps(self.show(
            'ActiveState', 'SubState', 'Result', 'MainPID', 'NRestarts', 'ExecMainCode',
            'ExecMainStatus', 'StatusText', 'ConditionResult', 'ConditionTimestamp',
            'ActiveEnterTimestamp', 'InactiveEnterTimestamp'))]
        for pid in self.pids:
            entries = [repr(Entry(fields)) for fields in self.machine.journal(f'_PID={pid}')]
            parts.append(f'--- journal of pid {pid} (journalctl -o json, user fields):\n  '
                         + '\n  '.join(entries or ['(none)']))
        for monitor in self.monitors:
            parts.append('--- ' + monitor.describe(about_login1))
        return '\n'.join(parts)


# Margins of the lock schedule

# What a wake-up, a journal entry and a bus message may cost on a loaded
# two-core machine, in real seconds: the margins are real time, whatever the
# clock's speed (at x100 this is ten seconds of quendrel's clock).
JITTER = 0.1
# Stamps are taken at different places (journald's socket, the monitor's).
EARLY = 0.01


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


def late_margin(cycles):
    """How late a lock request may come, in real seconds: the jitter plus the
    slowest round trip seen (the reply's way on to quendrel is not stamped)."""
    slowest = max((reply['time'] - call['time'] for call, reply in cycles if reply), default=0)
    return JITTER + slowest


def faked_clock(started, ready, real, schedule=SCHEDULE):
    """The least and the most that quendrel's clock can show at the real
    time real, for a process started between the real times started and ready
    under the schedule's FAKETIME (the real time at its start, running speed
    times as fast)."""
    speed = schedule.speed
    return speed * real - (speed - 1) * ready, speed * real - (speed - 1) * started


def assert_span(later, earlier, span, cycles, what, schedule=SCHEDULE):
    """later came span seconds of quendrel's clock after earlier (real stamps)."""
    real = later - earlier
    due = schedule.real(span)
    assert due - EARLY <= real <= due + late_margin(cycles), (
        f'{what}: {real:.3f} s real ({real * schedule.speed:.1f} s on quendrel\'s clock), '
        f'expected {span} s on quendrel\'s clock ({due:.3f} s real)')


def faketime_drop_in(machine, schedule=SCHEDULE):
    """A unit's [Service] section that runs it on the schedule's clock."""
    assert machine.host_path(FAKETIME_LIBRARY).exists(), f'no {FAKETIME_LIBRARY}'
    return ('[Service]\n'
            f'Environment=LD_PRELOAD={FAKETIME_LIBRARY} "FAKETIME={schedule.faketime}"\n')
