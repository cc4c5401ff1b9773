// The load generator of bench/run: reference loops measured on this machine
// and the loads driven through the client library, side by side in one run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// Percentiles of latencies in milliseconds; all zero for no samples.
struct Spread {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};
Spread spread(std::vector<double> samples);

// --- reference.cpp: what this machine can do without the server ---

// Seconds for one fork, _exit and waitpid of a small process: the median of
// a few batches of count.
double forkCost(int count);

struct Target;

// MiB/s of the download limit: a forked sender copies path (already in page
// cache) to a TCP connection in 512-byte reads and writes; this process
// reads it 64 KiB at a time. Negative when the loop failed. The sender
// listens where the server does (target's host and network), so the loop
// takes the same path as the server's transfers.
double downloadLimit(const Target &target, const std::string &path, uint64_t size);
// MiB/s of the upload limit: this process writes size bytes in 64 KiB
// writes; a forked receiver, placed like the sender above, reads 512 bytes
// at a time and writes them to path. Timed until the receiver has written
// everything and closed.
double uploadLimit(const Target &target, const std::string &path, uint64_t size);

// Sum of Pss and of Private_Dirty, in KiB, over pid and its live children.
struct Memory {
    long pssKiB = 0;
    long privateDirtyKiB = 0;
    int processes = 0;
};
Memory processMemory(pid_t pid);
// What pid and every child it has had used so far: CPU seconds (user and
// system), its own, its collected children's, and those of the children it
// still has, live or ended; minor page faults counted the same way; and
// pid's own CPU alone, to the nanosecond where the kernel keeps it. Each
// process's CPU is in clock ticks, so the children not yet collected should
// be few.
struct Usage {
    double cpu = 0;
    double parentCpu = 0;
    double faults = 0;
};
Usage serverUsage(pid_t pid);
// The live (not zombie) children of pid.
std::vector<pid_t> liveChildren(pid_t pid);

// Writes size bytes of a fixed pattern to path and reads it back once, so
// that it sits in page cache. False on any error.
bool makeFile(const std::string &path, uint64_t size);
// A TCP port on 127.0.0.1 that nothing listens on right now, in this
// process's network namespace.
int freePort();

// --- load.cpp: the server, through the client library ---

struct Target {
    std::string host = "127.0.0.1";  // the server's address (dotted IPv4)
    int port = 0;
    std::string dir;  // the server's working directory
    pid_t serverPid = -1;
    // The server's network namespace when it is not this process's (the
    // server and the clients on two hosts), else -1.
    int serverNet = -1;
    // Local addresses that sessions connect from, one after another; empty
    // for the system's choice. A balancer that hashes the source address
    // needs many to spread the sessions over its hosts.
    std::vector<std::string> sources;
};

struct Throughput {
    double mibPerSecond = -1;  // negative when the transfer failed
    std::string error;
};
// G of name (size bytes) in one session.
Throughput downloadRate(const Target &target, const std::string &name, uint64_t size);
// P of size bytes as name; returns once the server has written them all.
Throughput uploadRate(const Target &target, const std::string &name, uint64_t size);

enum class SessionKind { get, list };

// One second of a sustained load.
struct Second {
    int second = 0;
    long transfers = 0;
    long timeWait = 0;  // the server's sockets in TIME_WAIT at its end
};

struct LoadResult {
    long sessions = 0;
    long transfers = 0;
    long failures = 0;
    double seconds = 0;
    Spread latency;        // whole session, ms
    Spread connectLatency; // connect only, ms (burst)
    std::string firstError;
    long peakTimeWait = 0; // sustained only
    std::vector<Second> perSecond; // sustained only
};

// clients threads running whole sessions (connect, D, G of smallName or D,
// L, then Q) back to back for seconds or until maxSessions have started.
LoadResult sessionRate(const Target &target, SessionKind kind, int clients, double seconds, long maxSessions,
                       const std::string &smallName, uint64_t smallSize);
// rounds of clients sessions that all connect at the same instant.
LoadResult burst(const Target &target, int clients, int rounds, const std::string &smallName,
                 uint64_t smallSize);
// clients threads doing transfersPerSession small G's per session, for seconds.
LoadResult sustained(const Target &target, int clients, double seconds, int transfersPerSession,
                     const std::string &smallName, uint64_t smallSize);

// Waits until the server has no live child, then opens and closes one
// connection: a server that collects its ended children after each accept
// has then collected all but that connection's, whose figures serverUsage
// reads from its own stat line while it waits to be collected.
void collectAllButOne(const Target &target);

struct IdleMemory {
    int sessions = 0;
    Memory before;
    Memory after;
    std::string error;
};
// Opens sessions idle sessions (each has answered a C) and measures the
// server's processes before and with them.
IdleMemory idleSessions(const Target &target, pid_t serverPid, int sessions);

// --- cluster.cpp: the session rate alone, for bench/cluster ---

// zorvik_bench --session-rate ...: one timed level of 4 KiB G sessions,
// printed as one line of figures.
int sessionRateMain(int argc, char *argv[]);

}  // namespace bench
