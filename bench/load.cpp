// The loads: the server driven through the client library, as clients use
// it. Every loop is bounded by a deadline and by a count, and every session
// has the client's time limit on each wait.
#include "bench.h"
#include "procfs.h"

#include "zorvik_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace bench {

namespace {

using std::chrono::milliseconds;

constexpr double mebibyte = 1024.0 * 1024.0;
constexpr milliseconds clientTimeout{10000};
// No load loop runs more sessions than this, whatever the machine's speed.
constexpr long sessionCap = 5000000;

// Every transfer of every thread, for the progress lines of long loads.
std::atomic<long> transfersSoFar{0};
// A load stops early after this many failed sessions. A failed data
// connection leaves its server child waiting a minute for it, so a load that
// fails at full speed would otherwise pile up processes by the ten thousand.
constexpr long failureCap = 200;
std::atomic<long> failuresSoFar{0};

double millisecondsSince(Clock::time_point start) { return secondsSince(start) * 1000.0; }

// What one thread of a load saw; merged after the threads are joined.
struct Tally {
    long sessions = 0;
    long transfers = 0;
    long failures = 0;
    std::vector<double> latency;
    std::vector<double> connectLatency;
    std::string firstError;

    void fail(const char *step, const zorvik::Result &result)
    {
        failures++;
        failuresSoFar++;
        if (firstError.empty())
            firstError = std::string(step) + ": " + result.message;
    }
};

LoadResult merge(std::vector<Tally> &tallies, double seconds)
{
    LoadResult total;
    std::vector<double> latency;
    std::vector<double> connectLatency;
    for (Tally &t : tallies) {
        total.sessions += t.sessions;
        total.transfers += t.transfers;
        total.failures += t.failures;
        latency.insert(latency.end(), t.latency.begin(), t.latency.end());
        connectLatency.insert(connectLatency.end(), t.connectLatency.begin(), t.connectLatency.end());
        if (total.firstError.empty())
            total.firstError = t.firstError;
    }
    if (total.failures >= failureCap)
        total.firstError += " (the load stopped after " + std::to_string(total.failures) + " failures)";
    total.seconds = seconds;
    total.latency = spread(std::move(latency));
    total.connectLatency = spread(std::move(connectLatency));
    return total;
}

// G of a small file into memory, checked for its size.
bool fetchSmall(zorvik::Session &session, const std::string &name, uint64_t size, Tally &tally)
{
    uint64_t received = 0;
    zorvik::Result result = session.get(name, [&](const char *, size_t n) {
        received += n;
        return true;
    });
    if (result && received != size)
        result = zorvik::Result::failure(zorvik::ErrorKind::connection,
                                         "short file: " + std::to_string(received) + " bytes");
    if (!result) {
        tally.fail("G", result);
        return false;
    }
    tally.transfers++;
    transfersSoFar++;
    return true;
}

bool listOnce(zorvik::Session &session, Tally &tally)
{
    std::string listing;
    zorvik::Result result = session.list(listing);
    if (result && listing.empty())
        result = zorvik::Result::failure(zorvik::ErrorKind::connection, "empty listing");
    if (!result) {
        tally.fail("L", result);
        return false;
    }
    tally.transfers++;
    return true;
}

// Q, then the server's close before ours. A client on another host may
// close first without harm, but when the bench runs server and clients on
// one host both ends share one port range, and the TIME_WAIT of the side
// that closes first would hold a port of it for a minute: the server's, like
// a remote client's, keeps only the server's port.
zorvik::Result quitAfterServer(zorvik::Session &session)
{
    zorvik::Result result = session.request("Q");
    if (result) {
        auto deadline = Clock::now() + clientTimeout;
        char rest[64];
        for (;;) {
            pollfd ready{session.controlFd(), POLLIN, 0};
            int left = static_cast<int>(
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || poll(&ready, 1, left) <= 0) {
                result = zorvik::Result::failure(zorvik::ErrorKind::connection, "no close after Q");
                break;
            }
            ssize_t n = recv(session.controlFd(), rest, sizeof rest, 0);
            if (n == 0)
                break;
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                result = zorvik::Result::failure(zorvik::ErrorKind::connection, strerror(errno));
                break;
            }
        }
    }
    session.close();
    return result;
}

