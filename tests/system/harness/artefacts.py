"""What the machines need from outside, got or built once per run: quendrel
itself (its Debian packages for Debian 12 and 13, or a Release tree built and
installed with cmake), a second build of each package at a higher version
for the upgrade, the hardening probe, dbus-broker's package for Debian
12, the Debian 13 root and the desktop roots (LightDM's and SDDM's); and
Installation, which puts quendrel into a machine the chosen way
(CopiedPackages: the packages only, not installed), and installation() the
one for a release, made once."""

import os
import shutil
import subprocess
from pathlib import Path

from .commands import run
from .layout import OBSERVE_DIR
from .machines import HOST_RELEASE

# tests/system, where the probe's source is, and the repository.
SYSTEM_DIR = Path(__file__).resolve().parent.parent
SOURCE_DIR = SYSTEM_DIR.parent.parent


def download_dbus_broker():
    """dbus-broker's .deb, downloaded but never installed on the host."""
    given = os.environ.get('QUENDREL_DBUS_BROKER_DEB')
    if given:
        return Path(given)
    archives = Path('/var/cache/apt/archives')

    def found():
        debs = sorted(archives.glob('dbus-broker_*.deb'))
        return debs[-1] if debs else None
    if found() is None:
        # Waiting for dpkg's lock, as scripts/packages.sh does.
        command = ['apt-get', '-o', 'DPkg::Lock::Timeout=600', 'install', '--download-only', '-y',
                   '-qq', '--no-install-recommends', 'dbus-broker']
        env = dict(os.environ, DEBIAN_FRONTEND='noninteractive')
        if run(command, check=False, env=env).returncode != 0:
            run(['apt-get', '-o', 'DPkg::Lock::Timeout=600', 'update', '-qq'], env=env)
            run(command, env=env)
    deb = found()
    if deb is None:
        raise AssertionError('apt-get install --download-only dbus-broker left no .deb in '
                             f'{archives}')
    return deb


def debian13_root():
    """The Debian 13 root: QUENDREL_DEBIAN13_ROOT, or the one that
    scripts/debian-root keeps, built first when it is missing or incomplete."""
    given = os.environ.get('QUENDREL_DEBIAN13_ROOT')
    if given:
        return Path(given)
    out = run([str(SOURCE_DIR / 'scripts' / 'debian-root'), 'system'],
              stderr=None).stdout
    return Path(out.decode().strip().splitlines()[-1])


