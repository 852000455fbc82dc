# Debian packages the scripts install; sourced, not run.
build_packages="cmake g++ make pkg-config libsystemd-dev"
test_packages="clang-format googletest libgtest-dev dbus-daemon python3 python3-dbus python3-dbusmock python3-pytest faketime util-linux mount"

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
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
}
