"""Runs the package's autopkgtest (debian/tests) with Debian's own autopkgtest
in a booted machine of a release, as scripts/autopkgtest RELEASE asks.

The machine is one of the system test's (Debian 12: this machine's root,
Debian 13: the root of scripts/debian-root, with dbus-daemon), booted as a
testbed: nothing of quendrel's installed, no test user, no session. The
package built for the release and the tree's debian/ are put into it, and
autopkgtest runs inside with the null virtualisation server (the booted
container is the testbed, isolated as a machine), installs the package, and
runs the tests. Its output is shown as it comes, then its summary; the exit
status is autopkgtest's own (0: all passed).
"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from tests.system import artefacts, cgroups, preflight
from tests.system.machine import HOST_RELEASE, OBSERVE_DIR, RELEASES, Machine

SOURCE = Path(__file__).resolve().parent.parent.parent


class LeftForAutopkgtest(artefacts.Installation):
    """The package put into the machine, for autopkgtest to install."""

    def after_boot(self, machine):
        pass


class Testbed(Machine):
    """A booted machine with nothing of the tests in it but the package and
    the tests' sources, for autopkgtest to set up as it would anywhere."""

    def __init__(self, release, package, lower):
        super().__init__(release, 'dbus-daemon', LeftForAutopkgtest(package=package), None,
                         lower, kind='autopkgtest')

    def _configure(self):
        super()._configure()
        shutil.copytree(SOURCE / 'debian', self.host_path(f'{OBSERVE_DIR}/source/debian'))

    def _add_user(self):
        pass  # the tests make their own

    def _log_in(self):
        pass


def main(args):
    if len(args) != 1 or args[0] not in ('12', '13'):
        print('usage: scripts/autopkgtest 12|13', file=sys.stderr)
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
    preflight.private_run()
    cgroups.remove_stale_leftovers()
    with tempfile.TemporaryDirectory(prefix='quendrel-autopkgtest-') as scratch:
        scratch = Path(scratch)
        package = artefacts.package_for(release, scratch)
        lower = '/' if release == HOST_RELEASE else artefacts.debian13_root()
        testbed = Testbed(release, package, lower)
        try:
            testbed.boot()
            # The booted container is a testbed of its own, thrown away after
            # the run, which the null server cannot know: Debian 12's says it
            # is isolated as a machine, Debian 13's claims nothing (and its
            # --fake-capability of an isolation fails an assertion of its
            # own), so the restriction is waived for what it asks.
            command = [*testbed.nsenter(), 'env', '-i', 'PATH=/usr/sbin:/usr/bin:/sbin:/bin',
                       'LC_ALL=C.UTF-8', 'autopkgtest', f'--summary-file={OBSERVE_DIR}/summary',
                       f'--output-dir={OBSERVE_DIR}/output', '--no-built-binaries',
                       '--ignore-restrictions=isolation-container',
                       f'{OBSERVE_DIR}/quendrel.deb', f'{OBSERVE_DIR}/source/', '--', 'null']
            status = subprocess.run(command, stdin=subprocess.DEVNULL, check=False).returncode
            summary = testbed.host_path(f'{OBSERVE_DIR}/summary')
            print(f'autopkgtest summary ({release}, exit status {status}):', flush=True)
            print(summary.read_text() if summary.exists() else '(no summary written)', flush=True)
            if status != 0:
                print(testbed.describe(), file=sys.stderr)
            return status
        finally:
            testbed.close()


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
