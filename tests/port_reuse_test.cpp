// Sustained transfers must not run the data ports out. Every G closes its
// data connection from the server's side, so each leaves a port in TIME_WAIT
// for a minute; this test keeps D and G going until more of them linger than
// the system's ephemeral range holds, and no D may fail to bind meanwhile.
//
// A full port range makes every port-0 bind on the machine fail for a
// minute, so the test moves into a network namespace of its own where it can
// (as root), and it carries the CTest label "ports" and is left out of the
// default run either way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "procfs.h"

using namespace zt;

namespace {

using Clock = std::chrono::steady_clock;

// The number of ports a port-0 bind may hand out: the ephemeral range less
// the reserved ports inside it.
int ephemeralPorts()
{
    int low = 0, high = -1;
    std::istringstream(readFile("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
    int width = high - low + 1;
    std::string reserved = readFile("/proc/sys/net/ipv4/ip_local_reserved_ports");
    std::istringstream list(reserved);
    std::string item;
    while (std::getline(list, item, ',')) {
        int a = 0, b = 0;
        char dash = 0;
        std::istringstream one(item);
        if (!(one >> a))
            continue;
        b = a;
        if (one >> dash >> b && dash != '-')
            b = a;
        for (int p = a; p <= b; p++)
            width -= p >= low && p <= high;
    }
    return width;
}

// Client and server share this host's ports, and once the server's TIME_WAIT
// sockets hold every port a port-0 bind fails for the client too, and so does
// a plain connect: it only ever shares a local port with sockets that got
// theirs from connect as well. A remote client has no such trouble, so the
// test keeps a pool of connected sockets whose ports its data connections
// may share (their address pairs differ).
class PortPool {
  public:
    explicit PortPool(int size)
    {
        int port = 0;
        listener_ = listenLoopback(&port, size);
        if (listener_ < 0)
            return;
        for (int i = 0; i < size; i++) {
            int fd = connectUnbound(port);
            if (fd >= 0)
                held_.push_back(fd);
        }
    }
    ~PortPool()
    {
        for (int fd : held_)
            close(fd);
        if (listener_ >= 0)
            close(listener_);
    }
    size_t size() const { return held_.size(); }

    // Connects to port on 127.0.0.1 without binding first, so that the
    // kernel may pick a port that a connected socket holds.
    static int connectUnbound(int port);

  private:
    int listener_ = -1;
    std::vector<int> held_;
};

int PortPool::connectUnbound(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// One D and G of content; what went wrong, or "" when it arrived whole.
std::string transfer(RawClient &client, const std::string &content)
{
    auto announcement = client.request("D\n");
    int port = announcedPort(announcement);
    if (port < 0)
        return "D got " + announcement.value_or("no reply");
    int data = PortPool::connectUnbound(port);
    if (data < 0)
        return std::string("connecting to the data port failed: ") + strerror(errno);
    auto reply = client.request("Gsmall.txt\n");
    if (reply != "A\n") {
        close(data);
        return "G got " + reply.value_or("no reply");
    }
    auto received = readToEnd(data);
    if (received != content)
        return "the file arrived " + std::string(received ? "changed" : "not at all");
    return "";
}

}  // namespace

TEST(PortReuse, DataPortsInTimeWaitOutnumberTheRangeWithoutABindFailure)
{
    bool isolated = privateLoopback();
    if (!isolated)
        std::cout << "no network namespace of its own: running on the machine's loopback\n";
    const int range = ephemeralPorts();
    ASSERT_GT(range, 0);
    const auto timeLimit = 170s;           // whole run, whatever happens
    const auto beyond = 30s;               // keep going once the range is outnumbered
    const long transferLimit = 5000000;    // a cap on count as well as on time
    const unsigned sessions = std::max(2u, std::min(8u, std::thread::hardware_concurrency() / 2));

    ServerProcess server;
    ASSERT_TRUE(server.start());
    PortPool pool(64);
    ASSERT_EQ(pool.size(), 64u);
    const std::string content = "a small file, so that ports and not bytes are the load\n";
    writeFile(server.path("small.txt"), content);

    std::atomic<bool> stop{false};
    std::atomic<long> transfers{0};
    std::atomic<long> failures{0};
    std::string firstProblem;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < sessions; i++) {
        threads.emplace_back([&] {
            RawClient client;
            if (!client.connect(server.port())) {
                failures++;
                return;
            }
            while (!stop && transfers < transferLimit) {
                std::string problem = transfer(client, content);
                if (!problem.empty()) {
                    if (failures++ == 0)
                        firstProblem = problem;
                    return;
                }
                transfers++;
            }
            client.request("Q\n");
        });
    }

    auto started = Clock::now();
    Clock::time_point outnumbered{};
    int peak = 0;
    for (;;) {
        std::this_thread::sleep_for(250ms);
        int waiting = socketsIn(TCP_TIME_WAIT);
        peak = std::max(peak, waiting);
        auto now = Clock::now();
        if (peak > range && outnumbered == Clock::time_point{})
            outnumbered = now;
        if (failures > 0 || transfers >= transferLimit || now - started > timeLimit ||
            (outnumbered != Clock::time_point{} && now - outnumbered > beyond))
            break;
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::cout << "sessions " << sessions << ", transfers " << transfers << " in " << seconds << " s ("
              << static_cast<long>(transfers / seconds) << " a second), peak TIME_WAIT " << peak
              << ", ephemeral ports " << range << (isolated ? " (own network namespace)" : "") << "\n";
    RecordProperty("transfers", std::to_string(transfers.load()));
    RecordProperty("peak_time_wait", std::to_string(peak));

    EXPECT_EQ(failures.load(), 0) << firstProblem;
    EXPECT_GT(peak, range) << "the run never outnumbered the port range";
    std::string log = server.log();
    EXPECT_EQ(log.find("Error binding data socket"), std::string::npos);
    size_t at = log.find("Error binding data socket");
    if (at != std::string::npos)
        std::cout << log.substr(at, 200) << "\n";
}
