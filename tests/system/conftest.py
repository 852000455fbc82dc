"""Fixtures of the system test.

The scenarios are the test_*.py files beside this one, a family of them to a
file; what they run on and watch with is the harness (harness/), a module to
a concern:

  Preparing
    machines   the machines a run can boot, by name, their kinds, and those
               that QUENDREL_SYSTEM_MACHINES chooses
    preflight  whether this machine can boot a container at all, the tools
               the test needs, its private mount namespace and /run
    artefacts  what the machines need, got or built once: quendrel's packages
               or Release tree, the hardening probe, dbus-broker's package,
               the Debian 13 root and the desktop roots (LightDM's, SDDM's);
               Installation puts quendrel into a machine, installation() the
               one of a release
    cgroups    the containers' cgroups, and what a dead run left behind
    commands   run(): a command of this machine, failing loudly
  A booted machine
    layout     what is where inside one: quendrel's binary and units, the
               observers' directory, the hardening probe, the bus's socket
    container  Machine: one booted container, commands run inside it as root
               or as the test user, the user managers, its teardown
    logins     Logins (machine.logins): PAM sessions on seat0, the test
               user's and a greeter's, and what logind says of them
    peers      Peers (machine.peers): logind held with SIGSTOP, stopped or
               masked, journald stopped; restore() puts them back
    processes  what /proc shows: a process's descendants, a process group,
               a process held stopped for a while
    display_manager
               DesktopMachine: a booted desktop root with a display manager,
               its logins, and what the test reads there (the job that
               started quendrel, the autostart units, LockedHint, who is
               behind a bus name, a screen locker's own state)
    lightdm    LightDMMachine: LightDM logging the test user into Xfce or
               GNOME Flashback
    sddm       SDDMMachine: SDDM, the password typed at its greeter, into
               KDE Plasma's X11 session
  Watching it
    unit       QuendrelUnit: quendrel's unit with the test's drop-ins, its
               state, status line and journal entries; the key file; the
               autostart entry as a desktop runs it
    journal    Entry: one journal entry as journalctl -o json gives it
    monitor    Monitor: the system bus's traffic through busctl monitor, the
               lock requests and replies in it; assert_locks
    timing     the bound of every wait, quendrel's sped-up clock (SCHEDULE),
               and the margins of its lock spans and status-line times
    flooder    Flooder: another local user's descriptor flood of quendrel's
               bus name
    bus_stats  what the bus itself shows: the bytes unread in a socket,
               dbus-daemon's accounting, the bus's own log and error replies
    probe      the hardening probe (probe.c) run in quendrel's unit and in a
               plain one; the unit's directives as installed
  Running
    launch     what tests/system/run runs: prepares the artefacts once, then
               one pytest per machine
    autopkgtest
               what scripts/autopkgtest runs: the package's own autopkgtest
               in a booted testbed

The scenarios, and the machines they run on (by the fixture they ask for):

  on the system machines (machine, quendrel)
    test_locks          the lock requests on quendrel's schedule, and a slow,
                        stopped or masked logind
    test_bus_faults     another user's descriptor flood, a reply held past
                        the bound
    test_readiness      the unit activating until the report is out
    test_report         the report byte for byte; the status line after each
                        request, with its time in quendrel's zone
    test_journal        the entries journald stored
    test_failures       no key file, no active session, no journald
    test_hardening      every shipped hardening directive in effect
    test_fallback       the fallback unit where user namespaces are refused
    test_desktop_login  a modelled desktop login: greeter, target, autostart
  on the desktop machines (desktop_machine)
    test_display_manager
                        a real display manager logging the test user into
                        a real desktop, twice: the greeter first, quendrel
                        started once per login by the desktop's path, the
                        user's own session locked and seen locked
  on the package machines (package_machine)
    test_package_life   install, enable, restart, upgrade, remove, purge

Beside them: probe.c, the hardening probe's source, and NOTES.md, what the
real peers showed.

The fixtures:

    machine   a booted Machine: this machine's release from its own root
              and, on Debian 12, Debian 13 from scripts/debian-root (a
              Debian 13 machine boots its own root only), each once with
              dbus-daemon and once with dbus-broker as the system bus.
    desktop_machine
              a booted DesktopMachine (harness/display_manager.py) of each of
              those releases: its desktop root with LightDM, once for Xfce
              and once for GNOME Flashback (harness/lightdm.py), and its
              Plasma root with SDDM, for KDE Plasma (harness/sddm.py).
    package_machine
              a booted Machine of each release with dbus-daemon and without
              quendrel, its package and a second build of it at a higher
              version left in it.
    quendrel  QuendrelUnit: the user unit as installed on a machine, stopped,
              with the key file in place; whatever the test stopped, held or
              added is put back afterwards.

A test runs on every machine of the kind whose fixture it asks for, itself or
through other fixtures (FIXTURE_OF_KIND), and on no other: asking for two
kinds, or for none, is an error. Where this run boots no machine of a test's
kind, the test is deselected.

Run as root through tests/system/run, which prepares what the machines need
once and runs one pytest per machine, each in a private mount namespace.
Settings, all optional:

    QUENDREL_DEB               a built quendrel .deb to dpkg -i inside the
                               machines of this machine's release (default:
                               the package that scripts/build-deb builds from
                               this tree)
    QUENDREL_SYSTEM_BUILD_DIR  a Release tree to build and `cmake --install`
                               into the Debian 12 machines instead of the
                               package (QUENDREL_SYSTEM_PREPARED: already
                               built); the desktop machines still install
                               the package
    QUENDREL_DEB13             the .deb for the Debian 13 machines of a
                               Debian 12 machine (default: the package that
                               scripts/build-deb-debian13 builds in a Debian
                               13 build root)
    QUENDREL_DEBIAN13_ROOT     the Debian 13 root to boot (default: the one
                               scripts/debian-root keeps)
    QUENDREL_DEBIAN12_DESKTOP_ROOT, QUENDREL_DEBIAN13_DESKTOP_ROOT
                               the desktop roots (LightDM, Xfce, GNOME
                               Flashback) to boot (default: those that
                               scripts/debian-root desktop keeps)
    QUENDREL_DEBIAN12_PLASMA_ROOT, QUENDREL_DEBIAN13_PLASMA_ROOT
                               the Plasma roots (SDDM, KDE Plasma) to boot
                               (default: those that scripts/debian-root
                               plasma keeps)
    QUENDREL_UPGRADE_DEB, QUENDREL_UPGRADE_DEB13
                               the package machines' upgrade, a .deb of a
                               higher version (default: built from this tree
                               by scripts/build-deb --changelog-version, or
                               scripts/build-deb-debian13)
    QUENDREL_DBUS_BROKER_DEB   dbus-broker's .deb for Debian 12 (default:
                               downloaded with apt-get install --download-only)
    QUENDREL_SYSTEM_PROBE      the hardening probe, built (default: built here)
    QUENDREL_SYSTEM_MACHINES   which machines to boot, comma-separated names
                               of harness.machines' MACHINES,
                               DESKTOP_MACHINES and PACKAGE_MACHINES
                               (default: all)

On a machine that cannot boot a container at all, the run stops at once,
says why, and exits with status 77 (CTest's SKIP_RETURN_CODE).
"""

