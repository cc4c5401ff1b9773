#!/bin/sh
# Every signal a test sends goes through the harness's signalProcess, which
# refuses the pids that kill() spreads to a process group or, for -1, to
# every process on the machine. Fails on any other call of kill().
cd "$(dirname "$0")/.." || exit 2
found=$(grep -rnE '(^|[^_a-zA-Z:>.])kill[[:space:]]*\(' --include='*.cpp' --include='*.h' tests bench |
        grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' |
        grep -v '^tests/support/server_process.cpp:.*return kill(pid, sig) == 0;')
[ -z "$found" ] && exit 0
echo "signal these through signalProcess():"
echo "$found"
exit 1
