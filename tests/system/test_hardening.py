"""The unit's hardening, in effect inside the running unit.

The directives are read from the unit as installed (`systemctl --user cat`,
so drop-ins shipped with it count too). Each one must have a row
in CHECKS, which shows it working: the probe (probe.c) tries what the
directive forbids as an ExecStartPre= of quendrel's own unit, so with exactly
the unit's sandbox, and once more in a plain user unit, where the same
attempt must succeed. A directive without a row fails the test; so does a
value that its row cannot check.

A row also names the namespaces the directive gives the unit and whether it
changes the mount table; quendrel's running process must differ from its
user manager in exactly those.
"""

import os
import re
from dataclasses import dataclass, field

import pytest

from tests.common import procfs
from tests.common.account import TEST_UID

from .harness.probe import installed_directives, probe, syscall_groups

# What the unit runs and how it is supervised: not hardening.
NOT_HARDENING = {'Type', 'ExecStart', 'Restart', 'RestartPreventExitStatus', 'ExecCondition'}

NAMESPACES = ('cgroup', 'ipc', 'mnt', 'net', 'pid', 'time', 'user', 'uts')

# Attempts of the probe that make one system call each, by the call's name.
SYSCALL_ATTEMPTS = {'ptrace_traceme': 'ptrace', 'process_vm_readv': 'process_vm_readv',
                    'setpriority': 'setpriority'}
FAMILY_ATTEMPTS = ('AF_UNIX', 'AF_INET', 'AF_INET6', 'AF_NETLINK')


@dataclass
class Probed:
    """What the probe found in quendrel's unit and in the plain one."""
    hardened: dict
    control: dict
    syscall_groups: dict  # systemd-analyze syscall-filter: group -> members
    directives: list  # [(name, value)] of the whole [Service] section
    release: str  # the machine's, where systemd's ways differ

    def values(self, name):
        """The directive's values in order, from its last empty assignment
        (which resets a list) on."""
        values = []
        for key, value in self.directives:
            if key == name:
                values = [] if value == '' else values + [value]
        return values


def expect(probed, attempt, hardened, control='ok'):
    """Problems, if the attempt did not give those results."""
    problems = []
    got = probed.hardened.get(attempt)
    if got != hardened:
        problems.append(f'{attempt}: {got!r} in the unit, expected {hardened!r}')
    got = probed.control.get(attempt)
    if got != control:
        problems.append(f'{attempt}: {got!r} in a plain unit, expected {control!r}, so the '
                        'attempt shows nothing')
    return problems


def yes(value):
    return value.lower() in ('yes', 'true', 'on', '1')


# Each check gets the directive's values (several lines of one directive add
# up or override, as systemd has it) and returns the problems it found.

def boolean_row(attempts, refused='EPERM', control='ok'):
    def check(values, probed):
        value = values[-1]  # the last one wins
        if not yes(value):
            return [f'no check for the value {value!r}']
        return [problem for attempt in attempts
                for problem in expect(probed, attempt, refused, control)]
    return check


def check_no_new_privileges(values, probed):
    value = values[-1]
    if not yes(value):
        return [f'no check for the value {value!r}']
    problems = expect(probed, 'no_new_privs', '1', '0')
    # A root-owned set-user-ID program runs with the caller's uid, not root's.
    problems += expect(probed, 'setuid_exec_euid', str(TEST_UID), '0')
    return problems


def check_address_families(values, probed):
    if len({value.startswith('~') for value in values}) > 1:
        return ['no check for allow and deny lists mixed']
    listed = set(' '.join(value.lstrip('~') for value in values).split())
    allowed = (lambda family: family not in listed) if values[0].startswith('~') else \
        (lambda family: family in listed)
    problems = []
    for family in FAMILY_ATTEMPTS:
        refused = 'ok' if allowed(family) else 'EAFNOSUPPORT'
        problems += expect(probed, f'socket_{family}', refused)
    return problems


def check_architectures(values, probed):
    if set(' '.join(values).split()) != {'native'}:
        return [f'no check for the values {values!r}']
    # A call through the 32-bit entry point kills the caller.
    return expect(probed, 'i386_syscall', 'signal:SIGSYS')


def expand(names, groups, seen=None):
    """The system calls that a filter's names stand for."""
    seen = set() if seen is None else seen
    calls = set()
    for name in names:
        if name.startswith('@'):
            if name in seen:
                continue
            seen.add(name)
            calls |= expand(groups.get(name, []), groups, seen)
        else:
            calls.add(name)
    return calls