import atexit
import os
import signal
import sys
from pathlib import Path

import pytest

from tests.common import failure_report

from .harness import artefacts, cgroups, preflight
from .harness.container import Machine
from .harness.lightdm import LightDMMachine
from .harness.machines import HOST_RELEASE, desktop_of, desktop_root_of, kind, selected_machines
from .harness.sddm import SDDMMachine
from .harness.unit import DEFAULT_KEY, QuendrelUnit

SKIPPED = 77

# The fixture that boots the machines of each kind (machines.kind).
FIXTURE_OF_KIND = {'system': 'machine', 'desktop': 'desktop_machine',
                   'package': 'package_machine'}
# The machine of each display manager (machines.DESKTOPS).
DESKTOP_MACHINE_OF = {'lightdm': LightDMMachine, 'sddm': SDDMMachine}

_booted = []


def _close_all():
    while _booted:
        _booted.pop().close()


def _terminate(signum, _frame):
    # Turned into an exception so that the fixtures' teardown runs.
    raise KeyboardInterrupt(f'signal {signum}')


def pytest_sessionstart(session):
    if not preflight.in_private_mount_namespace():
        raise pytest.UsageError('run the system test through tests/system/run (as root): it '
                                'needs a private mount namespace')
    missing = preflight.missing_tools()
    if missing:
        raise pytest.UsageError(f'missing {", ".join(missing)}: install the packages that '
                                'scripts/packages.sh lists as system_test_packages')
    reason = preflight.why_no_container()
    if reason:
        message = (f'SKIPPED: the system test cannot run here: this machine cannot boot a '
                   f'container ({reason}).')
        print(f'\n{message}', file=sys.stderr, flush=True)
        pytest.exit(message, returncode=SKIPPED)
    preflight.private_run()
    signal.signal(signal.SIGTERM, _terminate)
    signal.signal(signal.SIGHUP, _terminate)
    atexit.register(_close_all)
    cgroups.remove_stale_leftovers()


def pytest_configure(config):
    config.addinivalue_line(
        'markers', 'disturbs_peers: leaves the machine changed in ways that restore() cannot '
        'undo; runs after the other tests on the same machine')


