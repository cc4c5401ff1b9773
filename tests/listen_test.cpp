// Where and when the server listens: the -b / --bind address, for the
// control port and the data ports, and the READY=1 message to the socket
// that NOTIFY_SOCKET names, sent once the server listens, and never
// inherited by the listing program; a start that asks the resolver nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace zt;

namespace {

// Sends line on fd and reads one reply line.
std::optional<std::string> ask(int fd, const std::string &line)
{
    if (!sendAll(fd, line))
        return std::nullopt;
    std::string reply;
    char c;
    pollfd ready = {fd, POLLIN, 0};
    while (poll(&ready, 1, 10000) == 1 && recv(fd, &c, 1, 0) == 1) {
        reply += c;
        if (c == '\n')
            return reply;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// -b / --bind

struct Binding {
    const char *name;
    std::vector<std::string> args;
    std::vector<const char *> served;
    std::vector<const char *> refused;
};

class BindOption : public ::testing::TestWithParam<Binding> {};

// The control port and each D's data port listen on the bound address only;
// without -b on every address.
TEST_P(BindOption, ServesOnThatAddressOnly)
{
    ServerProcess::Options options = ServerProcess::debug();
    options.args.insert(options.args.end(), GetParam().args.begin(), GetParam().args.end());
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    for (const char *address : GetParam().refused) {
        int fd = connectTcp(server.port(), ConnectOptions().to(address));
        EXPECT_LT(fd, 0) << "control port reachable on " << address;
        if (fd >= 0)
            close(fd);
    }
    for (const char *address : GetParam().served) {
        SCOPED_TRACE(address);
        int control = connectTcp(server.port(), ConnectOptions().to(address));
        ASSERT_GE(control, 0) << strerror(errno);
        int dataPort = announcedPort(ask(control, "D\n"));
        ASSERT_GT(dataPort, 0);
        for (const char *other : GetParam().refused) {
            int fd = connectTcp(dataPort, ConnectOptions().to(other));
            EXPECT_LT(fd, 0) << "data port reachable on " << other;
            if (fd >= 0)
                close(fd);
        }
        int data = connectTcp(dataPort, ConnectOptions().to(address));
        ASSERT_GE(data, 0) << strerror(errno);
        EXPECT_EQ(ask(control, "L\n"), "A\n");
        EXPECT_TRUE(readToEnd(data).has_value());
        EXPECT_EQ(ask(control, "Q\n"), "A\n");
        close(control);
    }
    EXPECT_EQ(server.errors(), "");
}

const Binding bindings[] = {
    {"Everywhere", {}, {"127.0.0.1", "127.0.0.2"}, {}},
    {"Short", {"-b", "127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}},
    {"Long", {"--bind", "127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.2"}},
    {"LastWins", {"-b", "127.0.0.2", "-b", "127.0.0.3"}, {"127.0.0.3"}, {"127.0.0.1", "127.0.0.2"}},
    {"AnyAddress", {"-b", "0.0.0.0"}, {"127.0.0.1", "127.0.0.2"}, {}},
    // The forms that getopt_long takes besides: the value attached, the long
    // name cut short.
    {"ShortAttached", {"-b127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}},
    {"LongAttached", {"--bind=127.0.0.3"}, {"127.0.0.3"}, {"127.0.0.1", "127.0.0.2"}},
    {"LongShortened", {"--bi", "127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.1"}},
    {"LongShortenedAttached", {"--b=127.0.0.3"}, {"127.0.0.3"}, {"127.0.0.1"}},
    {"LastFormWins", {"--bind=127.0.0.2", "-b127.0.0.3"}, {"127.0.0.3"}, {"127.0.0.1", "127.0.0.2"}},
};
INSTANTIATE_TEST_SUITE_P(Addresses, BindOption, ::testing::ValuesIn(bindings), byName);

// ---------------------------------------------------------------------------
// Readiness

// A datagram socket of the test's own, named by NOTIFY_SOCKET while it lives.
class NotifySocket {
  public:
    // A path in dir, or an abstract name when abstract is set; with full, a
    // name as long as the socket address holds (108 bytes, no NUL).
    NotifySocket(const std::string &dir, bool abstract, bool full = false)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        name_ = abstract ? "@zorvik-notify-" + std::to_string(getpid()) : dir + "/notify";
        if (full && name_.size() < sizeof address.sun_path)
            name_ += "-" + std::string(sizeof address.sun_path - name_.size() - 1, 'n');
        if (name_.size() > sizeof address.sun_path) {
            ADD_FAILURE() << "the scratch directory's name is too long for a socket: " << name_;
            name_.resize(sizeof address.sun_path);
        }
        memcpy(address.sun_path, name_.data(), name_.size());
        if (abstract)
            address.sun_path[0] = '\0';
        if (fd_ < 0 || bind(fd_, (sockaddr *)&address, (socklen_t)(offsetof(sockaddr_un, sun_path) + name_.size())) < 0)
            ADD_FAILURE() << "cannot make the notify socket " << name_ << ": " << strerror(errno);
        setenv("NOTIFY_SOCKET", name_.c_str(), 1);
    }
    ~NotifySocket()
    {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
    }
    const std::string &name() const { return name_; }
    // The next datagram, or nullopt when none comes within timeout.
    std::optional<std::string> receive(int timeoutMs = 10000)
    {
        pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1)
            return std::nullopt;
        char buffer[256];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, (size_t)n));
    }
    // Fills the socket's queue, as a manager that has stopped reading leaves
    // it; returns how many datagrams went in.
    int fill()
    {
        int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        socklen_t length = sizeof address;
        int sent = 0;
        if (sender >= 0 && getsockname(fd_, (sockaddr *)&address, &length) == 0)
            while (sent < 100000 && sendto(sender, "x", 1, MSG_DONTWAIT, (sockaddr *)&address, length) == 1)
                sent++;
        close(sender);
        return sent;
    }

  private:
    int fd_ = -1;
    std::string name_;
};

// Options whose server lists with a stand-in ls in bin that writes its
// environment: no session and no listing program is to inherit
// NOTIFY_SOCKET, which would let them speak for the service.
ServerProcess::Options listingEnvironment(const TempDir &bin, ServerProcess::Options options = {})
{
    writeFile(bin.path() + "/ls", "#!/bin/sh\nexec env\n");
    if (chmod((bin.path() + "/ls").c_str(), 0755) != 0)
        ADD_FAILURE() << "cannot make the stand-in ls: " << strerror(errno);
    options.wrapper = {"env", "PATH=" + bin.path() + ":/usr/bin:/bin"};
    return options;
}

// The listing's environment has PATH and no NOTIFY_SOCKET.
void expectNoNotifySocketInListing(RawClient &client)
{
    auto listing = list(client);
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("\nPATH="), std::string::npos) << "not the stand-in's listing: " << *listing;
    EXPECT_EQ(listing->find("NOTIFY_SOCKET"), std::string::npos) << *listing;
}

class Readiness : public ::testing::TestWithParam<bool> {};

// READY=1 once, and only after the listening line: by then a client is served.
TEST_P(Readiness, SendsReadyOnceAfterListening)
{
    TempDir dir, bin;
    NotifySocket notify(dir.path(), GetParam());
    ServerProcess server(listingEnvironment(bin, ServerProcess::debug()));
    ASSERT_TRUE(server.launch());
    EXPECT_EQ(notify.receive(), "READY=1\nSTATUS=listening on 0.0.0.0 port " + std::to_string(server.port()));
    auto lines = server.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Parent: listening with connection queue of " + std::to_string(SOMAXCONN));
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    expectNoNotifySocketInListing(client);
    EXPECT_EQ(client.request("Q\n"), "A\n");
    ASSERT_TRUE(server.waitForLineContaining(": exiting normally."));
    EXPECT_EQ(notify.receive(0), std::nullopt) << "a second message";
}

INSTANTIATE_TEST_SUITE_P(Names, Readiness, ::testing::Values(false, true),
                         [](const auto &kind) { return kind.param ? "Abstract" : "Path"; });

// A server that cannot listen is not ready: it exits, and nothing arrives.
TEST(ReadinessFailure, SendsNothingWhenTheBindFails)
{
    TempDir dir;
    NotifySocket notify(dir.path(), false);
    int taken = 0;
    int blocker = listenLoopback(&taken);
    ASSERT_GE(blocker, 0);
    ServerProcess::Options options;
    options.port = taken;
    ServerProcess server(options);
    EXPECT_EQ(server.runToExit(), 255);
    EXPECT_EQ(server.log().rfind("Parent: Fatal error binding socket to port", 0), 0u) << server.log();
    EXPECT_EQ(notify.receive(0), std::nullopt);
    close(blocker);
}

// A name of the whole 108 bytes that the socket address holds, a path or an
// abstract one, gets the message, and so does the address that -b names.
TEST(ReadinessNames, TakesANameOf108BytesAndSaysTheBoundAddress)
{
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        TempDir dir;
        NotifySocket notify(dir.path(), abstract, true);
        ASSERT_EQ(notify.name().size(), 108u);
        ServerProcess::Options options;
        options.args = {"-b", "127.0.0.1"};
        ServerProcess server(options);
        ASSERT_TRUE(server.launch());
        EXPECT_EQ(notify.receive(), "READY=1\nSTATUS=listening on 127.0.0.1 port " + std::to_string(server.port()))
            << server.log();
    }
}

// A manager that has stopped reading its socket does not hold up the server:
// the message that does not fit is logged, and clients are served.
TEST(ReadinessFailure, AFullQueueIsLoggedAndTheServerServes)
{
    TempDir dir;
    NotifySocket notify(dir.path(), false);
    ASSERT_GT(notify.fill(), 0);
    ServerProcess server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForLine("Parent: Error notifying the service manager at " + notify.name() +
                                   " -> Resource temporarily unavailable"));
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.request("Q\n"), "A\n");
}

