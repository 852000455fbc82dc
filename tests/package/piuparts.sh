#!/bin/sh
# piuparts, as Debian runs it on every package: install, remove and purge in
# a fresh chroot of the release, nothing left behind. The package built for
# Debian 12 on Debian 12 and on Debian 13 (it installs on both), the one built
# for Debian 13 (scripts/build-deb-debian13) on Debian 13; side by side. On
# a Debian 13 machine the package test's build is the Debian 13 package, and
# nothing builds one for Debian 12: that one alone, on Debian 13.
# Usage: piuparts.sh SOURCE_DIR BUILD_DIR
# (BUILD_DIR: where check_package.sh kept its build.)
set -eu
source_dir=$1
built=
for deb in "$2"/quendrel_*.deb; do
    case $deb in *-dbgsym_*) ;; *) built=$deb ;; esac
done
# The archive that scripts/debian-root builds its roots from.
mirror=http://deb.debian.org/debian

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$(. /etc/os-release && echo "${VERSION_ID:-}")" = 12 ]; then
    deb12=$built
    deb13=$(sh "$source_dir/scripts/build-deb-debian13" "$work/deb13" | tail -n 1)
    runs="debian12-package-on-debian12 debian12-package-on-debian13 debian13-package-on-debian13"
else
    deb13=$built
    runs=debian13-package-on-debian13
    echo "piuparts: this machine is not Debian 12 and builds no Debian 12 package; the" \
        "Debian 13 one on Debian 13 only"
fi

# Debian 13's debconf leaves /var/cache/debconf/tmp.ci behind in any chroot,
# which Debian 12's piuparts does not know to ignore (nothing of quendrel's).
run() {
    name=$1 suite=$2 deb=$3
    shift 3
    piuparts -d "$suite" -m "$mirror" "$@" "$deb" >"$work/$name.log" 2>&1
    echo $? >"$work/$name.status"
}
for name in $runs; do
    case $name in
        debian12-package-on-debian12) run "$name" bookworm "$deb12" & ;;
        debian12-package-on-debian13) run "$name" trixie "$deb12" --ignore=/var/cache/debconf/tmp.ci/ & ;;
        debian13-package-on-debian13) run "$name" trixie "$deb13" --ignore=/var/cache/debconf/tmp.ci/ & ;;
    esac
done
wait

failed=0
for name in $runs; do
    if [ "$(cat "$work/$name.status")" = 0 ] && grep -q 'PASS: All tests' "$work/$name.log"; then
        echo "piuparts $name: $(grep -o 'PASS: All tests.*' "$work/$name.log")"
    else
        echo "piuparts $name: FAILED; its last lines:" >&2
        tail -n 60 "$work/$name.log" >&2
        failed=1
    fi
done
exit "$failed"
