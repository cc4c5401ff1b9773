#!/bin/sh
# Every signal a test sends goes through a pidfd, in tests/support/process.cpp
# alone: Process::signal for a process the test started, signalProcess for
# one of their descendants. kill() could reach a process that got a pid
# after its owner ended, or for 0 and -1 a process group or the whole
# machine. Fails on any call of kill() or pidfd_send_signal elsewhere. The
# one other way is tests/support/lab.cpp's: a cgroup.kill of a cgroup the
# test made for a process it started.
cd "$(dirname "$0")/.." || exit 2
found=$( (grep -rnE '(^|[^_a-zA-Z:>.])kill[[:space:]]*\(' --include='*.cpp' --include='*.h' tests bench;
          grep -rn 'pidfd_send_signal' --include='*.cpp' --include='*.h' tests bench |
          grep -v '^tests/support/process\.cpp:';
          grep -rn 'cgroup\.kill' --include='*.cpp' --include='*.h' tests bench | grep -v '^tests/support/lab\.cpp:') |
        grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
[ -z "$found" ] && exit 0
echo "signal these through Process::signal() or signalProcess():"
echo "$found"
exit 1