def desktop_root(release, kind):
    """A desktop root of the release ('debian12' or 'debian13'): kind
    'desktop' (LightDM, Xfce, GNOME Flashback) or 'plasma' (SDDM, KDE
    Plasma); QUENDREL_<RELEASE>_<KIND>_ROOT, or the one that
    scripts/debian-root keeps, built first when it is missing or incomplete.
    A root that cannot be built fails the run, with mmdebstrap's last lines."""
    given = os.environ.get(desktop_root_variable(release, kind))
    if given:
        return Path(given)
    number = release.removeprefix('debian')
    result = run([str(SOURCE_DIR / 'scripts' / 'debian-root'), kind, number], check=False,
                 stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RootUnavailable(f'the Debian {number} {kind} root cannot be built '
                              f'(scripts/debian-root {kind} {number}):\n'
                              + result.stderr.decode(errors='replace'))
    return Path(result.stdout.decode().strip().splitlines()[-1])


def desktop_root_variable(release, kind):
    return f'QUENDREL_{release.upper()}_{kind.upper()}_ROOT'


class RootUnavailable(AssertionError):
    pass


def build_debian13_package(directory, *options, env=None):
    """The Debian package built in a Debian 13 build root, lintian-clean, by
    scripts/build-deb-debian13 (with its options)."""
    out = run(['sh', str(SOURCE_DIR / 'scripts' / 'build-deb-debian13'), *options,
               str(directory)], stderr=None, env=env).stdout
    return Path(out.decode().strip().splitlines()[-1])


def upgrade_version():
    """A version above the tree's, for its second build: the upgrade."""
    version = run(['dpkg-parsechangelog', '-l', str(SOURCE_DIR / 'debian' / 'changelog'),
                   '-S', 'Version']).stdout.decode().strip()
    return f'{version}+upgrade1'


def build_upgrade_package(release, directory):
    """The same tree built again for the release at upgrade_version(),
    without the build-time tests, which its first build ran."""
    options = ['--changelog-version', upgrade_version()]
    env = dict(os.environ, DEB_BUILD_OPTIONS='nocheck', DEB_BUILD_PROFILES='nocheck')
    if release != HOST_RELEASE:
        return build_debian13_package(directory, *options, env=env)
    out = run(['sh', str(SOURCE_DIR / 'scripts' / 'build-deb'), *options, str(directory)],
              env=env).stdout
    return Path(out.decode().strip().splitlines()[-1])


def upgrade_package_variable(release):
    return 'QUENDREL_UPGRADE_DEB' if release == HOST_RELEASE else 'QUENDREL_UPGRADE_DEB13'


def upgrade_package_for(release, scratch):
    """The upgrade's package for the release: that variable's, or built into scratch."""
    given = os.environ.get(upgrade_package_variable(release))
    return Path(given) if given else build_upgrade_package(
        release, Path(scratch) / f'upgrade-{release}')


def package_for(release, scratch):
    """The package built for the release: QUENDREL_DEB (this machine's
    release) or QUENDREL_DEB13, or built into scratch."""
    if release == HOST_RELEASE:
        return Path(os.environ.get('QUENDREL_DEB') or build_package(Path(scratch) / 'deb'))
    return Path(os.environ.get('QUENDREL_DEB13')
                or build_debian13_package(Path(scratch) / 'deb13'))


def build_release_tree(build_dir):
    """A Release build of the repository, configured for /usr, as users build it."""
    build_dir = Path(build_dir)
    run(['cmake', '-S', str(SOURCE_DIR), '-B', str(build_dir), '-DCMAKE_BUILD_TYPE=Release',
         '-DCMAKE_INSTALL_PREFIX=/usr', '-DQUENDREL_TESTS=OFF'])
    run(['cmake', '--build', str(build_dir), '-j', str(os.cpu_count() or 2)])
    return build_dir


def build_package(directory):
    """The Debian package, built by scripts/build-deb as users build it."""
    out = run(['sh', str(SOURCE_DIR / 'scripts' / 'build-deb'), str(directory)]).stdout
    return Path(out.decode().strip().splitlines()[-1])


def build_probe(directory):
    """The hardening probe (probe.c), built for this machine's libc."""
    binary = Path(directory) / 'quendrel-system-probe'
    run(['cc', '-O2', '-Wall', '-Werror', '-o', str(binary), str(SYSTEM_DIR / 'probe.c')])
    return binary


class Installation:
    """How quendrel gets into the container: its Debian package, dpkg -i'd
    inside the container as users install it, or `cmake --install` into the
    overlay from a build tree, as those who do not use the package do."""

    def __init__(self, build_dir=None, package=None):
        assert (build_dir is None) != (package is None)
        self.build_dir = build_dir
        self.package = Path(package) if package else None

    def describe(self):
        if self.package:
            return f'package {self.package}'
        return f'cmake --install {self.build_dir} --prefix /usr'

    def before_boot(self, root):
        if self.build_dir is not None:
            install_from_build_tree(self.build_dir, root)
        else:
            shutil.copyfile(self.package, Path(root) / OBSERVE_DIR.lstrip('/') / 'quendrel.deb')

    def after_boot(self, machine):
        if self.package is not None:
            install_package(machine, f'{OBSERVE_DIR}/quendrel.deb')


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
                build_release_tree(build_dir)
            _installations['build tree'] = Installation(build_dir=Path(build_dir))
        return _installations['build tree']
    if release not in _installations:
        _installations[release] = Installation(package=package_for(release, scratch))
    return _installations[release]


class CopiedPackages:
    """quendrel's packages put into the container and not installed: the
    test installs, upgrades and removes them itself. packages: {file name in
    OBSERVE_DIR: the package's path here}."""

    def __init__(self, packages):
        self.packages = {name: Path(path) for name, path in packages.items()}

    def describe(self):
        return 'packages left for the test: ' + ', '.join(map(str, self.packages.values()))

    def before_boot(self, root):
        for name, path in self.packages.items():
            shutil.copyfile(path, Path(root) / OBSERVE_DIR.lstrip('/') / name)

    def after_boot(self, machine):
        pass


def install_from_build_tree(build_dir, root):
    """`cmake --install` with DESTDIR at the overlay's merged directory."""
    run(['cmake', '--install', str(build_dir), '--prefix', '/usr'],
        env=dict(os.environ, DESTDIR=str(root)))


def install_package(machine, deb_in_container):
    """`dpkg -i` of a built quendrel package inside the booted container."""
    machine.root_run(['dpkg', '-i', deb_in_container])
