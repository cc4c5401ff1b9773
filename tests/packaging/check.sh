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
#   check.sh deb     SOURCE_DIR BUILD_DIR STAGE OUT
#                                          the .deb holds what the install holds,
#                                          the maintainer scripts of dist/debian
#                                          and the Depends of its binaries, and
#                                          its changelog is of its version; the
#                                          package stays in OUT
#   check.sh lintian OUT                   lintian finds no error or warning in the .deb
#   check.sh lifecycle OUT                 the .deb installs, removes and purges
#                                          cleanly, on a copy of this system in a
#                                          mount namespace of its own, with
#                                          systemd running and without it
#   check.sh completion STAGE              the installed bash completion offers
#                                          zorvik's options, commands and files
#   check.sh first-run SOURCE_DIR          on this system less the files of
#                                          libedit-dev, libgtest-dev and
#                                          libssl-dev, README's first command
#                                          builds both programs from a clean
#                                          copy and the server answers; the
#                                          test command fails naming them
#   check.sh protocol SERVER PROGRAM[=FILTER]...
#                                          the test programs pass with
#                                          ZORVIKSERVE=SERVER (the installed one),
#                                          those with a FILTER only its tests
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
    # The listing process formats its lines without printf, and the fatal
    # line is a named format that two routines share.
    plain "$src/man/zorvikserve.8" >"$scratch/page.txt"
    grep -ohE '((^|[^a-z_])printf\(|appendLine\([^"]*|define [A-Z_]+_LINE )"(Parent|Child|Error getting)[^"]*"' "$src"/src/*.cpp "$src"/src/*.h |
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
        echo "$prefix/share/doc/zorvikserve/NEWS.Debian.gz"
        echo "$prefix/bin/zorvik"
        echo "$prefix/share/man/man1/zorvik.1.gz"
        echo "$prefix/share/bash-completion/completions/zorvik"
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
        grep -qx "ExecStart=$prefix/sbin/zorvikserve -b 127.0.0.1 -p 49999" "$root$prefix/lib/systemd/system/zorvikserve.service" ||
            fail "the unit under $prefix does not start $prefix/sbin/zorvikserve"
        [ "$(stat -c %a "$root$prefix/lib/systemd/system/zorvikserve.service")" = 644 ] ||
            fail "the unit under $prefix is not mode 0644"
    done
    # The installed server is the one that was built, and the page is its page.
    local version
    version=$("$stage/usr/sbin/zorvikserve" --version) || fail "the installed server does not run"
    gzip -dc "$stage/usr/share/man/man8/zorvikserve.8.gz" | grep -F "\"$version\"" >/dev/null ||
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
    local src=$1 build=$2 stage=$3 out=$4 deb
    need dpkg-deb dpkg
    [ -d "$stage/usr" ] || fail "no staged install at $stage"
    rm -rf "$out"
    (cd "$scratch" && "$CPACK" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$scratch/cpack.log" 2>&1) ||
        { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
    deb=$(ls "$out"/*.deb)
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '/$' | sort >"$scratch/got"
    (cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$scratch/want"
    diff -u "$scratch/want" "$scratch/got" >&2 || fail "the package holds other files than the install"
    # The maintainer scripts are dist/debian's, executable; nothing else is
    # in the control part but dpkg's own files.
    dpkg-deb --ctrl-tarfile "$deb" | tar -tv | awk '$NF !~ /\/$/ { sub(/^\.\//, "", $NF); print $1, $NF }' |
        sort -k2 >"$scratch/control"
    local script
    for script in postinst prerm postrm; do
        grep -qx -- "-rwxr-xr-x $script" "$scratch/control" || fail "the package has no executable $script"
        dpkg-deb --info "$deb" "$script" | cmp -s - "$src/dist/debian/$script" ||
            fail "the package's $script is not dist/debian/$script"
    done
    if awk '{ print $2 }' "$scratch/control" | grep -vxE 'control|md5sums|shlibs|triggers|postinst|prerm|postrm' >&2; then
        fail "the package has control files of its own making"
    fi
    # Depends as dpkg-shlibdeps finds them: every library the binaries link.
    local depends library
    depends=$(dpkg-deb --field "$deb" Depends)
    for library in libc6 libstdc++6; do
        grep -qw -- "$library" <<<"$depends" || fail "Depends ($depends) leaves out $library"
    done
    if ldd "$stage/usr/bin/zorvik" | grep 'libedit\.so' >/dev/null; then
        grep -qw -- libedit2 <<<"$depends" || fail "the client links libedit, Depends ($depends) leaves out libedit2"
    fi
    # The changelog's newest entry is the release being packed.
    local version logged
    version=$(dpkg-deb --field "$deb" Version)
    logged=$(gzip -dc "$stage/usr/share/doc/zorvikserve/changelog.gz" | sed -nE '1s/^zorvikserve \(([^)]*)\).*/\1/p')
    [ "$logged" = "$version" ] || fail "the changelog's newest entry is '$logged', the package is $version"
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, $(wc -l <"$scratch/got") files, the same as the install; Depends: $depends"
}

