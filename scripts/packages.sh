# Debian packages the scripts install; sourced, not run.
build_packages="cmake g++ make pkg-config libsystemd-dev systemd"
# The stand-ins of the sandbox and of the end-to-end tests.
sandbox_packages="dbus-daemon python3 python3-dbus python3-dbusmock faketime util-linux mount"
# libclang-rt-dev: libFuzzer and the sanitizers' run time for clang.
test_packages="$sandbox_packages clang libclang-rt-dev clang-format googletest libgtest-dev python3-pytest pyflakes3 dpkg-dev man-db"
# What scripts/build-deb and the package tests need: dpkg-buildpackage with
# debian/control's Build-Depends (the unit tests' too), lintian,
# desktop-file-validate for the autostart entry, diffoscope to show how two
# builds differ, and piuparts.
package_packages="dpkg-dev build-essential debhelper pkgconf libgtest-dev dbus-daemon lintian
    desktop-file-utils diffoscope-minimal piuparts"
# The system test's booted containers: systemd-nspawn, pam_systemd, the system
# bus and libfaketime (dbus-broker is only downloaded, and installed into the
# Debian 12 container's overlay), mmdebstrap for the Debian 13 roots that
# scripts/debian-root builds, and autopkgtest, which scripts/autopkgtest runs
# inside a Debian 12 machine.
system_test_packages="systemd-container libpam-systemd dbus dbus-daemon libfaketime gcc python3-pytest mmdebstrap
    autopkgtest"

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
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends $missing
}
