// zorvik_listening PID PORT [SECONDS]: waits until process PID listens on
// TCP port PORT (through its own descriptors, in its own network namespace),
// for bench/run and bench/cluster, which start servers and must know when
// they are up. Exit status 0 once it listens, 1 when the process has ended,
// 2 after SECONDS (10 by default) without either, 64 for a bad argument.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "procfs.h"

int main(int argc, char **argv)
{
    long pid = argc == 3 || argc == 4 ? std::strtol(argv[1], nullptr, 10) : 0;
    int port = argc == 3 || argc == 4 ? std::atoi(argv[2]) : 0;
    int seconds = argc == 4 ? std::atoi(argv[3]) : 10;
    if (pid <= 0 || port <= 0 || port > 65535 || seconds <= 0) {
        std::fprintf(stderr, "usage: zorvik_listening PID PORT [SECONDS]\n");
        return 64;
    }
    bool ended = false;
    bool listening = zt::eventually(
        [&] {
            ended = zt::processEnded(static_cast<pid_t>(pid));
            return ended || zt::listeningPort(static_cast<pid_t>(pid), port) > 0;
        },
        zt::Millis(seconds * 1000L));
    return !listening ? 2 : ended ? 1 : 0;
}
