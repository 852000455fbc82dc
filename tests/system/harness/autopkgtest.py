"""Runs the package's autopkgtest (debian/tests) with Debian's own autopkgtest
in a booted machine of a release, as scripts/autopkgtest [--vts] RELEASE asks.

The machine is one of the system test's (Debian 12: this machine's root,
Debian 13: the root of scripts/debian-root, with dbus-daemon), booted as a
testbed: nothing of quendrel's installed, no test user, no session. The
package built for the release, the packages of the tests' Depends that the
root lacks (downloaded for the release, as autopkgtest would get them from
the archive; the testbed has no network) and what autopkgtest reads of
debian/ are put into it, and autopkgtest runs inside with the null
virtualisation server (the booted container is the testbed, isolated as a
machine), installs the package, and runs the tests. Its output is shown as
it comes, then its summary; the exit status is autopkgtest's own (0: all
passed).

With --vts the testbed's seat0 has VTs, as a VM's has (VtTestbed).
"""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from tests.system.harness import artefacts, cgroups, preflight
from tests.system.harness.commands import run
from tests.system.harness.container import Machine
from tests.system.harness.layout import OBSERVE_DIR
from tests.system.harness.machines import HOST_RELEASE, RELEASES

SOURCE = artefacts.SOURCE_DIR

# What autopkgtest reads of debian/: the packages (control), the version
# (changelog), the source format and the tests. Nothing else, so that what a
# build in the tree leaves there (.debhelper, the packages' staging
# directories, files, substvars) stays out.
DEBIAN_FOR_TESTBED = ('control', 'changelog', 'source', 'tests')

# Packages of the tests' Depends that the machines' roots lack: kbd (chvt,
# fgconsole), for a seat with VTs.
TEST_DEPENDS = ('kbd',)

# Where those packages are kept between runs, each release's with the apt
# lists it was found in.
DEPENDS_CACHE = Path('/var/tmp/quendrel-autopkgtest')

# logind gives seat0 VTs when /dev/tty0 exists and it can read which VT is
# in front from here.
ACTIVE_VT = Path('/sys/class/tty/tty0/active')


class LeftForAutopkgtest(artefacts.Installation):
    """The package put into the machine, for autopkgtest to install."""

    def after_boot(self, machine):
        pass


class Testbed(Machine):
    """A booted machine with nothing of the tests in it but the package and
    the tests' sources, for autopkgtest to set up as it would anywhere."""

    kind = 'autopkgtest'

    def __init__(self, release, package, lower, depends=()):
        super().__init__(release, 'dbus-daemon', LeftForAutopkgtest(package=package), None,
                         lower, kind=self.kind)
        self.depends = tuple(Path(deb) for deb in depends)

    def _configure(self):
        super()._configure()
        debian = self.host_path(f'{OBSERVE_DIR}/source/debian')
        debian.mkdir(parents=True)
        for name in DEBIAN_FOR_TESTBED:
            given = SOURCE / 'debian' / name
            if given.is_dir():
                shutil.copytree(given, debian / name, symlinks=True)
            elif given.exists():
                shutil.copy2(given, debian / name)
        if self.depends:
            self.host_path(f'{OBSERVE_DIR}/depends').mkdir()
        for deb in self.depends:
            shutil.copyfile(deb, self.host_path(f'{OBSERVE_DIR}/depends/{deb.name}'))

    def depends_in_testbed(self):
        return [f'{OBSERVE_DIR}/depends/{deb.name}' for deb in self.depends]

    def _add_user(self):
        pass  # the tests make their own

    def _log_in(self):
        pass

    def check(self):
        """What the testbed must be before autopkgtest runs in it."""


class VtTestbed(Testbed):
    """A testbed whose seat0 has VTs, as a VM's has: logind reports
    CanTTY=yes and wants a VT for every seat0 session.

    logind gives seat0 VTs when /dev/tty0 exists, and reads which VT is in
    front from /sys/class/tty/tty0/active, which the container sees as this
    machine's kernel has it. Its /dev/tty0 is /dev/null, never this
    machine's: through that one, logind (asked to activate a session) or the
    test's chvt would switch this machine's VT, as root in the container may.
    On /dev/null every VT ioctl fails, so nothing in the testbed can bring
    another VT to the front, and the container has no /dev/ttyN to open."""

    kind = 'autopkgtest-vts'
    nspawn_options = ('--bind=/dev/null:/dev/tty0',)

    def check(self):
        can_tty = self.root_run(['loginctl', 'show-seat', 'seat0', '-p', 'CanTTY', '--value'],
                                check=False)
        if can_tty.stdout.strip() != b'yes':
            raise AssertionError('the testbed was given a /dev/tty0, yet logind reports seat0 '
                                 f'CanTTY={can_tty.stdout.decode(errors="replace").strip()!r}'
                                 f'\n{self.describe()}')