// A NOTIFY_SOCKET that names no socket is logged; the server serves all the same.
TEST(ReadinessFailure, LogsANameThatIsNoSocketAndServes)
{
    TempDir bin;
    setenv("NOTIFY_SOCKET", "relative/notify", 1);
    ServerProcess server(listingEnvironment(bin));
    bool up = server.start();
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(up);
    ASSERT_TRUE(server.waitForLine(
        "Parent: Error notifying the service manager at relative/notify -> Invalid argument"));
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    expectNoNotifySocketInListing(client);
    EXPECT_EQ(client.request("Q\n"), "A\n");
}

// ---------------------------------------------------------------------------
// Start-up and the name service

// A caching daemon's socket that answers no request: it counts the lookups
// that look for the daemon, each a connection that it closes at once, which
// the name service takes for a daemon that is not there.
class CachingDaemonStandIn {
  public:
    explicit CachingDaemonStandIn(const std::string &directory)
    {
        mkdir((directory + "/nscd").c_str(), 0755);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = directory + "/nscd/socket";
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        bound_ = bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                 listen(listener_, 16) == 0;
        server_ = std::thread([this] {
            while (!stop_) {
                pollfd ready = {listener_, POLLIN, 0};
                if (poll(&ready, 1, 20) > 0)
                    acceptAll();
            }
        });
    }
    ~CachingDaemonStandIn()
    {
        stop_ = true;
        server_.join();
        close(listener_);
    }
    bool bound() const { return bound_; }
    // The looks so far; one that has connected but is not yet accepted counts.
    int looks()
    {
        acceptAll();
        return looks_;
    }