def machine_kind(item):
    """The kind of machine that the test runs on: that of the one machine
    fixture it asks for, itself or through other fixtures."""
    kinds = [name for name, fixture in FIXTURE_OF_KIND.items() if fixture in item.fixturenames]
    if len(kinds) != 1:
        raise pytest.UsageError(
            f'{item.nodeid} asks for {len(kinds)} of the fixtures '
            f'{", ".join(FIXTURE_OF_KIND.values())}: a system test runs on one kind of machine')
    return kinds[0]


def booted_for(item):
    """The name of the machine that the test runs on."""
    return item.callspec.params[FIXTURE_OF_KIND[machine_kind(item)]]


def left_unparametrized(item):
    """Whether pytest gave the test an empty parameter set to skip with."""
    mark = item.get_closest_marker('skip')
    return mark is not None and str(mark.kwargs.get('reason', '')).startswith(
        'got empty parameter set')


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """The tests of a kind of machine that this run does not boot are
    deselected; every other one runs on each machine of its kind. After
    pytest has grouped the tests by machine: within each group, the
    disturbing ones go last."""
    booted = {kind(name) for name in selected_machines()}
    unbooted = [item for item in items if machine_kind(item) not in booted]
    if unbooted:
        config.hook.pytest_deselected(items=unbooted)
        items[:] = [item for item in items if machine_kind(item) in booted]
    # A test whose machine is not booted would only be reported as skipped.
    unparametrized = [item.nodeid for item in items if left_unparametrized(item)]
    if unparametrized:
        raise pytest.UsageError(f'no machine to run on for {unparametrized}')
    order = {name: number for number, name in enumerate(dict.fromkeys(map(booted_for, items)))}
    items.sort(key=lambda item: (order[booted_for(item)],
                                 item.get_closest_marker('disturbs_peers') is not None))


def pytest_unconfigure(config):
    _close_all()


@pytest.fixture(scope='session')
def probe_binary(tmp_path_factory):
    given = os.environ.get('QUENDREL_SYSTEM_PROBE')
    if given:
        return Path(given)
    return artefacts.build_probe(tmp_path_factory.mktemp('probe'))


def _boot(booted):
    _booted.append(booted)
    try:
        booted.boot()
    except BaseException:
        print(booted.describe(), file=sys.stderr)
        booted.close()
        raise
    yield booted
    problems = booted.close()
    _booted.remove(booted)
    assert not problems, f'tearing down {booted.name}: {problems}'


def machines_of_kind(name):
    return [machine for machine in selected_machines() if kind(machine) == name]


@pytest.fixture(scope='session', params=machines_of_kind('system'))
def machine(request, tmp_path_factory, probe_binary):
    release, bus = request.param.split('-', 1)
    scratch = tmp_path_factory.getbasetemp()
    if release != HOST_RELEASE:
        # Debian 13's root has dbus-broker already.
        lower, broker = artefacts.debian13_root(), None
    else:
        lower = '/'
        broker = artefacts.download_dbus_broker() if bus == 'dbus-broker' else None
    yield from _boot(Machine(release, bus, artefacts.installation(release, scratch),
                             probe_binary, lower, broker))


@pytest.fixture(scope='session', params=machines_of_kind('desktop'))
def desktop_machine(request, tmp_path_factory):
    release, manager, desktop = desktop_of(request.param)
    scratch = tmp_path_factory.getbasetemp()
    # Installed as users install it, whatever the other machines get.
    yield from _boot(DESKTOP_MACHINE_OF[manager](
        release, desktop, artefacts.installation(release, scratch, as_package=True),
        artefacts.desktop_root(*desktop_root_of(request.param))))


@pytest.fixture(scope='session', params=machines_of_kind('package'))
def package_machine(request, tmp_path_factory):
    release = request.param.split('-', 1)[0]
    scratch = tmp_path_factory.getbasetemp()
    packages = artefacts.CopiedPackages({
        'quendrel.deb': artefacts.package_for(release, scratch),
        'quendrel-upgrade.deb': artefacts.upgrade_package_for(release, scratch)})
    lower = '/' if release == HOST_RELEASE else artefacts.debian13_root()
    yield from _boot(Machine(release, 'dbus-daemon', packages, None, lower, kind='package'))


@pytest.fixture
def quendrel(request, machine):
    unit = QuendrelUnit(machine)
    request.node.quendrel_description = (
        'what the real peers recorded', lambda: unit.describe() + '\n' + machine.describe())
    unit.reset()
    machine.peers.restore()
    unit.write_key(DEFAULT_KEY)
    yield unit
    try:
        unit.reset()
    finally:
        machine.peers.restore()


pytest_runtest_makereport = failure_report.pytest_runtest_makereport
