#!/usr/bin/env bash
# The run's last test: no process that a test of this run started is left.
# Every process a test program starts carries ZORVIK_TEST_RUN=PID.START in
# its environment, naming the ctest that runs it by its pid and start time
# (tests/support/lab.cpp); this looks for that entry in every process's
# environment, its own and its ancestors' left out. Another run's processes
# name another ctest, so runs side by side do not see each other's.
set -u

# The nearest ctest above this script, named as lab.cpp names it.
run=""
pid=$$
while [ "$pid" -gt 1 ] && stat=$(cat "/proc/$pid/stat" 2>/dev/null); do
    comm=${stat#*(}
    comm=${comm%)*}
    # shellcheck disable=SC2086 # the fields after the command name
    set -- ${stat##*) }
    if [ "$comm" = ctest ]; then
        run="$pid.${20}"
        break
    fi
    pid=$2
done
if [ -z "$run" ]; then
    echo "not run by ctest: no run to look for"
    exit 0
fi

own=" $$ "
pid=$$
while [ "$pid" -gt 1 ] && stat=$(cat "/proc/$pid/stat" 2>/dev/null); do
    set -- ${stat##*) }
    pid=$2
    own="$own$pid "
done

left=0
for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    case "$own" in *" $pid "*) continue ;; esac
    if grep -qzx "ZORVIK_TEST_RUN=$run" "$environ" 2>/dev/null; then
        echo "left running: pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
        left=$((left + 1))
    fi
done
# The cgroups of test programs that are gone (killed at their time limit)
# still hold what their tests left: ended here, all at once, as the
# program would have.
mountPoint=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' \
    /proc/self/mountinfo | head -n 1)
group=$(sed -n 's/^0:://p' /proc/self/cgroup)
if [ -n "$mountPoint" ] && [ "$(id -u)" -eq 0 ]; then
    for dir in "$mountPoint${group%/}"/zorviktest.*; do
        [ -d "$dir" ] && [ ! -d "/proc/${dir##*.}" ] || continue
        echo "ending what the gone test program ${dir##*.} left: $(cat "$dir"/cgroup.procs "$dir"/*/cgroup.procs 2>/dev/null | wc -l) processes"
        echo 1 >"$dir/cgroup.kill"
        for tries in $(seq 1 100); do grep -q "populated 1" "$dir/cgroup.events" || break; sleep 0.1; done
        rmdir "$dir"/*/ "$dir" 2>/dev/null
    done
fi

if [ "$left" -gt 0 ]; then
    echo "FAIL: $left processes of this run (ctest $run) outlived their tests" >&2
    exit 1
fi
echo "no process of this run (ctest $run) is left"
