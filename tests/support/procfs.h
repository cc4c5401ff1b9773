// What /proc says about a process: its state, its children, its descriptors
// and the CPU time it used; and about the TCP sockets of this network
// namespace. The load and fault tests read these from outside the server, so
// that they see what the kernel sees.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zt {

// The one-letter state of pid ('R', 'S', 'T', 'Z', ...), or 0 when it is gone.
char processState(pid_t pid);
// The children of parent (by their parent pid), with their states.
struct ChildProcess {
    pid_t pid;
    char state;
};
std::vector<ChildProcess> childrenOf(pid_t parent);
// The descriptors pid holds open, by number; empty when it cannot be read.
std::vector<int> openDescriptors(pid_t pid);
// User plus system CPU time of pid in clock ticks, -1 when it cannot be read.
long cpuTicks(pid_t pid);
// Raises this process's soft descriptor limit to at least want (capped by the
// hard limit); returns the limit now in force.
long raiseDescriptorLimit(long want);

// One IPv4 TCP socket of this network namespace, as /proc/net/tcp lists it.
struct TcpSocket {
    int localPort;
    int remotePort;
    int state;          // 0x01 established, 0x06 TIME_WAIT, 0x0A listening, ...
    long sendQueue;     // bytes sent and not yet acknowledged, or not yet sent
    long receiveQueue;  // bytes received and not yet read
};
std::vector<TcpSocket> tcpSockets();

}  // namespace zt
