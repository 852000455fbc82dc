"""The package's life on a machine of each release, as an administrator and
its users live it: installed, enabled for nobody; a desktop's autostart
entry that starts it only once the user has enabled it; restarts that meet
its start; an upgrade that restarts what runs and starts nothing else;
removal, after which nothing runs and nothing asks to lock; purge, after
which nothing of it is left in /etc or in debhelper's state.

One scenario, each step checked from the processes, the user managers, the
journal and the bus."""

import time

from tests.common.account import TEST_UID, TEST_USER

from .harness.layout import FALLBACK_UNIT, OBSERVE_DIR, QUENDREL_BINARY, UNIT
from .harness.monitor import assert_locks
from .harness.timing import SCHEDULE, wait_until
from .harness.unit import DEFAULT_KEY, QuendrelUnit, autostart_command

PACKAGE = f'{OBSERVE_DIR}/quendrel.deb'
UPGRADE = f'{OBSERVE_DIR}/quendrel-upgrade.deb'
# A user who has enabled quendrel too, but whose manager runs without a
# graphical session (a console login, say), so that nothing started it.
CONSOLE_USER = 'qconsole'
# debhelper's record of the links that enabling a user unit makes.
DEBHELPER_STATE = '/var/lib/systemd/deb-systemd-user-helper-enabled'
# Past a whole lock period of quendrel's sped-up clock: a quendrel still
# running would have asked to lock again by then.
QUIET = SCHEDULE.period + 1.0


def dpkg(machine, *args):
    machine.root_run(['dpkg', *args], env=['DEBIAN_FRONTEND=noninteractive'])


def installed_version(machine):
    shown = machine.root_run(['dpkg-query', '-W', '-f=${db:Status-Status} ${Version}', 'quendrel'],
                             check=False).stdout.decode().split()
    return shown[1] if shown[:1] == ['installed'] else None


def version_of(machine, deb):
    return machine.root_run(['dpkg-deb', '-f', deb, 'Version']).stdout.decode().strip()


def quendrels(machine):
    """[(pid, uid)] of every quendrel process, its binary replaced or not."""
    return machine.processes_running() + machine.processes_running(f'{QUENDREL_BINARY} (deleted)')


def entry(machine):
    """The autostart entry, run as a desktop without graphical-session.target
    runs it at the test user's login; it must succeed either way."""
    result = machine.user_run(autostart_command(machine), check=False)
    assert result.returncode == 0, result


def fallback_records(machine):
    """What the journal holds of the fallback: its manager's messages about
    it and its processes' output."""
    return (machine.journal(f'USER_UNIT={FALLBACK_UNIT}')
            + machine.journal(f'_SYSTEMD_USER_UNIT={FALLBACK_UNIT}'))


def assert_runs_alone(machine, quendrel, when):
    """quendrel.service runs the one quendrel there is, and the fallback
    does not run."""
    pid = quendrel.wait_active()
    assert quendrels(machine) == [(pid, TEST_UID)], when
    fallback = quendrel.show('ActiveState', 'MainPID', unit=FALLBACK_UNIT)
    assert fallback == {'ActiveState': 'inactive', 'MainPID': '0'}, f'{when}: {fallback}'
    return pid


def leftovers(machine):
    """What of the package is still in /etc and in debhelper's state: its
    files, links to its units and records of them (the system test's own
    quendrel-system-test.target is not the package's)."""
    found = []
    for top in ('/etc', DEBHELPER_STATE):
        base = machine.host_path(top)
        for pattern in ('quendrel.*', 'quendrel-fallback.*'):
            found += [f'/{path.relative_to(machine.root)}' for path in base.rglob(pattern)]
    return sorted(found)


