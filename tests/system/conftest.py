"""Fixtures of the system test.

The modules beside this one:

    preflight  whether this machine can boot a container at all, the tools
               the test needs, its private mount namespace and /run
    artefacts  what the machines need, got or built once: quendrel's packages
               or Release tree, the hardening probe, dbus-broker's package,
               the Debian 13 root; Installation puts quendrel into a machine
    cgroups    the containers' cgroups, and what a dead run left behind
    commands   run(): a command of this machine, failing loudly
    machine    Machine: one booted container, and commands run inside it
    display_manager
               DesktopMachine: a booted desktop root with LightDM
    observe    what the tests watch in it: quendrel's unit, its journal
               entries, the bus traffic
    launch     what tests/system/run runs: prepares the artefacts once, then
               one pytest per machine

The fixtures:

    machine   a booted Machine: this machine's release from its own root
              and, on Debian 12, Debian 13 from scripts/debian-root (a
              Debian 13 machine boots its own root only), each once with
              dbus-daemon and once with dbus-broker as the system bus; every
              test runs against each.
    desktop_machine
              a booted DesktopMachine (display_manager.py): the desktop root
              of each of those releases, once with Xfce and once with
              GNOME Flashback, for LightDM to log the test user into; only
              the tests of test_display_manager.py run on these.
    package_machine
              a booted Machine of each release with dbus-daemon and without
              quendrel, its package and a second build of it at a higher
              version left in it; only the tests of test_package_life.py run
              on these.
    quendrel  QuendrelUnit: the user unit as installed, stopped, with the key
              file in place; whatever the test stopped, held or added is put
              back afterwards.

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
                               the desktop roots to boot (default: those
                               scripts/debian-root keeps)
    QUENDREL_UPGRADE_DEB, QUENDREL_UPGRADE_DEB13
                               the package machines' upgrade, a .deb of a
                               higher version (default: built from this tree
                               by scripts/build-deb --changelog-version, or
                               scripts/build-deb-debian13)
    QUENDREL_DBUS_BROKER_DEB   dbus-broker's .deb for Debian 12 (default:
                               downloaded with apt-get install --download-only)
    QUENDREL_SYSTEM_PROBE      the hardening probe, built (default: built here)
    QUENDREL_SYSTEM_MACHINES   which machines to boot, comma-separated names
                               of machine.MACHINES, DESKTOP_MACHINES and
                               PACKAGE_MACHINES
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

from . import artefacts, cgroups, preflight
from .display_manager import DesktopMachine
from .machine import HOST_RELEASE, Machine, kind, selected_machines
from .observe import DEFAULT_KEY, QuendrelUnit

SKIPPED = 77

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


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items):
    # After pytest has grouped the tests by machine: within each group, the
    # disturbing ones go last.
    def bus(item):
        callspec = getattr(item, 'callspec', None)
        return callspec.params.get('machine') if callspec else None
    order = {name: number for number, name in enumerate(dict.fromkeys(bus(i) for i in items))}
    items.sort(key=lambda item: (order[bus(item)],
                                 item.get_closest_marker('disturbs_peers') is not None))


def pytest_unconfigure(config):
    _close_all()


_installations = {}


def installation(release, scratch, as_package=False):
    """How quendrel gets into a machine of the release, prepared once: its
    package, or for this machine's release a build tree where
    QUENDREL_SYSTEM_BUILD_DIR asks for one and as_package does not forbid it."""
    build_dir = os.environ.get('QUENDREL_SYSTEM_BUILD_DIR')
    if release == HOST_RELEASE and build_dir and not as_package \
            and not os.environ.get('QUENDREL_DEB'):
        if 'build tree' not in _installations:
            if not os.environ.get('QUENDREL_SYSTEM_PREPARED'):
                artefacts.build_release_tree(build_dir)
            _installations['build tree'] = artefacts.Installation(build_dir=Path(build_dir))
        return _installations['build tree']
    if release not in _installations:
        _installations[release] = artefacts.Installation(
            package=artefacts.package_for(release, scratch))
    return _installations[release]


@pytest.fixture(scope='session')
def probe_binary(tmp_path_factory):
    given = os.environ.get('QUENDREL_SYSTEM_PROBE')
    if given:
        return Path(given)
    return artefacts.build_probe(tmp_path_factory.mktemp('probe'))


# The files whose tests run on the desktop and the package machines, and
# only there; every other file's run on the system machines.
MACHINE_KIND_OF_FILE = {'test_display_manager.py': 'desktop', 'test_package_life.py': 'package'}


def pytest_ignore_collect(collection_path, config):
    """Files with no machine of their kind in this run are not collected
    (rather than reported as skipped for an empty parameter set)."""
    if not collection_path.name.startswith('test_') or collection_path.suffix != '.py':
        return None
    wanted = MACHINE_KIND_OF_FILE.get(collection_path.name, 'system')
    if any(kind(name) == wanted for name in selected_machines()):
        return None
    return True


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


@pytest.fixture(scope='session',
                params=[name for name in selected_machines() if kind(name) == 'system'])
def machine(request, tmp_path_factory, probe_binary):
    release, bus = request.param.split('-', 1)
    scratch = tmp_path_factory.getbasetemp()
    if release != HOST_RELEASE:
        # Debian 13's root has dbus-broker already.
        lower, broker = artefacts.debian13_root(), None
    else:
        lower = '/'
        broker = artefacts.download_dbus_broker() if bus == 'dbus-broker' else None
    yield from _boot(Machine(release, bus, installation(release, scratch), probe_binary, lower,
                             broker))


@pytest.fixture(scope='session',
                params=[name for name in selected_machines() if kind(name) == 'desktop'])
def desktop_machine(request, tmp_path_factory):
    release, _, desktop = request.param.split('-', 2)
    scratch = tmp_path_factory.getbasetemp()
    # Installed as users install it, whatever the other machines get.
    yield from _boot(DesktopMachine(release, desktop,
                                    installation(release, scratch, as_package=True),
                                    artefacts.desktop_root(release)))


@pytest.fixture(scope='session',
                params=[name for name in selected_machines() if kind(name) == 'package'])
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
    machine.restore()
    unit.write_key(DEFAULT_KEY)
    yield unit
    try:
        unit.reset()
    finally:
        machine.restore()


pytest_runtest_makereport = failure_report.pytest_runtest_makereport
