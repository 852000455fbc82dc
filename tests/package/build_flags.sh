#!/bin/sh
# Checks a package build's log (scripts/build-deb's .build, DH_VERBOSE=1) for
# Debian's hardening flags: every compile line carries each flag exactly
# once (twice would mean debian/rules added one that dpkg-buildflags already
# gives), the link line of quendrel -Wl,-z,now. check_package.sh runs it on
# this machine's build, scripts/build-deb-debian13 on Debian 13's.
# Usage: build_flags.sh LOG   (LOG: quendrel_<version>_<arch>.build)
set -eu
log=$1

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

arch=${log##*_}
arch=${arch%.build}
compiles=$(grep -E '^/usr/bin/c\+\+ .* -c ' "$log") || fail "no compile line in $log"
flags="-D_FORTIFY_SOURCE=2 -fstack-protector-strong"
# Where debian/rules adds them, for lack of them in Debian 12's dpkg.
[ "$arch" != amd64 ] || flags="$flags -fstack-clash-protection -fcf-protection"
for flag in $flags; do
    printf '%s\n' "$compiles" | awk -v flag="$flag" '
        { n = 0; for (i = 1; i <= NF; i++) if ($i == flag) n++ }
        n != 1 { print; bad = 1 }
        END { exit bad }' >&2 ||
        fail "the compile lines above do not carry $flag exactly once ($log)"
done
grep -E '^/usr/bin/c\+\+ .* -o quendrel ' "$log" | grep -q -e '-Wl,-z,now' ||
    fail "quendrel is not linked with -Wl,-z,now ($log)"
