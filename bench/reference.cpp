// Reference figures of this machine: the fastest a 512-byte copy loop moves a
// file over TCP between the hosts the bench uses, the cost of a fork, and
// the memory of processes.
// The server cannot beat these; the bench reports it as a share of them.
#include "bench.h"

#include "procfs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

constexpr size_t smallChunk = 512;          // what the server moves per call
constexpr size_t bigChunk = 64 * 1024;      // what a client moves per call
constexpr double mebibyte = 1024.0 * 1024.0;

ssize_t writeAll(int fd, const char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

sockaddr_in hostAddress(const std::string &host, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        a.sin_addr.s_addr = htonl(INADDR_NONE);
    return a;
}

// A TCP socket of the server's network namespace: a socket belongs to the
// namespace of the thread that makes it, so this thread enters the server's
// for the socket call only and comes back.
int serverSocket(const Target &target)
{
    if (target.serverNet < 0)
        return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0)
        return -1;
    int fd = -1;
    if (setns(target.serverNet, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int saved = errno;
        if (setns(own, CLONE_NEWNET) != 0) {
            fprintf(stderr, "bench: cannot return to the clients' network namespace: %s\n", strerror(errno));
            abort();
        }
        errno = saved;
    }
    close(own);
    return fd;
}

// A listening socket on the server's address, in its network, with a port
// of the system's choosing.
int listenAsServer(const Target &target, int *port)
{
    int fd = serverSocket(target);
    if (fd < 0)
        return -1;
    sockaddr_in a = hostAddress(target.host, 0);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, 1) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) < 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connectToServer(const Target &target, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = hostAddress(target.host, port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The forked peer of a limit loop: accepts one connection and runs body on
// it, then exits. Only system calls in the child, since the parent may have
// threads.
template <typename Body> pid_t forkPeer(int listener, Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        int connection = accept(listener, nullptr, nullptr);
        close(listener);
        _exit(connection >= 0 && body(connection) ? 0 : 1);
    }
    return pid;
}

bool reapedCleanly(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Spread spread(std::vector<double> samples)
{
    Spread s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(i, samples.size() - 1)];
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = samples.back();
    return s;
}

double forkCost(int count)
{
    std::vector<double> batches;
    for (int batch = 0; batch < 5; batch++) {
        auto start = Clock::now();
        for (int i = 0; i < count; i++) {
            pid_t pid = fork();
            if (pid == 0)
                _exit(0);
            if (pid < 0)
                return -1;
            waitpid(pid, nullptr, 0);
        }
        batches.push_back(secondsSince(start) / count);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

double downloadLimit(const Target &target, const std::string &path, uint64_t size)
{
    int port = 0;
    int listener = listenAsServer(target, &port);
    if (listener < 0)
        return -1;
    // The sender does what the server's G does: 512 bytes per read and write.
    pid_t sender = forkPeer(listener, [&](int connection) {
        int file = open(path.c_str(), O_RDONLY);
        if (file < 0)
            return false;
        char chunk[smallChunk];
        ssize_t count;
        while ((count = read(file, chunk, sizeof chunk)) > 0)
            if (writeAll(connection, chunk, static_cast<size_t>(count)) < 0)
                return false;
        close(file);
        close(connection);
        return count == 0;
    });
    close(listener);
    if (sender < 0)
        return -1;

    auto start = Clock::now();
    int fd = connectToServer(target, port);
    uint64_t received = 0;
    if (fd >= 0) {
        std::vector<char> buffer(bigChunk);
        ssize_t count;
        while ((count = read(fd, buffer.data(), buffer.size())) > 0)
            received += static_cast<uint64_t>(count);
        close(fd);
    }
    double seconds = secondsSince(start);
    if (!reapedCleanly(sender) || received != size)
        return -1;
    return static_cast<double>(size) / mebibyte / seconds;
}

double uploadLimit(const Target &target, const std::string &path, uint64_t size)
{
    int port = 0;
    int listener = listenAsServer(target, &port);
    if (listener < 0)
        return -1;
    unlink(path.c_str());
    // The receiver does what the server's P does: 512 bytes per read and
    // write into a new file, then it closes the connection.
    pid_t receiver = forkPeer(listener, [&](int connection) {
        int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (file < 0)
            return false;
        char chunk[smallChunk];
        ssize_t count;
        while ((count = read(connection, chunk, sizeof chunk)) > 0)
            if (writeAll(file, chunk, static_cast<size_t>(count)) < 0)
                return false;
        close(file);
        close(connection);
        return count == 0;
    });
    close(listener);
    if (receiver < 0)
        return -1;

    std::vector<char> buffer(bigChunk, 'u');
    auto start = Clock::now();
    int fd = connectToServer(target, port);
    bool sent = fd >= 0;
    for (uint64_t left = size; sent && left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        sent = writeAll(fd, buffer.data(), n) >= 0;
        left -= n;
    }
    if (fd >= 0) {
        // The receiver's close tells that it has written everything.
        shutdown(fd, SHUT_WR);
        char rest[16];
        while (read(fd, rest, sizeof rest) > 0) {
        }
        close(fd);
    }
    double seconds = secondsSince(start);
    bool clean = reapedCleanly(receiver);
    struct stat st {};
    bool whole = stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
    unlink(path.c_str());
    if (!sent || !clean || !whole)
        return -1;
    return static_cast<double>(size) / mebibyte / seconds;
}

std::vector<pid_t> liveChildren(pid_t pid)
{
    std::vector<pid_t> children;
    for (auto &child : zt::childrenOf(pid))
        if (child.state != 'Z' && child.state != 'X')
            children.push_back(child.pid);
    return children;
}

Memory processMemory(pid_t pid)
{
    Memory total;
    std::vector<pid_t> all = liveChildren(pid);
    all.insert(all.begin(), pid);
    for (pid_t each : all) {
        std::ifstream rollup("/proc/" + std::to_string(each) + "/smaps_rollup");
        if (!rollup)
            continue;
        bool counted = false;
        for (std::string line; std::getline(rollup, line);) {
            long kib = 0;
            if (sscanf(line.c_str(), "Pss: %ld kB", &kib) == 1) {
                total.pssKiB += kib;
                counted = true;
            } else if (sscanf(line.c_str(), "Private_Dirty: %ld kB", &kib) == 1) {
                total.privateDirtyKiB += kib;
            }
        }
        total.processes += counted ? 1 : 0;
    }
    return total;
}

namespace {

// What one process's stat line counts of it and of its children already
// collected: user plus system CPU (fields 14 to 17) in seconds, and minor
// page faults (fields 10 and 11); zero when it cannot be read.
Usage ownAndCollected(pid_t pid)
{
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold spaces; the fields after it
    // start with the state, field 3.
    size_t end = line.rfind(')');
    if (end == std::string::npos)
        return usage;
    std::istringstream fields(line.substr(end + 1));
    std::string skip;
    for (int field = 3; field < 10; field++)
        fields >> skip;
    double faults[2] = {0, 0};
    fields >> faults[0] >> faults[1] >> skip >> skip;
    double ticks[4] = {0, 0, 0, 0};
    fields >> ticks[0] >> ticks[1] >> ticks[2] >> ticks[3];
    if (!fields)
        return usage;
    usage.cpu = (ticks[0] + ticks[1] + ticks[2] + ticks[3]) / static_cast<double>(sysconf(_SC_CLK_TCK));
    usage.faults = faults[0] + faults[1];
    return usage;
}

// The time pid's one thread has run, from the scheduler's own account in
// nanoseconds; NAN where the kernel keeps none.
double ownRunTime(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = NAN;
    if (!(schedstat >> nanoseconds))
        return NAN;
    return nanoseconds / 1e9;
}

}  // namespace

Usage serverUsage(pid_t pid)
{
    Usage total = ownAndCollected(pid);
    total.parentCpu = ownRunTime(pid);
    for (auto &child : zt::childrenOf(pid)) {
        Usage usage = ownAndCollected(child.pid);
        total.cpu += usage.cpu;
        total.faults += usage.faults;
    }
    return total;
}

bool makeFile(const std::string &path, uint64_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<char> block(bigChunk);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('a' + i % 26);
    bool ok = true;
    for (uint64_t left = size; ok && left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        ok = writeAll(fd, block.data(), n) >= 0;
        left -= n;
    }
    ok = close(fd) == 0 && ok;
    // Read it once so that every measurement finds it in page cache.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t seen = 0;
    ssize_t count;
    while ((count = read(fd, block.data(), block.size())) > 0)
        seen += static_cast<uint64_t>(count);
    close(fd);
    return ok && seen == size;
}

int freePort()
{
    int port = 0;
    int fd = listenAsServer(Target{}, &port);
    if (fd < 0)
        return -1;
    close(fd);
    return port;
}

}  // namespace bench
