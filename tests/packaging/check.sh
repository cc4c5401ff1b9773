#!/usr/bin/env bash
# Checks of what gets installed, run by CTest:
#   check.sh man     SOURCE_DIR SERVER CLIENT
#                                          the manual pages render cleanly, list
#                                          every log line and fixed reply, and
#                                          every option of the programs' usage
#   check.sh install BUILD_DIR STAGE
#                                          DESTDIR installs lay out the files
#   check.sh unit    STAGE                 the installed unit verifies, and its
#                                          exposure is at most 2.0
#   check.sh deb     BUILD_DIR STAGE OUT   the .deb holds what the install holds,
#                                          and its changelog is of its version;
#                                          the package stays in OUT
#   check.sh lintian OUT                   lintian finds no error in the .deb
#   check.sh protocol SERVER PROGRAM...    the test programs pass with
#                                          ZORVIKSERVE=SERVER (the installed one)
# Exit status 77 means a tool the check needs is missing here (a skip).
set -euo pipefail

SKIP=77
CMAKE=${CMAKE:-cmake}
CPACK=${CPACK:-cpack}
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit $SKIP; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian package $2)"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zorvikpkg.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Renders a page as plain text on one very long line per paragraph, so that
# no log line is broken by filling or hyphenation.
plain() {
    groff -t -man -Tascii -rLL=3000n -rHY=0 -P-cbou "$1" 2>/dev/null | tr -s ' '
}

# The options (-x, --word) and command words ("  word [ARG]  text") of a
# program's --help, one a line.
usage_words() {
    "$1" --help | sed -nE 's/^  +([a-z]+)( +[A-Z]+)?  +.*/\1/p; s/^  +((-[-a-zA-Z]+)(, +-[-a-zA-Z]+)*).*/\1/p' |
        tr ',' '\n' | tr -d ' ' | grep .
}

words_in_page() {
    local page=$1 word missing=0
    plain "$page" >"$scratch/words.txt"
    while read -r word; do
        grep -qwF -- "$word" "$scratch/words.txt" || { echo "$(basename "$page") does not mention $word" >&2; missing=1; }
    done
    [ $missing -eq 0 ] || fail "$(basename "$page") misses words of its program's usage"
}

