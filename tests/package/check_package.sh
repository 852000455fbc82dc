#!/bin/sh
# Builds the .deb from the source tree, installs it into this machine, checks
# that the binary, the user unit and the man page are where they belong and
# that the unit verifies, then removes the package and checks it left nothing.
# Usage: check_package.sh SOURCE_DIR
set -eu
source_dir=$1

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if dpkg-query -W -f='${Status}' quendrel 2>/dev/null | grep -q 'install ok installed'; then
    fail "a quendrel package is already installed here; not touching it"
fi

work=$(mktemp -d)
cleanup() {
    dpkg -r quendrel >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUENDREL_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/quendrel_*.deb)

dpkg -i "$deb" >/dev/null

unit_dir=$(pkg-config --variable=systemduserunitdir systemd)
unit="$unit_dir/quendrel.service"
files=$(dpkg -L quendrel)
for expected in /usr/bin/quendrel "$unit" /usr/share/man/man1/quendrel.1; do
    printf '%s\n' "$files" | grep -qx "$expected" || fail "package does not own $expected"
    [ -f "$expected" ] || fail "$expected is not installed"
done
[ -x /usr/bin/quendrel ] || fail "/usr/bin/quendrel is not executable"

grep -qx 'ExecStart=/usr/bin/quendrel' "$unit" || fail "the unit does not start /usr/bin/quendrel"
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
grep -qx 'WantedBy=default.target' "$unit" || fail "the unit is not wanted by default.target"

# verify also runs the unit's Documentation= man page and checks ExecStart.
runtime=$(mktemp -d)
verdict=$(XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "$unit" 2>&1) ||
    fail "systemd-analyze verify: $verdict"
rm -rf "$runtime"
[ -z "$verdict" ] || fail "systemd-analyze verify complained: $verdict"

warnings=$(MANWIDTH=80 man --warnings quendrel 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man quendrel: $warnings"
MANWIDTH=80 man quendrel 2>/dev/null | grep -q 'Unable to read ~/.velthorn config' ||
    fail "the man page does not render its journal messages"

dpkg -r quendrel >/dev/null
for gone in /usr/bin/quendrel "$unit" /usr/share/man/man1/quendrel.1; do
    [ ! -e "$gone" ] || fail "$gone is left after removal"
done
dpkg-query -W -f='${Status}' quendrel 2>/dev/null | grep -q 'install ok installed' &&
    fail "the package is still installed"

echo "package: installed, verified and removed cleanly"
