#!/bin/sh
# Builds the package again, in another directory, later, with umask 0002 and
# DEB_BUILD_OPTIONS=nocheck (and the nocheck profile), and checks that the
# .debs, and the source package (.dsc, upstream and debian tarballs) where
# the first build kept one, are byte for byte those of the first build.
# Where they differ it shows diffoscope's report of how.
# Usage: reproducible.sh SOURCE_DIR FIRST_BUILD_DIR
# (FIRST_BUILD_DIR: where check_package.sh kept its build.)
set -eu
source_dir=$1
first=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

ls "$first"/quendrel_*.deb >/dev/null 2>&1 || fail "no first build in $first"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(umask 0002 && DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
    sh "$source_dir/scripts/build-deb" "$work/second" >/dev/null)

differ=0
compared=
for file in "$first"/*.deb "$first"/*.dsc "$first"/*.orig.tar.* "$first"/*.debian.tar.*; do
    [ -e "$file" ] || continue
    name=$(basename "$file")
    [ -f "$work/second/$name" ] || fail "the second build made no $name"
    compared="$compared $name"
    if ! cmp -s "$file" "$work/second/$name"; then
        echo "$name differs between the two builds:" >&2
        diffoscope --text - "$file" "$work/second/$name" >&2 || true
        differ=1
    fi
done
[ "$differ" -eq 0 ] || fail "the package does not build reproducibly (diffoscope above)"
echo "reproducible: byte for byte the same:$compared"