check_man() {
    local src=$1 server=${ZORVIKSERVE:-$2} client=$3 page
    need groff groff-base
    for page in "$src"/man/zorvikserve.8 "$src"/man/zorvik.1; do
        [ -s "$page" ] || fail "$page is missing or empty"
        # groff's exit status does not show warnings; its standard error does.
        # Once as the checks of CI render it, once with tables as man does.
        for pre in "" -t; do
            groff $pre -man -ww -z "$page" 2>"$scratch/err" || fail "groff $pre failed on $page"
            [ ! -s "$scratch/err" ] || { cat "$scratch/err" >&2; fail "groff $pre -man -ww warns on $page"; }
        done
    done

    # Every log line the server can write, as its format string in the
    # source, and every fixed error reply, must stand in the server's page.
    plain "$src/man/zorvikserve.8" >"$scratch/page.txt"
    grep -ohE '(^|[^a-z_])printf\("(Parent|Child|Error getting (data )?port)[^"]*"' "$src"/src/*.cpp |
        sed -E 's/^[^"]*"//; s/"$//; s/\\n$//' >"$scratch/lines"
    grep -ohE '"E[A-Z][^"%]*\\n"' "$src"/src/*.cpp | sed -E 's/^"//; s/\\n"$//' >"$scratch/replies"
    [ "$(wc -l <"$scratch/lines")" -ge 50 ] || fail "found only $(wc -l <"$scratch/lines") log lines in the source"
    [ "$(wc -l <"$scratch/replies")" -ge 5 ] || fail "found only $(wc -l <"$scratch/replies") fixed replies in the source"
    local missing=0 text
    while IFS= read -r text; do
        text=$(printf '%s' "$text" | tr -s ' ')
        if ! grep -qF -- "$text" "$scratch/page.txt"; then
            echo "not in zorvikserve.8: $text" >&2
            missing=1
        fi
    done < <(cat "$scratch/lines" "$scratch/replies")
    [ $missing -eq 0 ] || fail "the server's page does not list every log line and reply"

    # Each page names every option and command that its program's usage does.
    usage_words "$server" | words_in_page "$src/man/zorvikserve.8"
    usage_words "$client" | words_in_page "$src/man/zorvik.1"
    echo "man pages render cleanly; $(wc -l <"$scratch/lines") log lines and $(wc -l <"$scratch/replies") replies listed"
}

# The files an install under PREFIX lays out, relative to DESTDIR.
expected_files() {
    local prefix=${1#/}
    {
        echo "$prefix/sbin/zorvikserve"
        echo "$prefix/share/man/man8/zorvikserve.8.gz"
        echo "$prefix/lib/systemd/system/zorvikserve.service"
        echo "$prefix/share/doc/zorvikserve/operations.md"
        echo "$prefix/share/doc/zorvikserve/copyright"
        echo "$prefix/share/doc/zorvikserve/changelog.gz"
        echo "$prefix/bin/zorvik"
        echo "$prefix/share/man/man1/zorvik.1.gz"
    } | sort
}

check_install() {
    local build=$1 stage=$2 prefix root
    rm -rf "$stage"
    # The /usr tree stays for the checks that use the installed files; the
    # /usr/local one only shows that the prefix given at install time counts.
    for prefix in /usr /usr/local; do
        root=$stage
        [ "$prefix" = /usr ] || root=$scratch/local
        DESTDIR=$root "$CMAKE" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
            { cat "$scratch/install.log" >&2; fail "cmake --install --prefix $prefix failed"; }
        (cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$scratch/got"
        expected_files "$prefix" >"$scratch/want"
        diff -u "$scratch/want" "$scratch/got" >&2 || fail "install with prefix $prefix laid out other files"
        [ -x "$root$prefix/sbin/zorvikserve" ] || fail "$prefix/sbin/zorvikserve is not executable"
        # The unit must start the server where this prefix put it.
        grep -qx "ExecStart=$prefix/sbin/zorvikserve -p 49999" "$root$prefix/lib/systemd/system/zorvikserve.service" ||
            fail "the unit under $prefix does not start $prefix/sbin/zorvikserve"
        [ "$(stat -c %a "$root$prefix/lib/systemd/system/zorvikserve.service")" = 644 ] ||
            fail "the unit under $prefix is not mode 0644"
    done
    # The installed server is the one that was built, and the page is its page.
    local version
    version=$("$stage/usr/sbin/zorvikserve" --version) || fail "the installed server does not run"
    gzip -dc "$stage/usr/share/man/man8/zorvikserve.8.gz" | grep -qF "\"$version\"" ||
        fail "zorvikserve.8.gz is not the page of $version"
    echo "DESTDIR installs for /usr and /usr/local lay out $(wc -l <"$scratch/want") files; $version"
}

check_unit() {
    local stage=$1 unit score
    need systemd-analyze systemd
    unit=$stage/usr/lib/systemd/system/zorvikserve.service
    [ -f "$unit" ] || fail "no staged unit at $unit"
    # verify wants the program to exist where ExecStart says and, through man,
    # the page that Documentation= names: point both into the staged tree.
    sed "s|^ExecStart=/usr/sbin/|ExecStart=$stage/usr/sbin/|" "$unit" >"$scratch/zorvikserve.service"
    local man_check=--man=no
    command -v man >/dev/null 2>&1 && man_check=--man=yes
    MANPATH=$stage/usr/share/man SYSTEMD_LOG_COLOR=0 \
        systemd-analyze verify $man_check "$scratch/zorvikserve.service" >"$scratch/verify" 2>&1 ||
        { cat "$scratch/verify" >&2; fail "systemd-analyze verify rejects the unit"; }
    [ ! -s "$scratch/verify" ] || { cat "$scratch/verify" >&2; fail "systemd-analyze verify complains"; }
    SYSTEMD_COLORS=0 systemd-analyze security --offline=yes --no-pager "$scratch/zorvikserve.service" \
        >"$scratch/security" 2>&1 || { cat "$scratch/security" >&2; fail "systemd-analyze security failed"; }
    score=$(sed -nE 's/.*Overall exposure level for [^:]*: ([0-9]+\.[0-9]+).*/\1/p' "$scratch/security")
    [ -n "$score" ] || { cat "$scratch/security" >&2; fail "no exposure level in the security report"; }
    grep -E '✗' "$scratch/security" || true
    awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure level $score is above 2.0"
    echo "unit verifies ($man_check); exposure level $score"
}