def test_install_enable_restart_upgrade_remove_purge(request, package_machine):
    machine = package_machine
    quendrel = QuendrelUnit(machine)
    request.node.quendrel_description = (
        'what the real peers recorded', lambda: quendrel.describe() + '\n' + machine.describe())
    session = machine.logins.active_session()
    machine.root_run(['useradd', '--create-home', '--user-group', '--shell', '/bin/sh',
                      CONSOLE_USER])
    machine.systemctl('start', f'user@{machine.uid(CONSOLE_USER)}.service')

    # Installed, it is enabled for nobody, and the entry starts nothing.
    first_version, later_version = version_of(machine, PACKAGE), version_of(machine, UPGRADE)
    machine.root_run(['dpkg', '--compare-versions', later_version, 'gt', first_version])
    dpkg(machine, '-i', PACKAGE)
    assert installed_version(machine) == first_version
    assert [path for path in leftovers(machine) if '.wants/' in path] == []
    quendrel.write_key(DEFAULT_KEY)
    entry(machine)
    assert quendrels(machine) == []
    assert quendrel.show('ActiveState', 'InvocationID') == {'ActiveState': 'inactive',
                                                            'InvocationID': ''}

    # Enabled by the user, the entry starts it, and it locks the session.
    machine.user_systemctl('enable', UNIT)
    machine.manager_systemctl(CONSOLE_USER, 'enable', UNIT)
    quendrel.faketime()
    monitor = quendrel.monitor()
    entry(machine)
    pid = assert_runs_alone(machine, quendrel, 'started by the entry')
    assert_locks(machine, monitor, quendrel.bus_name(pid), session)

    # A restart that meets the start in its start-up condition, and a restart
    # while it runs, leave it running and never start the fallback.
    machine.user_systemctl('restart', '--no-block', UNIT)
    machine.user_systemctl('restart', UNIT)
    pid = assert_runs_alone(machine, quendrel, 'restarted twice at once')
    machine.user_systemctl('restart', UNIT)
    restarted = assert_runs_alone(machine, quendrel, 'restarted while running')
    assert restarted != pid
    assert fallback_records(machine) == []

    # Crashed, it is started again; the fallback does not take its place.
    restarts = int(quendrel.show('NRestarts')['NRestarts'])
    machine.user_systemctl('kill', '--signal=SIGSEGV', UNIT)
    wait_until(lambda: int(quendrel.show('NRestarts')['NRestarts']) > restarts,
               what=f'{UNIT} to be restarted after its crash')
    pid = assert_runs_alone(machine, quendrel, 'after a crash')
    # Five starts in ten seconds is systemd's start limit; the scenario's
    # come faster than any user's would, and must not count against the
    # upgrade's restart.
    machine.user_systemctl('reset-failed', UNIT)

    # Upgraded, the running quendrel runs the new binary and units; the
    # console user's, enabled but not running, is not started.
    dpkg(machine, '-i', UPGRADE)
    assert installed_version(machine) == later_version
    upgraded = assert_runs_alone(machine, quendrel, 'after the upgrade')
    assert upgraded != pid
    assert quendrel.show('NeedDaemonReload')['NeedDaemonReload'] == 'no'
    console = machine.manager_systemctl(CONSOLE_USER, 'show', '-p', 'ActiveState', '-p',
                                        'NeedDaemonReload', UNIT).stdout.decode().split()
    assert console == ['ActiveState=inactive', 'NeedDaemonReload=no'], console
    assert_locks(machine, monitor, quendrel.bus_name(upgraded), session)

    # Removed, nothing runs, the entry starts nothing, and no request goes
    # out: one whole period of quendrel's clock is watched.
    machine.systemctl('--global', 'enable', UNIT)
    dpkg(machine, '-r', 'quendrel')
    removed = time.time()
    assert quendrels(machine) == []
    entry(machine)
    time.sleep(QUIET)
    assert quendrels(machine) == []
    late = [call for call in monitor.calls('LockSession') if call['time'] >= removed]
    assert late == [], f'lock requests after the removal: {late}'
    assert quendrel.show('ActiveState', unit=UNIT)['ActiveState'] == 'inactive'

    # Purged, nothing of it is left in /etc or in debhelper's state.
    dpkg(machine, '--purge', 'quendrel')
    assert installed_version(machine) is None
    assert leftovers(machine) == []
    print(f'\n{machine.release}: {first_version} installed, upgraded to {later_version}, '
          f'removed and purged; {TEST_USER} locked by pids {pid} and {upgraded}')