def filtered(probed):
    """{attempt: True when the unit's SystemCallFilter= lines refuse its call}."""
    allow, deny = None, set()
    for value in probed.values('SystemCallFilter'):
        if value.startswith('~'):
            deny |= expand(value[1:].split(), probed.syscall_groups)
        else:
            allow = (allow or set()) | expand(value.split(), probed.syscall_groups)
    return {attempt: (allow is not None and call not in allow) or call in deny
            for attempt, call in SYSCALL_ATTEMPTS.items()}


def check_syscall_filter(values, probed):
    refused = filtered(probed)
    if not any(refused.values()):
        return ['none of the probe\'s system calls '
                f'({", ".join(SYSCALL_ATTEMPTS.values())}) is refused by the filter: add one']
    problems = []
    for attempt, is_refused in refused.items():
        call = SYSCALL_ATTEMPTS[attempt]
        got, control = probed.hardened.get(attempt), probed.control.get(attempt)
        if control != 'ok':
            problems.append(f'{attempt}: {control!r} in a plain unit, so it shows nothing')
        if is_refused and got == 'ok':
            problems.append(f'{attempt}: allowed in the unit, though the filter refuses {call}')
        if not is_refused and got != 'ok':
            problems.append(f'{attempt}: {got!r} in the unit, though the filter allows {call}')
    return problems


def check_error_number(values, probed):
    value = values[-1]
    refused = [attempt for attempt, is_refused in filtered(probed).items() if is_refused]
    if not refused:
        return ['no refused system call to see the error number on']
    # The refused call fails with this error instead of killing the caller.
    return [problem for attempt in refused for problem in expect(probed, attempt, value)]


# What a plain unit of the user manager gets without UMask=: 252's manager
# passes on 0022, 257's 0002 (NOTES.md).
PLAIN_UMASK = {'debian12': 0o022, 'debian13': 0o002}


def check_umask(values, probed):
    mask = int(values[-1], 8)
    plain = PLAIN_UMASK[probed.release]
    problems = expect(probed, 'status_Umask', f'{mask:04o}', f'{plain:04o}')
    problems += expect(probed, 'created_mode', f'{0o666 & ~mask:04o}', f'{0o666 & ~plain:04o}')
    return problems


def check_memory_deny_write_execute(values, probed):
    # 252 has only its system call filter refuse (EPERM, as
    # SystemCallErrorNumber= says); 257 asks the kernel itself (PR_SET_MDWE,
    # Linux 6.3 and later), which refuses with EACCES.
    refused = {'debian12': 'EPERM', 'debian13': 'EACCES'}[probed.release]
    return boolean_row(['mmap_write_exec', 'mprotect_exec_of_writable'], refused)(values, probed)


def check_value(expected, attempts):
    """A row for a directive with one checked value: each attempt gives
    (result in the unit, result in a plain unit)."""
    def check(values, probed):
        value = values[-1]
        if (yes(value) if expected == 'yes' else value == expected) is False:
            return [f'no check for the value {value!r}']
        return [problem for attempt, (hardened, control) in attempts.items()
                for problem in expect(probed, attempt, hardened, control)]
    return check


def check_differs(field_name):
    """A row whose evidence is a field that must differ from the plain unit's."""
    def check(values, probed):
        if not yes(values[-1]):
            return [f'no check for the value {values[-1]!r}']
        got, control = probed.hardened.get(field_name), probed.control.get(field_name)
        if got is None or got == control:
            return [f'{field_name}: {got!r} in the unit, {control!r} in a plain unit']
        return []
    return check


def check_bounding_set(values, probed):
    if values[-1] != '':
        return [f'no check for the value {values[-1]!r}']
    control = probed.control.get('status_CapBnd')
    if control in (None, '0000000000000000'):
        return [f'status_CapBnd: {control!r} in a plain unit, so it shows nothing']
    return expect(probed, 'status_CapBnd', '0000000000000000', control)


def check_namespace_only(values, probed):
    # The evidence is the namespace that test_the_running_daemon_has_the_units_sandbox
    # finds apart from the user manager's.
    return [] if yes(values[-1]) else [f'no check for the value {values[-1]!r}']


@dataclass
class Row:
    check: object
    namespaces: frozenset = field(default_factory=frozenset)
    changes_mounts: bool = False


