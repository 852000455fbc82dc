"""quendrel's user unit in a booted Machine, as the tests start, stop and
watch it: QuendrelUnit, with the drop-ins a test adds for observing it
(stdout to a file, libfaketime, the hardening probe), its status line and
its journal entries; the key file it starts with; the autostart entry as a
desktop runs it."""

import configparser
import json
import shlex
import sysconfig

from tests.common.account import HOME
from tests.common.expected import GETTING_SESSION, SETUP_DONE

from .journal import Entry
from .layout import FALLBACK_UNIT, UNIT
from .monitor import LOGIND, Monitor, about_login1
from .timing import SCHEDULE, wait_until

# The key file that each test starts with.
DEFAULT_KEY = b'0xSYSTEM-TEST-KEY'

# Debian's libfaketime, as the overlay has it from this machine.
FAKETIME_LIBRARY = f'/usr/lib/{sysconfig.get_config_var("MULTIARCH")}/faketime/libfaketime.so.1'
DROP_IN_DIR = f'{HOME}/.config/systemd/user/{UNIT}.d'

# What desktops without graphical-session.target run at every login.
AUTOSTART_ENTRY = '/etc/xdg/autostart/quendrel.desktop'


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


def faketime_drop_in(machine, schedule=SCHEDULE):
    """A unit's [Service] section that runs it on the schedule's clock."""
    assert machine.host_path(FAKETIME_LIBRARY).exists(), f'no {FAKETIME_LIBRARY}'
    return ('[Service]\n'
            f'Environment=LD_PRELOAD={FAKETIME_LIBRARY} "FAKETIME={schedule.faketime}"\n')


def expect_status(line, pattern, what):
    """The match of pattern (a status line's, tests.common.expected) for the
    whole of line."""
    found = pattern.fullmatch(line)
    assert found, f'{what}: status line {line!r}, expected {pattern.pattern!r}'
    return found
