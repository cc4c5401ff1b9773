#!/usr/bin/env bash
# The Debian package under a real systemd, run by CTest (label systemd):
#   under_systemd.sh SOURCE_DIR DEB_DIR [sanitized]
# A Debian container of this machine's release is booted with systemd as its
# PID 1 (systemd-nspawn, a network of its own), the package goes in with apt,
# and the unit is driven as an administrator drives it: start, an upgrade
# over an older build, a port that another program holds, quick restarts,
# SIGHUP with sessions open, stop, the guide's network drop-in with a
# stranger outside its allow-list, a server that crashes at every start,
# remove and purge.
#
# The container's root file system is made once with debootstrap from the
# Debian mirror that this machine's apt sources name, and kept in
# ZORVIK_CONTAINER_CACHE (/var/cache/zorvik-tests); each run boots an overlay
# of it, so that nothing of a run stays there. Exit status 77 (a skip)
# without root, systemd-nspawn, debootstrap or a mirror.
set -euo pipefail

SKIP=77
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit $SKIP; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian package $2)"; }

# What the container's root file system holds beyond debootstrap's minimal
# base: the init, the tool the checks use (ip), and the libraries and
# tools that the package depends on, so that a run downloads nothing.
base_packages=systemd,systemd-sysv,iproute2,procps,libedit2,libgcc-s1,libstdc++6
cache=${ZORVIK_CONTAINER_CACHE:-/var/cache/zorvik-tests}
# Addresses of the container's own network: its "LAN" address, a friend in
# the allow-list beside it, and a stranger on another network.
lan=10.251.1.1 friend=10.251.1.2 far=10.251.2.1 stranger=10.251.2.2

# The URI of the configured apt source that carries SUITE, from the one-line
# and the deb822 formats of /etc/apt.
mirror_of() {
    local suite=$1 file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        awk -v suite="$suite" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
            if ($(i + 1) == suite) { print $i; exit } }' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n" }
            { uri = ""; ok = 0; deb = 0
              for (i = 1; i <= NF; i++) {
                  if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
                  if ($i ~ /^URIs:/) { split($i, u, /[ \t]+/); uri = u[2] }
                  if ($i ~ /^Suites:/) { n = split($i, s, /[ \t]+/); for (j = 2; j <= n; j++) if (s[j] == suite) ok = 1 } }
              if (deb && ok && uri != "") { print uri; exit } }' "$file"
    done | head -n 1
}

# The root file system of the container, made once; concurrent runs wait for
# the one that makes it.
cached_root() {
    local release=$1 root mirror
    root=$cache/$release
    mkdir -p "$cache"
    exec 8>"$cache/lock"
    flock -w 900 8 || fail "another run held $cache/lock for 15 minutes"
    if [ "$(cat "$root.stamp" 2>/dev/null)" != "$base_packages" ] || [ ! -x "$root/lib/systemd/systemd" ]; then
        mirror=$(mirror_of "$release")
        [ -n "$mirror" ] || skip "no apt source for $release in /etc/apt to debootstrap from"
        echo "making the container's root file system in $root (once): debootstrap $release from the configured mirror"
        rm -rf "$root" "$root.new" "$root.stamp"
        debootstrap --variant=minbase --include="$base_packages" "$release" "$root.new" "$mirror" \
            >"$cache/debootstrap.log" 2>&1 || { tail -n 30 "$cache/debootstrap.log" >&2; fail "debootstrap failed; see $cache/debootstrap.log"; }
        # Package lists, for a dependency that the base lacks.
        chroot "$root.new" apt-get update -q >"$cache/apt-update.log" 2>&1 || true
        chroot "$root.new" apt-get clean
        mv "$root.new" "$root"
        echo "$base_packages" >"$root.stamp"
    fi
    exec 8>&-
}

# ---------------------------------------------------------------------------
# Inside a mount namespace of the run's own: the container and its checks.

work=
nspawn=
leader=

