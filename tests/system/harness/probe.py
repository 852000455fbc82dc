"""The hardening probe (probe.c) at work in a machine: run as an
ExecStartPre= of quendrel's unit, so with exactly the unit's sandbox, and in
a plain user unit, each run's findings read back; and what the probe's
findings are held against: the unit's [Service] directives as installed,
and the system call groups of the machine's systemd."""

import json

from tests.common.account import HOME, TEST_UID

from .layout import PROBE, UNIT

PROBE_DIR = f'{HOME}/probe'
# What the probe looks for (probe.c): a directory of the user's outside the
# home, and a file of this name in /tmp and in /usr/lib/modules.
WITNESS_DIR = '/var/lib/quendrel-system-probe'
WITNESS = 'quendrel-system-probe-witness'


def service_section(text):
    """[(name, value)] of the [Service] section, in order."""
    directives = []
    section = None
    pending = ''
    for line in text.splitlines():
        line = pending + line.strip()
        pending = ''
        if line.endswith('\\'):
            pending = line[:-1] + ' '
            continue
        if not line or line[0] in '#;':
            continue
        if line.startswith('['):
            section = line
            continue
        if section == '[Service]' and '=' in line:
            name, value = line.split('=', 1)
            directives.append((name.strip(), value.strip()))
    return directives


def installed_directives(machine):
    """The unit as installed, with any drop-ins it was installed with (read
    before the test adds its own)."""
    text = machine.user_systemctl('cat', UNIT).stdout.decode()
    return service_section(text)


def syscall_groups(machine):
    """{group: its members} as systemd-analyze syscall-filter lists them."""
    groups, current = {}, None
    out = machine.root_run(['systemd-analyze', 'syscall-filter']).stdout.decode()
    for line in out.splitlines():
        if line.startswith('@'):
            current = groups.setdefault(line.strip(), [])
        elif line.startswith('    ') and current is not None and not line.strip().startswith('#'):
            current.append(line.strip())
        elif not line.strip():
            current = None
    return groups


def probe(machine, quendrel):
    """Start quendrel's unit with the probe before it, then run the probe in
    a plain unit; return quendrel's pid and [the unit's findings, the plain
    unit's]."""
    machine.root_run(['install', '-d', '-o', str(TEST_UID), '-g', str(TEST_UID), PROBE_DIR,
                      WITNESS_DIR])
    machine.root_run(['sh', '-c', f'touch /tmp/{WITNESS}; mkdir -p /usr/lib/modules; '
                      f'touch /usr/lib/modules/{WITNESS}'])
    # The probe writes what it found into its directory, which the unit's
    # sandbox would otherwise keep read-only like the rest of the home.
    quendrel.drop_in('probe',
                     f'[Service]\nExecStartPre={PROBE} {PROBE_DIR}/unit.json {PROBE_DIR}\n'
                     f'ReadWritePaths={PROBE_DIR}\n')
    quendrel.start()
    pid = quendrel.wait_active()
    machine.user_run(['systemd-run', '--user', '--wait', '--quiet', '--collect',
                      PROBE, f'{PROBE_DIR}/control.json', PROBE_DIR])
    results = [json.loads(machine.host_path(f'{PROBE_DIR}/{name}.json').read_text())
               for name in ('unit', 'control')]
    return pid, results