CHECKS = {
    'NoNewPrivileges': Row(check_no_new_privileges),
    'LockPersonality': Row(boolean_row(['personality_linux32'])),
    'MemoryDenyWriteExecute': Row(check_memory_deny_write_execute),
    # Real-time scheduling needs privileges a user unit lacks; an invalid
    # priority shows who refuses: the kernel says EINVAL, the filter EPERM.
    'RestrictRealtime': Row(boolean_row(['sched_fifo_invalid_priority'], control='EINVAL')),
    'RestrictSUIDSGID': Row(boolean_row(['chmod_setuid', 'chmod_setgid'])),
    'RestrictNamespaces': Row(boolean_row(['unshare_user'])),
    'RestrictAddressFamilies': Row(check_address_families),
    'SystemCallArchitectures': Row(check_architectures),
    'SystemCallFilter': Row(check_syscall_filter),
    'SystemCallErrorNumber': Row(check_error_number),
    'UMask': Row(check_umask),
    # The sandbox of a user manager's unit needs a user namespace of its own.
    'PrivateUsers': Row(check_differs('uid_map'), frozenset({'user'})),
    # The test gives the user a directory outside the home and the
    # temporary directories, and witnesses in /tmp and /usr/lib/modules.
    'ProtectSystem': Row(check_value('strict', {'write_system': ('EROFS', 'ok')}),
                         frozenset({'mnt'}), True),
    'ProtectHome': Row(check_value('read-only', {'write_home': ('EROFS', 'ok')}),
                       frozenset({'mnt'}), True),
    'PrivateTmp': Row(check_value('yes', {'stat_tmp_witness': ('ENOENT', 'ok')}),
                      frozenset({'mnt'}), True),
    'PrivateDevices': Row(check_value('yes', {'stat_dev_console': ('ENOENT', 'ok')}),
                          frozenset({'mnt'}), True),
    'CapabilityBoundingSet': Row(check_bounding_set),
    'ProtectKernelModules': Row(check_value('yes', {'stat_modules_witness': ('EACCES', 'ok')}),
                                frozenset({'mnt'}), True),
    'ProtectControlGroups': Row(check_value('yes', {'mkdir_cgroup': ('EROFS', 'ok')}),
                                frozenset({'mnt'}), True),
    'ProtectHostname': Row(check_namespace_only, frozenset({'uts'})),
    # Implied by every directive above that needs a mount namespace: the
    # evidence is that namespace.
    'PrivateMounts': Row(check_namespace_only, frozenset({'mnt'}), True),
}


@pytest.fixture
def probed(machine, quendrel):
    directives = installed_directives(machine)
    pid, (hardened, control) = probe(machine, quendrel)
    return pid, Probed(hardened, control, syscall_groups(machine), directives, machine.release)


def test_every_shipped_directive_is_in_effect(machine, quendrel, probed):
    _, found = probed
    hardening = list(dict.fromkeys(name for name, _ in found.directives
                                   if name not in NOT_HARDENING))
    assert hardening, 'the installed unit ships no hardening at all'
    problems = []
    for name in hardening:
        values = found.values(name)
        shown = f'{name}={" ".join(values)}'
        row = CHECKS.get(name)
        if row is None:
            problems.append(f'{shown}: no check in test_hardening.CHECKS')
        elif values:
            problems += [f'{shown}: {problem}' for problem in row.check(values, found)]
    assert not problems, '\n'.join(problems) + (
        f'\nprobe in the unit: {found.hardened}\nprobe in a plain unit: {found.control}')


def test_the_running_daemon_has_the_units_sandbox(machine, quendrel, probed):
    pid, found = probed
    host_pid = machine.host_pid(pid)
    manager = machine.host_pid(machine.user_manager_pid())
    status = procfs.status(host_pid)
    assert status['NoNewPrivs'] == found.hardened['status_NoNewPrivs'] == '1'
    assert status['Seccomp'] == '2'
    assert status['Seccomp_filters'] == found.hardened['status_Seccomp_filters']
    assert status['Umask'] == found.hardened['status_Umask']

    rows = [CHECKS[name] for name, _ in found.directives if name in CHECKS]
    expected = set().union(*(row.namespaces for row in rows))
    differing = {kind for kind in NAMESPACES
                 if os.readlink(f'/proc/{host_pid}/ns/{kind}')
                 != os.readlink(f'/proc/{manager}/ns/{kind}')}
    assert differing == expected, 'namespaces apart from the user manager\'s'

    def mounts(of):
        with open(f'/proc/{of}/mountinfo', encoding='utf-8') as table:
            # In another mount namespace the same mounts get other IDs.
            return [re.sub(r'^\d+ \d+ ', '', line) for line in table]
    if not any(row.changes_mounts for row in rows):
        assert mounts(host_pid) == mounts(manager), 'the mount table differs from the manager\'s'
