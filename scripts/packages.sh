# shellcheck shell=sh
# shellcheck disable=SC2034 # the lists are for the scripts that source this
# Debian packages the scripts install; sourced, not run.
#
# Each list names the package of every tool and file its command uses, on
# Debian 12 and on Debian 13, rather than count on another package to bring
# it in: what one release's dependencies pull in, the next one's may not
# (on Debian 12 the system bus's configuration came in with the sandbox's
# packages, on Debian 13 with none of them).
# Only what every Debian system has goes unnamed: the Essential packages
# (coreutils, dash, diffutils, findutils, grep, sed, tar), an awk, and apt,
# which installs the rest.

# systemd.pc, which CMake asks for the user unit directory, is in systemd on
# Debian 12 and in systemd-dev from Debian 13 on.
case $(. /etc/os-release && echo "${VERSION_ID:-}") in
    12) systemd_pc_package=systemd ;;
    *) systemd_pc_package=systemd-dev ;;
esac

# Building quendrel, and running it on a machine with a journal and logind:
# systemd is that machine's init and logind; setpriv (util-linux) runs it as
# the user who ran sudo.
build_packages="cmake g++ make pkg-config libsystemd-dev systemd $systemd_pc_package util-linux"
# The test rig, which the sandbox and the end-to-end tests run quendrel on:
# dbus-daemon for the private bus, configured from the system bus's own
# configuration (/usr/share/dbus-1/system.conf, in dbus-system-bus-common)
# and logind's bus policy (in systemd); python3-dbusmock and its GLib
# (python3-gi) for the logind stand-in; python3-dbus for the rig's own
# connections; libfaketime's preload library for the faster clock; unshare,
# setpriv (util-linux), mount and umount (mount) for the daemon's namespace.
sandbox_packages="dbus-daemon dbus-system-bus-common systemd python3 python3-dbus python3-dbusmock
    python3-gi libfaketime util-linux mount"
# scripts/test's own checks and builds and the tests that need no package:
# clang and libclang-rt-dev (libFuzzer and the sanitizers' run time),
# clang-format, clang-tidy, shellcheck and pyflakes3, GoogleTest, pytest and
# pytest-timeout (the end-to-end tests' bound on each test); tests/common/flood.py's GLib
# (python3-gi, with the rig's); dbus-daemon for the unit tests' own bus;
# tzdata for the zone that the status line's times are checked in.
test_packages="$sandbox_packages clang libclang-rt-dev clang-format clang-tidy shellcheck
    googletest libgtest-dev python3-pytest python3-pytest-timeout pyflakes3 tzdata"
# What scripts/build-deb and the package tests need: dpkg-buildpackage with
# debian/control's Build-Depends (the unit tests' too), lintian,
# desktop-file-validate for the autostart entry, readelf (binutils) for the
# binary's links, systemd-analyze (systemd) to verify the units, man (man-db)
# to render the man page, diffoscope to show how two builds differ, piuparts,
# and mmdebstrap for the Debian 13 build root of scripts/build-deb-debian13.
package_packages="dpkg-dev build-essential debhelper cmake pkgconf libsystemd-dev libgtest-dev
    dbus-daemon lintian desktop-file-utils binutils systemd man-db diffoscope-minimal piuparts
    mmdebstrap util-linux"
# The system test's booted containers, whose root is this machine's own:
# systemd-nspawn (systemd-container); in the machine, systemd with logind,
# busctl, journalctl and systemd-run, the system bus (dbus: dbus.service;
# dbus-daemon), the user bus (dbus-user-session), pam_systemd
# (libpam-systemd) and nss-systemd (libnss-systemd), PAM's login service
# (login), useradd (passwd), nsenter and setpriv (util-linux), ss (iproute2),
# libfaketime, and python3 with dbus and GLib for the bus flooder; on this
# machine cc (gcc) for the hardening probe and pytest. dbus-broker is only
# downloaded, and installed into the overlay. mmdebstrap builds the roots of
# scripts/debian-root; autopkgtest, with dpkg-dev for a source tree, runs
# inside a machine of this machine's release (scripts/autopkgtest).
system_test_packages="systemd-container systemd libpam-systemd libnss-systemd dbus dbus-daemon
    dbus-user-session login passwd util-linux iproute2 libfaketime python3 python3-dbus python3-gi
    gcc python3-pytest mmdebstrap autopkgtest dpkg-dev"

install_packages() {
    missing=""
    for package in "$@"; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
            missing="$missing $package"
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages:$missing (run this as root to install them)" >&2
        exit 1
    fi
    # Another apt (a desktop's unattended upgrades) may hold dpkg's lock for
    # a while: wait for it rather than fail.
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    # shellcheck disable=SC2086 # a word a package
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends $missing
}
