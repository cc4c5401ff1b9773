// What /proc says about a process (its state, its children, its descriptors
// and the CPU time it used) and about the TCP sockets of this network
// namespace. The tests and the benchmark read these from outside the server,
// so that they see what the kernel sees. No GoogleTest here: the benchmark
// builds this file too.
#pragma once

#include <netinet/tcp.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "deadline.h"

namespace zt {

// ---- Processes ----

// The one-letter state of pid ('R', 'S', 'T', 'Z', ...), or 0 when it is gone.
char processState(pid_t pid);
// The parent of pid, 0 when it is gone.
pid_t parentOf(pid_t pid);
// Whether pid has ended: it is gone, or a zombie its parent has not collected.
bool processEnded(pid_t pid);
// Waits until pid is in state ('T' stopped, 'Z' ended and not yet collected).
bool waitForState(pid_t pid, char state, Millis timeout = 10s);
// Waits until pid has ended.
bool waitForEnd(pid_t pid, Millis timeout = 10s);
// Whether pid is idle: asleep or stopped and traced by nothing, or gone; not
// in the middle of anything, such as the leak check at a sanitized
// process's exit, which stops (traces) its threads.
bool processIdle(pid_t pid);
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

// ---- Sockets ----

// A socket of the IPv4 TCP table, as the kernel's sock_diag gives it (the
// table of /proc/net/tcp, without reading all of it). state is the kernel's
// number, as <netinet/tcp.h> names them: TCP_LISTEN, TCP_TIME_WAIT, ...
struct TcpSocket {
    int localPort;
    int remotePort;
    int state;
    long sendQueue;     // bytes sent and not yet acknowledged, or not yet sent
    long receiveQueue;  // bytes received and not yet read
    std::string inode;
};
// The sockets of the network namespace that pid is in; this process's own for 0.
std::vector<TcpSocket> tcpSockets(pid_t pid = 0);
// How many sockets are in state, on local port (on any port for 0).
int socketsIn(int state, int port = 0);
// The one question of who listens where: the TCP port (port, or any for 0)
// that process pid listens on through its own descriptors, in whatever
// network namespace it is; for pid 0, that any socket of this process's
// namespace listens on. 0 when none does.
int listeningPort(pid_t pid, int port = 0);
// The TIME_WAIT sockets (IPv4 and IPv6) of the network namespace that pid is
// in, from its sockstat: cheap however many there are. -1 when unreadable.
long timeWaitCount(pid_t pid);

// ---- Users ----

// How many processes run as uid (by their real uid), on the whole machine.
int processesOf(uid_t uid);
// A uid (and the gid of the same number) for a test that runs a program as
// an unprivileged user: named in neither passwd nor group, running no
// process, and derived from this process's pid, so that tests running at
// the same time get different ones. A limit on the processes of a user
// counts every process of the uid on the machine, which for a shared one
// like nobody includes whatever else runs as it.
uid_t unusedUid();

// ---- Limits ----

// Raises this process's soft descriptor limit to at least want (capped by the
// hard limit); returns the limit now in force.
long raiseDescriptorLimit(long want);

}  // namespace zt