# Errors and warnings fail the check; notes are shown.
check_lintian() {
    local out=$1 deb errors warnings
    need lintian lintian
    deb=$(ls "$out"/*.deb) || fail "no package in $out"
    lintian --fail-on none --tag-display-limit 0 --display-info "$deb" >"$scratch/lintian" 2>&1 ||
        { cat "$scratch/lintian" >&2; fail "lintian did not run through"; }
    grep -v '^running with root privileges' "$scratch/lintian" || true
    errors=$(grep -c '^E: ' "$scratch/lintian" || true)
    warnings=$(grep -c '^W: ' "$scratch/lintian" || true)
    [ "$errors" -eq 0 ] && [ "$warnings" -eq 0 ] ||
        fail "lintian finds $errors errors and $warnings warnings in $(basename "$deb")"
    echo "lintian: no errors and no warnings in $(basename "$deb")"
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
    # A PROGRAM=FILTER runs only the tests that the GoogleTest filter names.
    local -A runs
    local failed=0 log entry filter
    for entry; do
        program=${entry%%=*}
        filter=${entry#"$program"}
        (trap - INT QUIT; ZORVIKSERVE=$server exec "$program" ${filter:+"--gtest_filter=${filter#=}"}) \
            >"$scratch/$(basename "$program").log" 2>&1 &
        runs[$program]=$!
    done
    for entry; do
        program=${entry%%=*}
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

# The .deb installed, removed and purged in a private mount namespace where
# /usr, /etc and /var are overlays on the real ones and /run is empty, so that
# nothing reaches this system; once with systemd "running" (its directory in
# /run) and once without. systemctl and deb-systemd-invoke only log their
# calls there.
check_lifecycle() {
    local out=$1 deb systemd status
    need dpkg dpkg
    need unshare util-linux
    [ "$(id -u)" -eq 0 ] || skip "installing the package needs root"
    deb=$(ls "$out"/*.deb) || fail "no package in $out"
    ! dpkg-query -W zorvikserve >/dev/null 2>&1 || skip "zorvikserve is installed on this system"
    for systemd in absent running; do
        status=0
        in_own_mounts lifecycle-inside "$deb" "$systemd" || status=$?
        [ $status -eq 0 ] || exit $status
    done
}

# The calls the maintainer scripts made after the first seen, ';' after
# each; with "other", those that are not a reload of systemd's units
# (deb-systemd-helper reloads after it masks or purges a unit).
calls_since() {
    tail -n +$(($1 + 1)) /run/calls | sed 's/$/;/' | tr -d '\n' |
        if [ "${2:-}" = other ]; then sed -E 's/systemctl (--system )?daemon-reload;//g'; else cat; fi
}

# Where systemd does not run, a script calls nothing; where it runs, a step
# makes the calls it should and otherwise only reloads.
expect_calls() {
    local step=$1 seen=$2 want=$3 got
    if [ "$systemd" = absent ]; then
        got=$(calls_since "$seen")
        [ -z "$got" ] || fail "the $step called '$got' where systemd does not run"
    else
        got=$(calls_since "$seen" other)
        [ "$got" = "$want" ] || fail "the $step called '$(calls_since "$seen")', not '$want' and reloads"
    fi
}

# Runs this script's MODE ARGS... in a private mount namespace of its own,
# with the namespace it came from in ZORVIK_HOST_MOUNTS, so that the inside
# can refuse to mount anything where it would change this system.
in_own_mounts() {
    local host
    host=$(readlink /proc/self/ns/mnt) || fail "cannot tell this mount namespace"
    unshare --mount --propagation private true 2>/dev/null || skip "cannot make a mount namespace here"
    ZORVIK_HOST_MOUNTS=$host unshare --mount --propagation private --fork bash "$0" "$@"
}

# Inside a private mount namespace: each directory given becomes an overlay
# on itself, its changes kept in a tmpfs that goes with the namespace.
overlay_on() {
    local root=$scratch/overlay dir
    local here
    here=$(readlink /proc/self/ns/mnt) || fail "cannot tell this mount namespace"
    [ -n "${ZORVIK_HOST_MOUNTS:-}" ] && [ "$here" != "$ZORVIK_HOST_MOUNTS" ] ||
        fail "not in a mount namespace of its own: nothing may change this system"
    mkdir "$root"
    # The scratch directory can go only once the mounts are off it.
    trap "umount -l $* '$root' 2>/dev/null; rm -rf '$scratch'" EXIT
    mount -t tmpfs tmpfs "$root" || skip "cannot mount a tmpfs here"
    for dir; do
        mkdir "$root/${dir//\//_}.up" "$root/${dir//\//_}.work"
        mount -t overlay overlay -o "lowerdir=$dir,upperdir=$root/${dir//\//_}.up,workdir=$root/${dir//\//_}.work" "$dir" ||
            skip "cannot mount an overlay on $dir here"
    done
}

lifecycle_inside() {
    local deb=$1
    systemd=$2
    overlay_on /usr /etc /var
    mount -t tmpfs tmpfs /run || skip "cannot mount a tmpfs on /run here"
    trap "umount -l /usr /etc /var /run '$scratch/overlay' 2>/dev/null; rm -rf '$scratch'" EXIT
    local tool
    for tool in systemctl deb-systemd-invoke; do
        printf '#!/bin/sh\necho "%s $*" >>/run/calls\n' "$tool" >"/usr/bin/$tool"
        chmod 755 "/usr/bin/$tool"
    done
    touch /run/calls
    [ "$systemd" = absent ] || mkdir -p /run/systemd/system
    leftovers() { find /etc /var /usr \( -name '*zorvikserve*' -o -path '*/private/zorvikserve' \) -print | sort; }
    leftovers >"$scratch/before"

    local wants=/etc/systemd/system/multi-user.target.wants/zorvikserve.service seen
    dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed (systemd $systemd)"; }
    [ -x /usr/sbin/zorvikserve ] || fail "dpkg -i installed no server"
    [ ! -L "$wants" ] || fail "the install enabled the service"
    expect_calls install 0 ""
    [ "$systemd" = absent ] || grep -qx 'systemctl --system daemon-reload' /run/calls ||
        fail "the install did not reload systemd's units"

    # What a service that ran, and was enabled by hand, leaves.
    mkdir -p /var/lib/private/zorvikserve "${wants%/*}"
    echo stored >/var/lib/private/zorvikserve/stored.txt
    ln -s private/zorvikserve /var/lib/zorvikserve
    ln -s /lib/systemd/system/zorvikserve.service "$wants"

    seen=$(wc -l </run/calls)
    dpkg -r zorvikserve >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r failed (systemd $systemd)"; }
    [ ! -e /usr/sbin/zorvikserve ] || fail "dpkg -r left the server"
    [ -f /var/lib/zorvikserve/stored.txt ] || fail "dpkg -r removed the served files"
    [ ! -L /etc/systemd/system/zorvikserve.service ] || fail "dpkg -r masked the unit"
    expect_calls removal "$seen" "deb-systemd-invoke stop zorvikserve.service;"

    seen=$(wc -l </run/calls)
    dpkg -P zorvikserve >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -P failed (systemd $systemd)"; }
    expect_calls purge "$seen" ""
    ! dpkg-query -W zorvikserve >/dev/null 2>&1 || fail "dpkg still knows zorvikserve after the purge"
    [ ! -L "$wants" ] || fail "the purge left the enablement link"
    leftovers >"$scratch/after"
    diff -u "$scratch/before" "$scratch/after" >&2 || fail "the purge left files (systemd $systemd)"
    echo "systemd $systemd: install, remove and purge leave nothing behind; calls: '$(calls_since 0)'"
}

# Completions of whole command lines, as bash-completion works them out.
check_completion() {
    local stage=$1 script=/usr/share/bash-completion/bash_completion
    [ -f "$script" ] || skip "bash-completion is not installed (Debian package bash-completion)"
    local completion=$stage/usr/share/bash-completion/completions/zorvik
    [ -f "$completion" ] || fail "no completion at $completion"
    mkdir "$scratch/files" "$scratch/files/dir.d"
    touch "$scratch/files/note.txt"
    cd "$scratch/files"
    # bash-completion is written for interactive shells, not for set -eu.
    set +euo pipefail
    source "$script"
    source "$completion"
    local failed=0 line want got
    while IFS='|' read -r line want; do
        COMP_LINE=$line
        COMP_POINT=${#line}
        read -ra COMP_WORDS <<<"$line"
        [[ $line != *' ' ]] || COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        _zorvik
        got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
        if [ "$got" != "$want" ]; then
            echo "'$line' completes to '$got', not '$want'" >&2
            failed=1
        fi
    done <<'LINES'
zorvik --v|--verbose --version
zorvik -p 5000 --t|--timeout
zorvik host |cat cd get lcd ls mget mput put
zorvik host l|lcd ls
zorvik host cd /etc |cat cd get lcd ls mget mput put
zorvik -p 5000 host m|mget mput
zorvik host lcd |dir.d
zorvik host put n|note.txt
zorvik host get remote n|note.txt
zorvik -b n|note.txt
zorvik host -p |
LINES
    [ $failed -eq 0 ] || fail "the bash completion offers other words"
    echo "bash completion: options, commands and local files as expected"
}

# README's two commands, as README shows them.
first_command='cmake -S . -B build && cmake --build build -j"$(nproc)" && ./build/zorvikserve -b 127.0.0.1 -d'
test_command=".ci/setup && cmake -S . -B build -DZORVIK_BUILD_TESTS=ON -DZORVIK_LINE_EDITING=ON && cmake --build build -j\"\$(nproc)\" && ctest --test-dir build --output-on-failure -j\"\$(nproc)\" -LE '^(long|ports)\$'"
hidden_packages="libedit-dev libgtest-dev libssl-dev"

check_first_run() {
    local src=$1 status
    need dpkg-query dpkg
    need unshare util-linux
    [ "$(id -u)" -eq 0 ] || skip "hiding packages in a mount namespace needs root"
    local package
    for package in $hidden_packages; do
        dpkg-query -W "$package" >/dev/null 2>&1 || skip "$package is not installed here, nothing to hide"
    done
    grep -qxF "    $first_command" "$src/README.md" || fail "README.md does not show the first command: $first_command"
    grep -qxF "    $test_command" "$src/README.md" || fail "README.md does not show the test command: $test_command"
    # A clean copy: what the checkout holds, without any build folder.
    mkdir "$scratch/copy"
    if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$src" ls-files -z | tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$scratch/copy" -xf -
    else
        tar -C "$src" --exclude='./build*' -cf - . | tar -C "$scratch/copy" -xf -
    fi
    status=0
    in_own_mounts first-run-inside "$scratch/copy" || status=$?
    exit $status
}

first_run_inside() {
    local copy=$1
    overlay_on /usr
    # The packages' files go; dpkg still counts them installed, as on a
    # machine where someone removed them by hand, so the setup step finds
    # nothing to install and installs nothing.
    local file
    dpkg-query -L $hidden_packages | grep '^/usr/' | while read -r file; do
        [ -d "$file" ] || rm -f "$file"
    done
    [ ! -e /usr/include/histedit.h ] && [ ! -e /usr/include/gtest/gtest.h ] && [ ! -e /usr/include/openssl/evp.h ] ||
        fail "the headers are still there"

    cd "$copy"
    nproc() { echo 4; }
    local start=$SECONDS
    eval "${first_command% && ./build/zorvikserve*}" >"$scratch/first.log" 2>&1 ||
        { cat "$scratch/first.log" >&2; fail "the first command does not build without $hidden_packages"; }
    local took=$((SECONDS - start))
    [ -x build/zorvikserve ] && [ -x build/zorvik ] || fail "the first command did not build both programs"
    ! grep -q 'libedit' <(ldd build/zorvik) || fail "the client links libedit that is not there"
    build/zorvik --version | grep . >/dev/null || fail "the client does not run"

    # The server it built answers Q.
    local port reply server
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null) ||
        port=$((40000 + RANDOM % 10000))
    build/zorvikserve -b 127.0.0.1 -p "$port" -d >"$scratch/server.log" 2>&1 &
    server=$!
    local waited=0
    until grep -q '^Parent: listening with connection queue' "$scratch/server.log"; do
        kill -0 "$server" 2>/dev/null || { cat "$scratch/server.log" >&2; fail "the server did not start"; }
        [ $waited -lt 100 ] || { kill "$server"; fail "the server did not listen within 10 s"; }
        sleep 0.1
        waited=$((waited + 1))
    done
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'Q\n' >&3
    read -r -t 10 reply <&3 || true
    exec 3<&-
    kill "$server"
    wait "$server" 2>/dev/null || true
    [ "$reply" = A ] || fail "the built server answered Q with '$reply'"

    # The test command stops at configure and names every missing package.
    if eval "$test_command" >"$scratch/test.log" 2>&1; then
        fail "the test command passed without $hidden_packages"
    fi
    for package in $hidden_packages; do
        grep -q -- "$package" "$scratch/test.log" || { cat "$scratch/test.log" >&2; fail "the test command's failure does not name $package"; }
    done
    # With the tests asked for but no line editing required, the programs
    # build and the test run fails with the one test that names the packages.
    cmake -S . -B build -DZORVIK_BUILD_TESTS=ON -DZORVIK_LINE_EDITING=AUTO >"$scratch/configure.log" 2>&1 ||
        { cat "$scratch/configure.log" >&2; fail "configure with the tests on fails"; }
    grep -q 'libgtest-dev libssl-dev' "$scratch/configure.log" || fail "configure does not name libgtest-dev and libssl-dev"
    cmake --build build -j4 >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "the programs do not build with the tests on"; }
    if ctest --test-dir build >"$scratch/ctest.log" 2>&1; then
        fail "ctest passes without GoogleTest and OpenSSL"
    fi
    grep -q 'tests.absent' "$scratch/ctest.log" && grep -q '1 tests failed out of 1' "$scratch/ctest.log" ||
        { cat "$scratch/ctest.log" >&2; fail "ctest does not fail with the one test that names the packages"; }
    echo "without $hidden_packages: the first command built both programs in ${took} s (-j4), the server answered Q, the test command failed naming them"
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
lifecycle) check_lifecycle "$@" ;;
lifecycle-inside) lifecycle_inside "$@" ;;
completion) check_completion "$@" ;;
first-run) check_first_run "$@" ;;
first-run-inside) first_run_inside "$@" ;;
*) echo "usage: check.sh man|install|unit|deb|lintian|protocol|lifecycle|completion|first-run ARGS..." >&2; exit 2 ;;
esac