def depends_packages(release, lower):
    """The packages of TEST_DEPENDS for the release: QUENDREL_KBD_DEB (this
    machine's release) or QUENDREL_KBD_DEB13, or downloaded with apt from
    the archive that the root's own apt sources name, into DEPENDS_CACHE,
    once. apt's lists there are the cache's own, never this machine's."""
    given = os.environ.get('QUENDREL_KBD_DEB' if release == HOST_RELEASE else 'QUENDREL_KBD_DEB13')
    if given:
        return [Path(given)]
    cache = DEPENDS_CACHE / release
    debs = cache / 'debs'
    for directory in (cache / 'state/lists/partial', cache / 'cache/archives/partial', debs):
        directory.mkdir(parents=True, exist_ok=True)
    lower = Path(lower)
    apt = ['apt-get', '-q', '-o', f'Dir::Etc={lower}/etc/apt', '-o', f'Dir::State={cache}/state',
           '-o', f'Dir::State::status={lower}/var/lib/dpkg/status',
           '-o', f'Dir::Cache={cache}/cache',
           # The lists and packages are root's, in a directory of root's.
           '-o', 'APT::Sandbox::User=root']
    found = []
    # Runs of the same release at once share the cache: one downloads.
    with open(cache / 'lock', 'w', encoding='ascii') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for name in TEST_DEPENDS:
            kept = sorted(debs.glob(f'{name}_*.deb'))
            if not kept:
                # Lists of an earlier run may name a version the archive no
                # longer has: then fresh ones.
                if (not list((cache / 'state/lists').glob('*_Packages*'))
                        or run([*apt, 'download', name], cwd=debs, check=False).returncode != 0):
                    run([*apt, 'update'])
                    run([*apt, 'download', name], cwd=debs)
                kept = sorted(debs.glob(f'{name}_*.deb'))
            if not kept:
                raise AssertionError(f'apt-get download {name} left no .deb in {debs}')
            found.append(kept[-1])
    return found


def main(args):
    vts = args[:1] == ['--vts']
    if vts:
        args = args[1:]
    if len(args) != 1 or args[0] not in ('12', '13'):
        print('usage: scripts/autopkgtest [--vts] 12|13', file=sys.stderr)
        return 2
    release = f'debian{args[0]}'
    if release not in RELEASES:
        print(f'autopkgtest: this machine is {HOST_RELEASE} and boots no {release} machine '
              f'(only {", ".join(RELEASES)})', file=sys.stderr)
        return 77
    reason = preflight.why_no_container()
    if reason:
        print(f'autopkgtest: this machine cannot boot a container ({reason})', file=sys.stderr)
        return 77
    if vts and not ACTIVE_VT.exists():
        print(f'autopkgtest: this machine has no VTs (no {ACTIVE_VT}), so a testbed\'s logind '
              'cannot have them either', file=sys.stderr)
        return 77
    lower = '/' if release == HOST_RELEASE else artefacts.debian13_root()
    # Before /run is our own: the download may need this machine's resolver.
    depends = depends_packages(release, lower)
    preflight.private_run()
    cgroups.remove_stale_leftovers()
    with tempfile.TemporaryDirectory(prefix='quendrel-autopkgtest-') as scratch:
        scratch = Path(scratch)
        package = artefacts.package_for(release, scratch)
        testbed = (VtTestbed if vts else Testbed)(release, package, lower, depends)
        try:
            testbed.boot()
            testbed.check()
            # The booted container is a testbed of its own, thrown away after
            # the run, which the null server cannot know: Debian 12's says it
            # is isolated as a machine, Debian 13's claims nothing (and its
            # --fake-capability of an isolation fails an assertion of its
            # own), so the restriction is waived for what it asks.
            command = [*testbed.nsenter(), 'env', '-i', 'PATH=/usr/sbin:/usr/bin:/sbin:/bin',
                       'LC_ALL=C.UTF-8', 'autopkgtest', f'--summary-file={OBSERVE_DIR}/summary',
                       f'--output-dir={OBSERVE_DIR}/output', '--no-built-binaries',
                       '--ignore-restrictions=isolation-container',
                       f'{OBSERVE_DIR}/quendrel.deb', *testbed.depends_in_testbed(),
                       f'{OBSERVE_DIR}/source/', '--', 'null']
            status = subprocess.run(command, stdin=subprocess.DEVNULL, check=False).returncode
            summary = testbed.host_path(f'{OBSERVE_DIR}/summary')
            seat = 'seat0 with VTs' if vts else 'seat0 without VTs'
            print(f'autopkgtest summary ({release}, {seat}, exit status {status}):', flush=True)
            print(summary.read_text() if summary.exists() else '(no summary written)', flush=True)
            if status != 0:
                print(testbed.describe(), file=sys.stderr)
            return status
        finally:
            testbed.close()


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
