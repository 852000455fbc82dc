"""The machines a run can boot, by name, and those that this run boots.

A name gives the release and what else sets the machine apart: its system
bus (debian12-dbus-broker), its display manager and desktop
(debian13-lightdm-xfce, debian12-sddm-plasma), or that it is a package
machine (debian12-package). Its kind, 'system', 'desktop' or 'package',
decides which fixture boots it (conftest.py) and so which tests run on it.
"""

import os

BUSES = ('dbus-daemon', 'dbus-broker')


def host_release():
    """This machine's Debian release, as the machines' names have it."""
    with open('/etc/os-release', encoding='utf-8') as release:
        fields = dict(line.rstrip('\n').split('=', 1) for line in release if '=' in line)
    return f'debian{fields.get("VERSION_ID", "").strip(chr(34))}'


# The systems a machine boots: this machine's own root, and the Debian 13
# root of scripts/debian-root where this machine is not Debian 13 itself. A
# Debian 13 machine boots its own root only, and no Debian 12 at all.
HOST_RELEASE = host_release()
ROOT_RELEASES = () if HOST_RELEASE == 'debian13' else ('debian13',)
RELEASES = (HOST_RELEASE,) + ROOT_RELEASES
# Every release with every bus, named as the tests' ids name them.
MACHINES = tuple(f'{release}-{bus}' for release in RELEASES for bus in BUSES)
# The desktops that a real display manager logs the test user into
# (display_manager.py), on every release: each with the display manager that
# logs into it, and the kind of root of scripts/debian-root that has both.
DESKTOPS = {'xfce': ('lightdm', 'desktop'), 'flashback': ('lightdm', 'desktop'),
            'plasma': ('sddm', 'plasma')}
DESKTOP_MACHINES = tuple(f'{release}-{manager}-{desktop}' for release in RELEASES
                         for desktop, (manager, _) in DESKTOPS.items())
# A machine of each release that boots without quendrel, for the package's
# life: installed, upgraded, removed and purged by the test itself.
PACKAGE_MACHINES = tuple(f'{release}-package' for release in RELEASES)


def selected_machines():
    """The machines this run boots: QUENDREL_SYSTEM_MACHINES (names from
    MACHINES, DESKTOP_MACHINES and PACKAGE_MACHINES, comma-separated), or all
    of them."""
    given = os.environ.get('QUENDREL_SYSTEM_MACHINES')
    known = MACHINES + DESKTOP_MACHINES + PACKAGE_MACHINES
    if not given:
        return known
    chosen = tuple(name for name in given.split(',') if name)
    unknown = [name for name in chosen if name not in known]
    assert not unknown, f'QUENDREL_SYSTEM_MACHINES: unknown {unknown}; there are {known}'
    return chosen


def is_desktop(name):
    return name in DESKTOP_MACHINES


def desktop_of(name):
    """A desktop machine's release, display manager and desktop."""
    release, manager, desktop = name.split('-', 2)
    return release, manager, desktop


def desktop_root_of(name):
    """The root that a desktop machine boots: (release, kind of root)."""
    release, _, desktop = desktop_of(name)
    return release, DESKTOPS[desktop][1]


def is_package(name):
    return name in PACKAGE_MACHINES


def kind(name):
    """Which sort of machine the name is: 'desktop', 'package' or 'system'."""
    return 'desktop' if is_desktop(name) else 'package' if is_package(name) else 'system'