  private:
    void acceptAll()
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (int connection; (connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            close(connection);
            looks_++;
        }
    }
    int listener_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::atomic<int> looks_{0};
    std::thread server_;
};

// A start with a resolver that never answers and a hosts file that names
// nothing: the server listens without sending it a query, so its port opens
// at once instead of after the resolver's time-out. The resolver is a socket
// of the test on 127.0.0.1:53 of a network namespace of its own, which reads
// whatever arrives and answers nothing. The start still looks for a caching
// daemon once for every session to come: a session's own lookup of its
// client does not look again.
TEST(StartUp, ListensWithoutAQueryToTheResolver)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for a network and a mount namespace";
    int original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original, 0);
    if (!privateLoopback()) {
        close(original);
        GTEST_SKIP() << "no network namespace of our own here: " << strerror(errno);
    }
    struct Back {
        int ns;
        ~Back()
        {
            if (setns(ns, CLONE_NEWNET) != 0)
                ADD_FAILURE() << "cannot return to this process's network namespace: " << strerror(errno);
            close(ns);
        }
    } back{original};

    int resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(resolver, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
    TempDir names;
    writeFile(names.path() + "/hosts", "");
    // One try of one second, so that a server that asks starts all the same.
    writeFile(names.path() + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    TempDir run;
    CachingDaemonStandIn daemon(run.path());
    ASSERT_TRUE(daemon.bound()) << strerror(errno);
    ServerProcess::Options options = ServerProcess::debug();
    options.wrapper = {"unshare", "--mount", "sh", "-c",
                       "mount --bind '" + names.path() + "/hosts' /etc/hosts && mount --bind '" + names.path() +
                           "/resolv.conf' /etc/resolv.conf && mount --bind '" + run.path() +
                           "' /run && exec \"$0\" \"$@\""};
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    ASSERT_TRUE(server.waitForLine("Parent: listening with connection queue of " + std::to_string(SOMAXCONN)));
    pollfd query = {resolver, POLLIN, 0};
    EXPECT_EQ(poll(&query, 1, 0), 0) << "the start sent the resolver a query";
    int looksAtStart = daemon.looks();
    EXPECT_GT(looksAtStart, 0) << "the start did not look for a caching daemon";
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.request("Q\n"), "A\n");
    // The session named its client before it answered.
    EXPECT_EQ(daemon.looks(), looksAtStart) << "the session looked for a caching daemon again";
    close(resolver);
}

}  // namespace