check_deb() {
    local build=$1 stage=$2 out=$3 deb
    need dpkg-deb dpkg
    [ -d "$stage/usr" ] || fail "no staged install at $stage"
    rm -rf "$out"
    (cd "$scratch" && "$CPACK" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$scratch/cpack.log" 2>&1) ||
        { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
    deb=$(ls "$out"/*.deb)
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '/$' | sort >"$scratch/got"
    (cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$scratch/want"
    diff -u "$scratch/want" "$scratch/got" >&2 || fail "the package holds other files than the install"
    # Installing the package must not enable or start the service: it has no
    # maintainer scripts at all.
    dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '/$' | sort >"$scratch/control"
    if grep -vxE 'control|md5sums|shlibs|triggers' "$scratch/control" >&2; then
        fail "the package has maintainer scripts"
    fi
    dpkg-deb --field "$deb" Depends | grep -q libc6 || fail "the package does not depend on libc6"
    # The changelog's newest entry is the release being packed.
    local version logged
    version=$(dpkg-deb --field "$deb" Version)
    logged=$(gzip -dc "$stage/usr/share/doc/zorvikserve/changelog.gz" | sed -nE '1s/^zorvikserve \(([^)]*)\).*/\1/p')
    [ "$logged" = "$version" ] || fail "the changelog's newest entry is '$logged', the package is $version"
    echo "$(basename "$deb"): $(wc -l <"$scratch/got") files, the same as the install; no maintainer scripts"
}

# Errors fail the check; warnings and notes are shown, and counted.
check_lintian() {
    local out=$1 deb errors warnings
    need lintian lintian
    deb=$(ls "$out"/*.deb) || fail "no package in $out"
    lintian --fail-on none --tag-display-limit 0 --display-info "$deb" >"$scratch/lintian" 2>&1 ||
        { cat "$scratch/lintian" >&2; fail "lintian did not run through"; }
    grep -v '^running with root privileges' "$scratch/lintian" || true
    errors=$(grep -c '^E: ' "$scratch/lintian" || true)
    warnings=$(grep -c '^W: ' "$scratch/lintian" || true)
    [ "$errors" -eq 0 ] || fail "lintian finds $errors errors in $(basename "$deb")"
    echo "lintian: no errors, $warnings warnings in $(basename "$deb")"
}

# The tests that speak the protocol, run against the installed server. A
# run against a server that is not there must fail first: otherwise the
# tests would not be using the variable, and would pass on the built server.
check_protocol() {
    local server=$1 program passed
    shift
    [ -x "$server" ] || fail "no installed server at $server"
    if ZORVIKSERVE=$scratch/missing "$1" >"$scratch/run.log" 2>&1; then
        fail "$(basename "$1") passes with ZORVIKSERVE naming no server"
    fi
    grep -qF "ZORVIKSERVE=$scratch/missing is not an executable file" "$scratch/run.log" ||
        { cat "$scratch/run.log" >&2; fail "$(basename "$1") does not say that ZORVIKSERVE names no server"; }
    # All at once, as ctest would run them, each with a log of its own. A
    # background job starts with SIGINT and SIGQUIT ignored, which the
    # client's tests of those signals would inherit: they get them back.
    local -A runs
    local failed=0 log
    for program; do
        (trap - INT QUIT; ZORVIKSERVE=$server exec "$program") >"$scratch/$(basename "$program").log" 2>&1 &
        runs[$program]=$!
    done
    for program; do
        log=$scratch/$(basename "$program").log
        if wait "${runs[$program]}"; then
            passed=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$log")
            echo "$(basename "$program"): ${passed:-?} passed against $server"
        else
            cat "$log" >&2
            echo "FAIL: $(basename "$program") fails against $server" >&2
            failed=1
        fi
    done
    [ $failed -eq 0 ] || fail "protocol tests fail against the installed server"
}

mode=${1:-}
shift || true
case $mode in
man) check_man "$@" ;;
install) check_install "$@" ;;
unit) check_unit "$@" ;;
deb) check_deb "$@" ;;
lintian) check_lintian "$@" ;;
protocol) check_protocol "$@" ;;
*) echo "usage: check.sh man|install|unit|deb|lintian|protocol ARGS..." >&2; exit 2 ;;
esac