// The address the next session connects from.
std::string nextSource(const Target &target)
{
    static std::atomic<size_t> next{0};
    return target.sources.empty() ? "" : target.sources[next++ % target.sources.size()];
}

// One whole session: connect, transfers, Q. Records its latency on success.
void runSession(const Target &target, SessionKind kind, int transfers, const std::string &name,
                uint64_t size, Clock::time_point start, Tally &tally)
{
    zorvik::Session session;
    session.setTimeout(clientTimeout);
    zorvik::Result result = session.connect(target.host, target.port, nextSource(target));
    if (!result) {
        tally.fail("connect", result);
        return;
    }
    tally.connectLatency.push_back(millisecondsSince(start));
    for (int i = 0; i < transfers; i++) {
        bool ok = kind == SessionKind::get ? fetchSmall(session, name, size, tally) : listOnce(session, tally);
        if (!ok)
            return;
    }
    result = quitAfterServer(session);
    if (!result) {
        tally.fail("Q", result);
        return;
    }
    tally.sessions++;
    tally.latency.push_back(millisecondsSince(start));
}

// Runs body(tally, index) on clients threads that start together.
template <typename Body> std::vector<Tally> onThreads(int clients, Body body)
{
    std::vector<Tally> tallies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&, i] { body(tallies[static_cast<size_t>(i)], i); });
    for (std::thread &t : threads)
        t.join();
    return tallies;
}

}  // namespace

Throughput downloadRate(const Target &target, const std::string &name, uint64_t size)
{
    Throughput out;
    zorvik::Session session;
    session.setTimeout(clientTimeout);
    zorvik::Result result = session.connect(target.host, target.port);
    uint64_t received = 0;
    auto start = Clock::now();
    if (result)
        result = session.get(name, [&](const char *, size_t n) {
            received += n;
            return true;
        });
    double seconds = secondsSince(start);
    if (result)
        result = session.quit();
    if (!result)
        out.error = result.message;
    else if (received != size)
        out.error = "received " + std::to_string(received) + " of " + std::to_string(size) + " bytes";
    else
        out.mibPerSecond = static_cast<double>(size) / mebibyte / seconds;
    return out;
}

Throughput uploadRate(const Target &target, const std::string &name, uint64_t size)
{
    Throughput out;
    zorvik::Session session;
    session.setTimeout(clientTimeout);
    zorvik::Result result = session.connect(target.host, target.port);
    static const std::vector<char> pattern(1 << 20, 'p');
    uint64_t left = size;
    auto start = Clock::now();
    // put returns once the server has closed the data connection, that is
    // after it has written every byte to the file.
    if (result)
        result = session.put(
            name,
            [&](char *data, size_t room) -> ssize_t {
                size_t n = static_cast<size_t>(std::min<uint64_t>({left, room, pattern.size()}));
                memcpy(data, pattern.data(), n);
                left -= n;
                return static_cast<ssize_t>(n);
            },
            static_cast<int64_t>(size));
    double seconds = secondsSince(start);
    if (result)
        result = session.quit();
    if (!result)
        out.error = result.message;
    else
        out.mibPerSecond = static_cast<double>(size) / mebibyte / seconds;
    return out;
}

LoadResult sessionRate(const Target &target, SessionKind kind, int clients, double seconds, long maxSessions,
                       const std::string &smallName, uint64_t smallSize)
{
    failuresSoFar = 0;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<long> started{0};
    auto tallies = onThreads(clients, [&](Tally &tally, int) {
        while (Clock::now() < deadline && started++ < maxSessions && failuresSoFar.load() < failureCap)
            runSession(target, kind, 1, smallName, smallSize, Clock::now(), tally);
    });
    return merge(tallies, secondsSince(start));
}