# A command in the container: its mounts, processes, host name, IPC and
# network, a clean environment, and a deadline.
cin() {
    timeout 120 nsenter -t "$leader" -m -p -u -i -n -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# apt-get in the container, but on this host's network, so that it reaches
# the mirror for a dependency that the cached root lacks.
capt() {
    timeout 300 nsenter -t "$leader" -m -p -u -i -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends "$@"
}
# The unit's status and its last lines in the journal, for a failure.
show_unit() {
    cin systemctl status --no-pager -n 0 zorvikserve.service >&2 || true
    cin journalctl -u zorvikserve.service --no-pager -n 15 >&2 || true
}
unit_property() { cin systemctl show -P "$1" zorvikserve.service; }

# Waits until COMMAND succeeds, at most SECONDS; fails with WHAT otherwise.
# Milliseconds since the epoch.
now_ms() {
    local t=${EPOCHREALTIME/./}
    echo $((t / 1000))
}

wait_until() {
    local seconds=$1 what=$2 deadline
    shift 2
    deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || fail "$what within $seconds s"
        sleep 0.1
    done
}

stop_container() {
    [ -n "$nspawn" ] || return 0
    if [ -n "$leader" ]; then
        timeout 10 nsenter -t "$leader" -m -p -u -i -- systemctl poweroff --no-block >/dev/null 2>&1 || true
    fi
    local deadline=$((SECONDS + 30))
    while kill -0 "$nspawn" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    # Still running: the run's own child, not yet collected, so its pid is
    # still its own.
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
    nspawn=
}

# Boots the container on an overlay of the cached root.
boot() {
    local lower=$1
    mkdir "$work/overlay"
    mount -t tmpfs tmpfs "$work/overlay" || skip "cannot mount a tmpfs here"
    mkdir "$work/overlay/up" "$work/overlay/work" "$work/root"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/overlay/up,workdir=$work/overlay/work" "$work/root" ||
        skip "cannot mount an overlay of $lower here"
    # debootstrap writes no hosts file; every client of the checks is named.
    printf '127.0.0.1\tlocalhost\n%s\tfriend\n%s\tstranger\n' "$friend" "$stranger" >"$work/root/etc/hosts"
    # No host D-Bus to register with (--register=no --keep-unit); bpf() for
    # IPAddressAllow=, which systemd skips without a word when it cannot load
    # the program; the unified cgroup hierarchy, as Debian boots.
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --register=no --keep-unit --private-network \
        --system-call-filter=bpf --console=read-only -M "zorvik-$$" -D "$work/root" -b \
        >"$work/boot.log" 2>&1 &
    nspawn=$!
    local deadline=$((SECONDS + 30)) child
    while [ -z "$leader" ]; do
        # The container's init: the child of systemd-nspawn that is PID 1 of
        # a namespace of its own (NSpid: host-pid 1).
        for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
            [ "$(awk '/^NSpid:/ { print NF, $NF }' /proc/"$child"/status 2>/dev/null)" = "3 1" ] && leader=$child
        done
        [ -n "$leader" ] && break
        kill -0 "$nspawn" 2>/dev/null || { cat "$work/boot.log" >&2; fail "systemd-nspawn ended at once"; }
        [ $SECONDS -lt $deadline ] || { cat "$work/boot.log" >&2; fail "no container within 30 s"; }
        sleep 0.1
    done
    wait_until 30 "no systemd manager socket in the container" \
        nsenter -t "$leader" -m -- test -S /run/systemd/private
    local state
    state=$(timeout 60 nsenter -t "$leader" -m -p -u -i -- systemctl is-system-running --wait 2>&1) || true
    [ "$state" = running ] || [ "$state" = degraded ] || { cat "$work/boot.log" >&2; fail "the container's systemd is '$state', not running"; }
    echo "booted: systemd $(cin systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') as PID 1 of the container, $state"
}

# A session held open in the container's network: each line written to
# NAME's descriptor is sent, and its reply, "<end>" when the server closed the
# connection, or "<timeout>", is appended to NAME.out.
open_session() {
    local name=$1
    mkfifo "$work/$name.in"
    : >"$work/$name.out"
    timeout 300 nsenter -t "$leader" -m -p -u -i -n -- bash -c 'exec 3<>/dev/tcp/127.0.0.1/49999 || exit 1
        while IFS= read -r line; do
            printf "%s\n" "$line" >&3 2>/dev/null
            if IFS= read -r -t 10 reply <&3; then echo "$reply"; elif [ $? -gt 128 ]; then echo "<timeout>"; else echo "<end>"; fi
        done' <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
    eval "exec {session_$name}>\"\$work/\$name.in\""
}
# Sends LINE in session NAME and echoes its reply.
in_session() {
    local name=$1 line=$2 fd count
    fd=session_$name
    count=$(wc -l <"$work/$name.out")
    printf '%s\n' "$line" >&"${!fd}"
    wait_until 15 "no reply to $line in session $name" more_lines_than "$count" "$work/$name.out"
    tail -n 1 "$work/$name.out"
}
more_lines_than() {
    [ "$(wc -l <"$2")" -gt "$1" ]
}
close_session() {
    eval "exec {session_$1}>&-"
}

# A client's Q to ADDRESS, as one connection, from the container's network
# or from namespace NS in it; echoes the reply.
quits() {
    local address=${1:-127.0.0.1} ns=${2:-}
    local client="exec 3<>/dev/tcp/$address/49999 && printf 'Q\n' >&3 && IFS= read -r -t 10 reply <&3 && echo \"\$reply\""
    if [ -n "$ns" ]; then
        cin ip netns exec "$ns" timeout 20 bash -c "$client" 2>&1 || true
    else
        cin timeout 20 bash -c "$client" 2>&1 || true
    fi
}
listening() {
    [ "$(unit_property ActiveState)" = active ] && [ "$(unit_property StatusText)" = "listening on ${1:-127.0.0.1} port 49999" ]
}
expect_serving() {
    local what=$1 address=${2:-127.0.0.1} state status reply
    state=$(unit_property ActiveState)
    status=$(unit_property StatusText)
    reply=$(quits "$address")
    [ "$state" = active ] && [ "$status" = "listening on $address port 49999" ] && [ "$reply" = A ] ||
        { show_unit; fail "$what: state '$state', status '$status', Q answered '$reply'"; }
}

# Failed for good: no restart pending, the start limit's line in the journal.
given_up() {
    [ "$(unit_property ActiveState)" = failed ] &&
        cin journalctl -u zorvikserve.service --no-pager -n 3 | grep -F 'Start request repeated too quickly' >/dev/null
}

leftovers() {
    cin find /etc /usr /var /run/systemd \( -path /var/log -prune \) -o \( -name '*zorvikserve*' -o -path '*/private/zorvikserve' \) -print |
        sort
}

# The network drop-in of the guide, for the LAN address of the container.
guide_drop_in() {
    local src=$1
    sed -n '/^\*\*Opening it to a network\.\*\*/,/^then /p' "$src/docs/operations.md" | sed -n 's/^    //p' |
        sed "s/192\.168\.10\.5/$lan/g; s|192\.168\.10\.0/24|${lan%.*}.0/24|g"
}

inside() {
    local src=$1 deb=$2 lower=$3
    work=$(mktemp -d "${TMPDIR:-/tmp}/zorviksd.XXXXXX")
    trap 'stop_container; umount -l "$work/root" "$work/overlay" 2>/dev/null; rm -rf "$work"' EXIT
    boot "$lower"

    local version old=1.0.0 pid
    version=$(dpkg-deb --field "$deb" Version)
    [ "$version" != "$old" ] || fail "the package is $old, the version of the older build"
    # An older build: the same package with the version that every build had
    # before the version moved with each build.
    mkdir "$work/old"
    dpkg-deb -R "$deb" "$work/old/tree"
    sed -i "s/^Version: .*/Version: $old/" "$work/old/tree/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$work/old/tree" "$work/root/root/zorvikserve_old.deb" >/dev/null
    cp "$deb" "$work/root/root/zorvikserve_new.deb"
    leftovers >"$work/before"

    # Installed, neither enabled nor started.
    capt install /root/zorvikserve_old.deb >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log" >&2; fail "apt-get install of the older build failed"; }
    [ "$(cin systemctl is-enabled zorvikserve.service || true)" = disabled ] || fail "the install enabled the service"
    [ "$(unit_property ActiveState)" = inactive ] || fail "the install started the service"

    # Active only once it listens: the first connection after the start is served.
    cin systemctl start zorvikserve.service || fail "systemctl start failed"
    expect_serving "right after systemctl start"
    echo "start: active, '$(unit_property StatusText)', the first client served at once"

    # The upgrade restarts the running server on the new build.
    pid=$(unit_property MainPID)
    capt install /root/zorvikserve_new.deb >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log" >&2; fail "apt-get install of the new build failed"; }
    grep -qF "Unpacking zorvikserve ($version) over ($old)" "$work/apt.log" ||
        { cat "$work/apt.log" >&2; fail "the upgrade did not unpack $version over $old"; }
    [ "$(unit_property MainPID)" != "$pid" ] || fail "the upgrade did not restart the running server"
    expect_serving "after the upgrade"
    echo "upgrade: $old to $version, the running server restarted on it"

    # A port that another program holds fails the start, and nothing retries.
    cin systemctl stop zorvikserve.service
    cin systemd-run -q --unit=zorvik-holder -p Type=notify -p DynamicUser=yes /usr/sbin/zorvikserve -b 127.0.0.1 -p 49999 ||
        fail "could not start the server that holds the port"
    local started took
    started=$(now_ms)
    if cin systemctl start zorvikserve.service 2>"$work/start.err"; then
        fail "systemctl start succeeded with the port held by another server"
    fi
    took=$(($(now_ms) - started))
    [ $took -le 5000 ] || fail "the failed start took $took ms"
    [ "$(unit_property ActiveState)" = failed ] && [ "$(unit_property Result)" = exit-code ] &&
        [ "$(unit_property NRestarts)" = 0 ] ||
        fail "after the failed start: $(cin systemctl show -p ActiveState -p SubState -p Result -p NRestarts zorvikserve.service | tr '\n' ' ')"
    cin systemctl status --no-pager -n 5 zorvikserve.service >"$work/status" || true
    grep -qF "Parent: Fatal error binding socket to port 49999 -> Address already in use" "$work/status" ||
        { cat "$work/status" >&2; fail "systemctl status does not show the bind's error"; }
    cin systemctl stop zorvik-holder.service
    echo "taken port: the start failed in $took ms, failed with exit-code and no restart, the bind's line in systemctl status"

    # Quick restarts, an administrator's: each one listens.
    cin systemctl start zorvikserve.service || fail "the start after the port came free failed"
    local i
    started=$(now_ms)
    for i in 1 2 3 4 5; do
        cin systemctl restart zorvikserve.service || fail "restart $i of 5 failed: $(unit_property Result)"
        expect_serving "after restart $i of 5"
    done
    echo "five quick restarts in $(($(now_ms) - started)) ms: each one served at once"

    # SIGHUP restarts the server and keeps the open sessions, a G in the
    # middle of its file among them; a stop then ends the sessions of both
    # servers.
    open_session old
    [ "$(in_session old C/)" = A ] || fail "the first session is not served"
    local served=$work/root/var/lib/private/zorvikserve reply
    head -c 32M /dev/urandom >"$served/big" && chmod 644 "$served/big"
    open_session fetch
    reply=$(in_session fetch D)
    [[ $reply =~ ^A[0-9]+$ ]] || fail "D answered '$reply'"
    # The reader takes the first 64 KiB, then waits for its go before it
    # reads the rest: the server is left writing the file across the restart.
    mkfifo "$work/root/root/go"
    cin timeout 120 bash -c "exec 4</dev/tcp/127.0.0.1/${reply#A} && head -c 65536 <&4 >/root/fetched.1 &&
        read -r go </root/go && cat <&4 >/root/fetched.2" &
    local reader=$!
    [ "$(in_session fetch Gbig)" = A ] || { show_unit; fail "the G of the large file was refused"; }
    wait_until 15 "the first part of the G did not arrive" test -s "$work/root/root/fetched.1"
    pid=$(unit_property MainPID)
    local hup
    hup=$(now_ms)
    cin systemctl kill --kill-whom=main --signal=SIGHUP zorvikserve.service
    wait_until 10 "no new server after SIGHUP" eval '[ "$(unit_property MainPID)" != "$pid" ] && listening'
    hup=$(($(now_ms) - hup))
    expect_serving "after SIGHUP"
    echo go >"$work/root/root/go"
    wait "$reader" || fail "the reader of the G ended with status $?"
    cmp -s "$served/big" <(cat "$work/root/root/fetched.1" "$work/root/root/fetched.2") ||
        fail "the G in flight across SIGHUP brought $(cat "$work/root/root/fetched."[12] | wc -c) bytes, not the file's 32 MiB"
    [ "$(in_session fetch Q)" = A ] || fail "the session of the G did not end with Q"
    [ "$(in_session old C/tmp)" = A ] || fail "the session opened before SIGHUP ended with it"
    open_session new
    [ "$(in_session new C/)" = A ] || fail "a session of the new server is not served"
    echo "SIGHUP: a new server listening $hup ms later (NRestarts $(unit_property NRestarts)); the older session served on, its G of 32 MiB whole"
    local cursor
    cursor=$(cin journalctl -u zorvikserve.service -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')
    cin systemctl stop zorvikserve.service || fail "systemctl stop failed"
    [ "$(in_session old C/)" = "<end>" ] && [ "$(in_session new C/)" = "<end>" ] ||
        fail "a session outlived the stop: $(cat "$work/old.out" "$work/new.out" | tr '\n' ' ')"
    [ -z "$(cin cat /sys/fs/cgroup/system.slice/zorvikserve.service/cgroup.procs 2>/dev/null)" ] ||
        fail "processes remain in the unit's control group after the stop"
    if cin journalctl -u zorvikserve.service --no-pager --after-cursor="$cursor" | grep -F "remains running after unit stopped" >&2; then
        fail "systemd saw sessions running on after the stop"
    fi
    close_session old
    close_session new
    close_session fetch
    echo "stop: both sessions ended, nothing left in the control group"

    # The guide's drop-in: the LAN address, its allow-list, a stranger, on
    # links made in the container's own network, never this host's.
    [ "$(cin readlink /proc/self/ns/net)" != "$(readlink /proc/self/ns/net)" ] ||
        fail "the container shares this host's network"
    cin ip link add zt-lan type veth peer name zt-friend
    cin ip link add zt-far type veth peer name zt-stranger
    local ns peer address gateway
    for ns in friend stranger; do
        cin ip netns add "$ns"
    done
    while read -r ns peer address gateway; do
        cin ip link set "zt-$ns" netns "$ns"
        cin ip netns exec "$ns" ip addr add "$address/24" dev "zt-$ns"
        cin ip netns exec "$ns" ip link set lo up
        cin ip netns exec "$ns" ip link set "zt-$ns" up
        cin ip netns exec "$ns" ip route add default via "$gateway"
        # The LAN address comes up only once the unit waits for it.
        [ "$gateway" = "$lan" ] || cin ip addr add "$gateway/24" dev "$peer"
        cin ip link set "$peer" up
    done <<EOF
friend zt-lan $friend $lan
stranger zt-far $stranger $far
EOF
    guide_drop_in "$src" >"$work/drop-in.conf"
    grep -q "^ExecStart=.* -b $lan" "$work/drop-in.conf" || { cat "$work/drop-in.conf" >&2; fail "the guide's drop-in has no -b for the LAN address"; }
    mkdir -p "$work/root/etc/systemd/system/zorvikserve.service.d"
    cp "$work/drop-in.conf" "$work/root/etc/systemd/system/zorvikserve.service.d/network.conf"
    # A network that is not yet online: network-online.target waits for
    # the LAN address, as a network manager's wait-online service does.
    local units=$work/root/etc/systemd/system
    printf '%s\n' '[Unit]' 'Before=network-online.target' '[Service]' 'Type=oneshot' 'TimeoutStartSec=30' \
        "ExecStart=/bin/sh -c 'until ip -4 addr show dev zt-lan | grep -q \"inet $lan/\"; do sleep 0.1; done'" \
        >"$units/zorvik-lan-online.service"
    mkdir -p "$units/network-online.target.wants"
    ln -s ../zorvik-lan-online.service "$units/network-online.target.wants/"
    cin systemctl daemon-reload
    cin systemctl stop network-online.target
    cin systemctl start --no-block zorvikserve.service
    wait_until 10 "the start did not wait for the network" eval '[ "$(cin systemctl is-active zorvik-lan-online.service)" = activating ]'
    [ "$(unit_property ActiveState)" = inactive ] || fail "with the network not online the unit is $(unit_property ActiveState)"
    cin ip addr add "$lan/24" dev zt-lan
    wait_until 15 "no server listening on $lan once the address came up" listening "$lan"
    [ "$(quits "$lan" friend)" = A ] || fail "the friend at $friend is not served"
    local status=0
    cin ip netns exec stranger timeout 3 bash -c "exec 3<>/dev/tcp/$lan/49999" 2>/dev/null || status=$?
    case $status in
    124) ;;
    0) fail "the stranger at $stranger was served: the allow-list is not in force" ;;
    *) fail "the stranger's connection was refused (status $status), not dropped" ;;
    esac
    cin systemctl status --no-pager zorvikserve.service >"$work/status" || true
    grep -qE '^ +IP: [0-9.]+[KMG]?B? in, ' "$work/status" || { cat "$work/status" >&2; fail "systemctl status shows no IP: line"; }
    echo "drop-in: listening on $lan once the address came up, the friend served, the stranger's connect timed out; $(grep -E '^ +IP:' "$work/status" | sed 's/^ *//')"
    rm -r "$work/root/etc/systemd/system/zorvikserve.service.d"

    # A server that dies by a signal at every start is restarted, and given
    # up once the start limit is reached.
    mkdir "$work/root/etc/systemd/system/zorvikserve.service.d"
    printf '%s\n' '[Service]' 'ExecStart=' "ExecStart=/bin/sh -c 'kill -SEGV \$\$\$\$'" \
        >"$work/root/etc/systemd/system/zorvikserve.service.d/crash.conf"
    cin systemctl daemon-reload
    cin systemctl stop zorvikserve.service
    cin systemctl reset-failed zorvikserve.service 2>/dev/null || true
    started=$(now_ms)
    cin systemctl start --no-block zorvikserve.service
    wait_until 30 "a server that crashes at every start was not given up" given_up
    echo "crash loop: given up after $(unit_property NRestarts) restarts in $(($(now_ms) - started)) ms"
    rm -r "$work/root/etc/systemd/system/zorvikserve.service.d"
    cin systemctl daemon-reload
    cin systemctl reset-failed zorvikserve.service 2>/dev/null || true

    # Remove leaves no mask, purge leaves nothing.
    capt remove zorvikserve >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
    [ "$(unit_property ActiveState)" = inactive ] || fail "the removal left the service $(unit_property ActiveState)"
    [ ! -e "$work/root/etc/systemd/system/zorvikserve.service" ] && [ ! -L "$work/root/etc/systemd/system/zorvikserve.service" ] ||
        fail "the removal masked the unit: $(ls -l "$work/root/etc/systemd/system/zorvikserve.service")"
    [ -d "$work/root/var/lib/private/zorvikserve" ] || fail "the removal took the served directory"
    # The same server installed by hand under /usr/local, as README's install
    # does, starts after the removal.
    local tree=$work/old/tree local=$work/root/usr/local
    mkdir -p "$local/lib/systemd/system" "$local/sbin"
    cp "$tree/usr/sbin/zorvikserve" "$local/sbin/"
    sed 's|^ExecStart=/usr/sbin/|ExecStart=/usr/local/sbin/|' "$tree/usr/lib/systemd/system/zorvikserve.service" \
        >"$local/lib/systemd/system/zorvikserve.service"
    cin systemctl daemon-reload
    cin systemctl start zorvikserve.service || { show_unit; fail "a unit installed under /usr/local does not start after the removal"; }
    expect_serving "under /usr/local after the removal"
    cin systemctl stop zorvikserve.service
    rm "$local/sbin/zorvikserve" "$local/lib/systemd/system/zorvikserve.service"
    cin systemctl daemon-reload
    capt purge zorvikserve >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
    leftovers >"$work/after"
    diff -u "$work/before" "$work/after" >&2 || fail "the purge left files"
    echo "remove: stopped, no mask (a unit under /usr/local then starts), the served files kept; purge: nothing left"
}

mode=${1:-}
if [ "$mode" = inside ]; then
    shift
    inside "$@"
    exit 0
fi

src=$1 debs=$2 sanitized=${3:-}
[ -z "$sanitized" ] || skip "a sanitized build: its reports would stay in the container; the plain build's run covers the unit"
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
need systemd-nspawn systemd-container
need debootstrap debootstrap
need nsenter util-linux
need unshare util-linux
need dpkg-deb dpkg
[ -d /sys/fs/cgroup/unified ] || [ -f /sys/fs/cgroup/cgroup.controllers ] || skip "no cgroup v2 hierarchy for the container's systemd"
deb=$(ls "$debs"/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in $debs"
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || skip "this system names no Debian release (VERSION_CODENAME) to boot"
cached_root "$release"
exec unshare --mount --propagation private --fork bash "$0" inside "$src" "$deb" "$cache/$release"
