#!/bin/sh
# Builds the Debian source and binary packages with scripts/build-deb
# (dpkg-buildpackage from a copy of the source tree in a temporary
# directory), checks the build log for the hardening flags and the unit
# tests' pass, both packages with lintian (any error or warning fails),
# installs the package into this machine, checks that the binary, the user
# unit and the man page are where they belong and that the unit verifies,
# then purges the package and checks it left nothing.
# Usage: check_package.sh SOURCE_DIR [OUT_DIR]
# With OUT_DIR, all that scripts/build-deb made (the .deb, its dbgsym, the
# source package, .changes, .buildinfo and build log) is kept there for
# others to use.
set -eu
source_dir=$1
out_dir=${2:-}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if dpkg-query -W -f='${Status}' quendrel 2>/dev/null | grep -q 'install ok installed'; then
    fail "a quendrel package is already installed here; not touching it"
fi

work=$(mktemp -d)
cleanup() {
    dpkg --purge quendrel >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# The package's upstream version (less epoch and Debian revision) is the
# project's.
project_version=$(sed -n 's/^project(quendrel VERSION \([^ ]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
package_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
upstream_version=${package_version#*:}
upstream_version=${upstream_version%-*}
if [ -z "$project_version" ] || [ "$project_version" != "$upstream_version" ]; then
    fail "debian/changelog has version $package_version, CMakeLists.txt ${project_version:-none}"
fi

deb=$(sh "$source_dir/scripts/build-deb" "$work/out" | tail -n 1)
[ -f "$deb" ] || fail "scripts/build-deb made no package"
if [ -n "$out_dir" ]; then
    mkdir -p "$out_dir"
    cp "$work"/out/* "$out_dir/"
fi

# Every compile line carries the hardening flags, each once, the link line
# bindnow.
log=$(ls "$work"/out/quendrel_*.build)
sh "$source_dir/tests/package/build_flags.sh" "$log"

# The unit tests ran at build time (dh_auto_test, through CTest), and passed.
grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$log" ||
    fail "the build log shows no passing unit tests"

# The .changes file covers the source package, the package, its dbgsym and
# the .buildinfo.
changes=$(ls "$work"/out/quendrel_*.changes)
grep -q '^Architecture: source ' "$changes" ||
    fail "$changes lists no source package: $(grep '^Architecture:' "$changes")"
lint_status=0
lint=$(lintian -EvIL +pedantic "$changes" 2>&1) || lint_status=$?
# Debian 12's lintian (2.116) knows no Standards-Version after 4.6.2 and warns
# of the 4.7.2 that Debian 13's lintian wants. That one warning, of that
# lintian and that version, is dropped here, and shown as dropped: an
# override would show on Debian 13 as an unused override. Any other
# version it does not know still fails.
too_new="W: quendrel source: newer-standards-version 4.7.2 (current is 4.6.2)"
if printf '%s\n' "$lint" | grep -qxF "$too_new"; then
    lint=$(printf '%s\n' "$lint" | grep -vxF "$too_new")
    echo "lintian: (dropped, Debian 12's lintian knows no later policy) $too_new"
fi
if [ "$lint_status" -ne 0 ] || printf '%s\n' "$lint" | grep -q '^[EW]: '; then
    printf '%s\n' "$lint" >&2
    fail "lintian reports errors or warnings, or failed (exit status $lint_status; output above)"
fi
printf '%s\n' "$lint" | grep -v '^running with root privileges' | sed 's/^/lintian: /'

dpkg -i "$deb" >/dev/null

unit=/usr/lib/systemd/user/quendrel.service
fallback=/usr/lib/systemd/user/quendrel-fallback.service
man_page=/usr/share/man/man1/quendrel.1.gz
autostart=/etc/xdg/autostart/quendrel.desktop
files=$(dpkg -L quendrel)
for expected in /usr/bin/quendrel "$unit" "$fallback" "$man_page" "$autostart" /usr/share/doc/quendrel/copyright \
    /usr/share/doc/quendrel/changelog.Debian.gz; do
    printf '%s\n' "$files" | grep -qx "$expected" || fail "package does not own $expected"
    [ -f "$expected" ] || fail "$expected is not installed"
done
[ -x /usr/bin/quendrel ] || fail "/usr/bin/quendrel is not executable"

# The C++ run time is linked dynamically, and the binary binds now.
dynamic=$(readelf -d /usr/bin/quendrel)
printf '%s\n' "$dynamic" | grep -q 'NEEDED.*\[libstdc++\.so\.6\]' ||
    fail "/usr/bin/quendrel does not link libstdc++ dynamically"
printf '%s\n' "$dynamic" | grep -q 'FLAGS.*BIND_NOW' || fail "/usr/bin/quendrel does not bind now"

# Installing the package enables the unit for nobody.
for wants in /etc/systemd/user/*.wants/quendrel.service; do
    [ ! -e "$wants" ] || fail "installing the package enabled quendrel for every user ($wants)"
done

grep -qx 'ExecStart=/usr/bin/quendrel' "$unit" || fail "the unit does not start /usr/bin/quendrel"
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
for unit_file in "$unit" "$fallback"; do
    for line in PartOf=graphical-session.target After=graphical-session.target \
        'ConditionUser=!@system'; do
        grep -qx "$line" "$unit_file" || fail "$unit_file lacks $line"
    done
done
grep -qx 'WantedBy=graphical-session.target' "$unit" ||
    fail "the unit is not wanted by graphical-session.target"

# The autostart entry is valid, a conffile, and starts the unit through the
# user manager, except where the desktop starts graphical-session.target.
validation=$(desktop-file-validate "$autostart" 2>&1) || fail "desktop-file-validate: $validation"
[ -z "$validation" ] || fail "desktop-file-validate complained: $validation"
dpkg-query -W -f='${Conffiles}\n' quendrel | grep -q " $autostart " ||
    fail "$autostart is not a conffile"
exec_line=$(grep '^Exec=' "$autostart")
case $exec_line in
    *'is-enabled quendrel.service'*'systemctl --user restart quendrel.service'*) ;;
    *) fail "$autostart does not restart the enabled unit through the user manager: $exec_line" ;;
esac
grep -qx 'X-systemd-skip=true' "$autostart" || fail "$autostart lacks X-systemd-skip=true"
grep -qx 'OnFailure=quendrel-fallback.service' "$unit" || fail "the unit has no fallback"
grep -qx 'ExecStart=/usr/bin/quendrel' "$fallback" || fail "the fallback does not start /usr/bin/quendrel"

# verify also runs the unit's Documentation= man page and checks ExecStart.
runtime=$(mktemp -d -p "$work")
verdict=$(XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "$unit" "$fallback" 2>&1) ||
    fail "systemd-analyze verify: $verdict"
rm -rf "$runtime"
[ -z "$verdict" ] || fail "systemd-analyze verify complained: $verdict"

warnings=$(MANWIDTH=80 man --warnings quendrel 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man quendrel: $warnings"
MANWIDTH=80 man quendrel 2>/dev/null | grep -q 'Unable to read ~/.velthorn config' ||
    fail "the man page does not render its journal messages"

dpkg --purge quendrel >/dev/null
for gone in /usr/bin/quendrel "$unit" "$fallback" "$man_page" "$autostart" /usr/share/doc/quendrel; do
    [ ! -e "$gone" ] || fail "$gone is left after removal"
done
dpkg-query -W -f='${Status}' quendrel 2>/dev/null | grep -qv 'not-installed$' &&
    fail "the package is still known to dpkg: $(dpkg-query -W -f='${Status}' quendrel)"

echo "package: built, linted, installed, verified and purged cleanly"