LoadResult burst(const Target &target, int clients, int rounds, const std::string &smallName,
                 uint64_t smallSize)
{
    std::vector<Tally> all;
    double seconds = 0;
    for (int round = 0; round < rounds; round++) {
        // Every thread spins until the same instant, so that the connects
        // reach the listen queue together.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        Clock::time_point start;
        std::mutex startLock;
        auto launcher = std::thread([&] {
            while (ready.load() < clients)
                std::this_thread::yield();
            std::lock_guard<std::mutex> hold(startLock);
            start = Clock::now();
            go.store(true);
        });
        auto tallies = onThreads(clients, [&](Tally &tally, int) {
            ready++;
            while (!go.load())
                std::this_thread::yield();
            Clock::time_point at;
            {
                std::lock_guard<std::mutex> hold(startLock);
                at = start;
            }
            runSession(target, SessionKind::get, 1, smallName, smallSize, at, tally);
        });
        launcher.join();
        seconds += secondsSince(start);
        all.insert(all.end(), tallies.begin(), tallies.end());
        // Let the parent collect this round's children before the next one.
        std::this_thread::sleep_for(milliseconds(50));
    }
    return merge(all, seconds);
}

LoadResult sustained(const Target &target, int clients, double seconds, int transfersPerSession,
                     const std::string &smallName, uint64_t smallSize)
{
    failuresSoFar = 0;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<long> started{0};
    std::atomic<bool> done{false};
    long peak = 0;
    std::vector<Second> perSecond;
    // The transfers of each second and the data ports left in TIME_WAIT:
    // whether the rate holds while the run goes past the system's port range.
    std::thread sampler([&] {
        long last = transfersSoFar.load();
        auto next = start;
        for (int second = 1; !done.load(); second++) {
            next += std::chrono::seconds(1);
            while (!done.load() && Clock::now() < next)
                std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(100), next - Clock::now()));
            if (done.load())
                break;
            long tw = zt::timeWaitCount(target.serverPid);
            peak = std::max(peak, tw);
            long now = transfersSoFar.load();
            perSecond.push_back({second, now - last, tw});
            if (second % 10 == 0)
                fprintf(stderr, "bench:   %3d s: %ld transfers/s, %ld sockets in TIME_WAIT\n", second, now - last, tw);
            last = now;
        }
    });
    auto tallies = onThreads(clients, [&](Tally &tally, int) {
        while (Clock::now() < deadline && started++ < sessionCap && failuresSoFar.load() < failureCap)
            runSession(target, SessionKind::get, transfersPerSession, smallName, smallSize, Clock::now(),
                       tally);
    });
    double elapsed = secondsSince(start);
    done.store(true);
    sampler.join();
    LoadResult result = merge(tallies, elapsed);
    result.peakTimeWait = peak;
    result.perSecond = std::move(perSecond);
    return result;
}

IdleMemory idleSessions(const Target &target, pid_t serverPid, int sessions)
{
    IdleMemory out;
    // Only the parent should be left from earlier loads; give their children
    // a moment to end.
    auto settle = Clock::now() + std::chrono::seconds(10);
    while (!liveChildren(serverPid).empty() && Clock::now() < settle)
        std::this_thread::sleep_for(milliseconds(20));
    out.before = processMemory(serverPid);

    std::vector<zorvik::Session> open(static_cast<size_t>(sessions));
    for (zorvik::Session &session : open) {
        session.setTimeout(clientTimeout);
        // The reply to C shows that the child is in its command loop.
        zorvik::Result result = session.connect(target.host, target.port);
        if (result)
            result = session.cd(".");
        if (!result) {
            out.error = result.message;
            break;
        }
        out.sessions++;
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (static_cast<int>(liveChildren(serverPid).size()) < out.sessions && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    out.after = processMemory(serverPid);
    for (zorvik::Session &session : open)
        if (session.connected())
            session.quit();
    return out;
}

void collectAllButOne(const Target &target)
{
    auto settle = [&target] {
        auto until = Clock::now() + std::chrono::seconds(10);
        while (!liveChildren(target.serverPid).empty() && Clock::now() < until)
            usleep(2000);
    };
    settle();
    zorvik::Session trigger;
    trigger.setTimeout(std::chrono::milliseconds(10000));
    if (trigger.connect(target.host, target.port))
        trigger.close();
    settle();
}

}  // namespace bench
