// The parent process and each child's first and last steps, on the real
// binary: the log lines and which of them need -d, the listening socket and
// its port, one child per client, the collecting pass, and the ways a child
// or an accept can fail without stopping the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "procfs.h"

using namespace zt;

namespace {

using Clock = std::chrono::steady_clock;

std::string accepted(pid_t pid) { return childLine(pid, "Connection accepted from host " + loopbackName()); }

// A connection to port and back: the server accepted it and the child answers.
bool answers(int port)
{
    RawClient c;
    return c.connect(port) && c.request("x\n") == "EUnknown command detected by server\n";
}

const std::string listeningLine = "Parent: listening with connection queue of " + std::to_string(SOMAXCONN);

// ---------------------------------------------------------------------------
// Which lines are always written and which only with -d: one session, run
// with and without -d, and each process's lines compared whole.

struct Expected {
    std::string line;
    bool debugOnly;
};

std::vector<std::string> select(const std::vector<Expected> &all, bool debug)
{
    std::vector<std::string> lines;
    for (auto &e : all)
        if (debug || !e.debugOnly)
            lines.push_back(e.line);
    return lines;
}

// D and the connection to the announced port; appends the child's lines for
// them to lines. The data connection, or -1.
int openLogged(RawClient &client, pid_t pid, std::vector<Expected> *lines)
{
    int port = announcedPort(client.request("D\n"));
    int data = port < 0 ? -1 : connectTcp(port);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (data < 0 || getsockname(data, reinterpret_cast<sockaddr *>(&local), &length) < 0)
        return -1;
    std::string announced = std::to_string(port);
    lines->insert(lines->end(),
                  {{childLine(pid, "Establishing data connection"), true},
                   {childLine(pid, "data socket created with descriptor 3"), true},
                   {childLine(pid, "data socket bound to port " + announced), true},
                   {childLine(pid, "listening on data socket"), true},
                   {childLine(pid, "Sending acknowledgement -> A" + announced), true},
                   {childLine(pid, "Accepted connection from host " + loopbackName() +
                                       " on the data socket with descriptor 5"),
                    true},
                   {childLine(pid, "Data socket port number on the client end is " +
                                       std::to_string(ntohs(local.sin_port))),
                    true}});
    return data;
}

class LogLines : public ::testing::TestWithParam<bool> {};

TEST_P(LogLines, AlwaysWrittenAndDebugOnly)
{
    bool debug = GetParam();
    ServerProcess::Options options;
    if (debug)
        options.args = {"-d"};
    ServerProcess server(options);
    ASSERT_TRUE(server.start());

    std::filesystem::create_directory(server.path("sub"));
    RawClient first;
    ASSERT_TRUE(first.connect(server.port()));
    pid_t p1 = server.waitForChild(1);
    ASSERT_GT(p1, 0);
    EXPECT_EQ(first.request("C" + server.dir() + "\n"), "A\n");
    EXPECT_EQ(first.request("Cnope\n"), "ENo such file or directory\n");
    EXPECT_EQ(first.request("x\n"), "EUnknown command detected by server\n");

    // Each transfer's lines, a failed one of each kind included, so that a
    // debug line written without -d shows.
    std::vector<Expected> transfers;
    int data = openLogged(first, p1, &transfers);
    ASSERT_GE(data, 0);
    EXPECT_EQ(first.request("Gmissing\n"), "ENo such file or directory\n");
    EXPECT_EQ(readToEnd(data), "");
    transfers.insert(transfers.end(), {{childLine(p1, "Reading file missing"), false},
                                       {childLine(p1, "Sending acknowledgement -> ENo such file or directory"), true},
                                       {childLine(p1, "open of missing failed: No such file or directory"), true},
                                       {childLine(p1, "Done transmitting file to client."), true}});
    data = openLogged(first, p1, &transfers);
    ASSERT_GE(data, 0);
    EXPECT_EQ(first.request("Gsub\n"), "EFile is a directory\n");
    EXPECT_EQ(readToEnd(data), "");
    transfers.insert(transfers.end(), {{childLine(p1, "Reading file sub"), false},
                                       {childLine(p1, "Sending acknowledgement -> EFile is a directory"), true},
                                       {childLine(p1, "attempt to read directory sub"), true}});
    data = openLogged(first, p1, &transfers);
    ASSERT_GE(data, 0);
    EXPECT_EQ(first.request("Pnew.txt\n"), "A\n");
    EXPECT_TRUE(writeAndClose(data, "stored\n"));
    transfers.insert(transfers.end(), {{childLine(p1, "Writing file new.txt"), false},
                                       {childLine(p1, "Sending positive acknowledgement"), true},
                                       {childLine(p1, "receiving file new.txt from client"), false},
                                       {childLine(p1, "Done receiving file."), true}});
    data = openLogged(first, p1, &transfers);
    ASSERT_GE(data, 0);
    EXPECT_EQ(first.request("L\n"), "A\n");
    EXPECT_TRUE(readToEnd(data));
    transfers.insert(transfers.end(), {{childLine(p1, "Sending positive acknowledgement"), true},
                                       {childLine(p1, "forking ls process"), true},
                                       {childLine(p1, "ls command completed"), true}});

    EXPECT_EQ(first.request("Q\n"), "A\n");
    EXPECT_TRUE(first.waitForClose());
    // Ended before the next accept, so the pass after it must collect it.
    ASSERT_TRUE(waitForState(p1, 'Z'));

    RawClient second;
    ASSERT_TRUE(second.connect(server.port()));
    pid_t p2 = server.waitForChild(2);
    ASSERT_GT(p2, 0);
    EXPECT_EQ(second.request("Q\n"), "A\n");
    EXPECT_TRUE(second.waitForClose());
    ASSERT_TRUE(server.waitForLine(childLine(p2, "Quitting")));
    if (debug) {
        ASSERT_TRUE(server.waitForLine(childLine(p2, "exiting normally.")));
        // The parent writes its lines after the fork, in its own time.
        ASSERT_TRUE(server.waitForLine(collectedLine(p1, 0))) << server.log();
    }

    std::string port = std::to_string(server.port());
    std::vector<Expected> parent = {
        {"Parent: Debug output enabled.", true},
        {"Parent: socket created with descriptor 3", true},
        {"Parent: socket bound to port " + port, true},
        {listeningLine, true},
        {"Parent: accepted client connection with descriptor 4", true},
        {"Parent: spawned child " + std::to_string(p1) + ", waiting for new connection", true},
        {"Parent: accepted client connection with descriptor 4", true},
        {"Parent: spawned child " + std::to_string(p2) + ", waiting for new connection", true},
        {collectedLine(p1, 0), true},
    };
    std::vector<Expected> firstChild = {
        {childLine(p1, "started"), true},
        {accepted(p1), false},
        {childLine(p1, "Changed current directory to " + server.dir()), false},
        {childLine(p1, "Sending positive acknowledgement"), true},
        {childLine(p1, "Sending acknowledgement -> ENo such file or directory"), true},
        {childLine(p1, "cd to nope failed with error ENo such file or directory"), false},
        {childLine(p1, "Ignored unknown command 'x'"), false},
        {childLine(p1, "Sending acknowledgement -> EUnknown command detected by server"), true},
    };
    firstChild.insert(firstChild.end(), transfers.begin(), transfers.end());
    firstChild.insert(firstChild.end(), {
        {childLine(p1, "Quitting"), false},
        {childLine(p1, "Sending positive acknowledgement"), true},
        {childLine(p1, "exiting normally."), true},
    });
    std::vector<Expected> secondChild = {
        {childLine(p2, "started"), true},
        {accepted(p2), false},
        {childLine(p2, "Quitting"), false},
        {childLine(p2, "Sending positive acknowledgement"), true},
        {childLine(p2, "exiting normally."), true},
    };
    EXPECT_EQ(server.linesOf(0), select(parent, debug));
    EXPECT_EQ(server.linesOf(p1), select(firstChild, debug));
    EXPECT_EQ(server.linesOf(p2), select(secondChild, debug));
    if (!debug) {
        // Nothing else, and in this order.
        auto all = select(firstChild, false);
        auto rest = select(secondChild, false);
        all.insert(all.end(), rest.begin(), rest.end());
        EXPECT_EQ(server.logLines(), all);
    }
    EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, LogLines, ::testing::Values(false, true),
                         [](const auto &row) { return row.param ? "Debug" : "Quiet"; });

// ---------------------------------------------------------------------------
// The listening socket.

TEST(ListeningSocket, PortInUseFailsAtTheBindWithStatus255)
{
    ServerProcess first;
    ASSERT_TRUE(first.start());
    std::string port = std::to_string(first.port());
    for (bool debug : {false, true}) {
        ServerProcess::Options options;
        options.withPort = false;
        options.args = {"-p", port};
        if (debug)
            options.args.push_back("-d");
        ServerProcess second(options);
        EXPECT_EQ(second.runToExit(), 255);
        std::string fatal = "Parent: Fatal error binding socket to port " + port + " -> Address already in use\n";
        EXPECT_EQ(second.log(), debug ? "Parent: Debug output enabled.\n"
                                        "Parent: socket created with descriptor 3\n" + fatal
                                      : fatal);
    }
    EXPECT_TRUE(answers(first.port())) << "the first server goes on";
}

// A server stopped right after serving leaves its port in TIME_WAIT; a new
// one binds there at once.
TEST(ListeningSocket, RestartsAtOnceOnTheSamePort)
{
    int port;
    {
        ServerProcess first;
        ASSERT_TRUE(first.start());
        port = first.port();
        RawClient client;
        ASSERT_TRUE(client.connect(port));
        EXPECT_EQ(client.request("Q\n"), "A\n");
        EXPECT_TRUE(client.waitForClose());  // the server closed first
        client.close();
        first.stop();
    }
    ASSERT_GT(socketsIn(TCP_TIME_WAIT, port), 0) << "no TIME_WAIT left, so the test shows nothing";

    ServerProcess::Options options;
    options.withPort = false;
    options.args = {"-d", "-p", std::to_string(port)};
    ServerProcess again(options);
    ASSERT_TRUE(again.launch());
    ASSERT_TRUE(eventually([&] { return again.countLines(listeningLine) > 0 || !again.running(); }, 10s));
    ASSERT_TRUE(again.running()) << again.log();
    EXPECT_TRUE(answers(port));
}

// Each child drops its copy of the listening socket, so once the parent has
// gone nothing accepts on the port, while the children serve on.
TEST(ListeningSocket, StoppedParentLeavesNoListenerBehind)
{
    OneClient s;
    ASSERT_NO_FATAL_FAILURE(s.open());
    s.server.stop();

    EXPECT_EQ(socketsIn(TCP_LISTEN, s.server.port()), 0);
    int fd = connectTcp(s.server.port(), ConnectOptions().within(2s));
    EXPECT_LT(fd, 0) << "a connection was accepted that nobody serves";
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(s.client.request("x\n"), "EUnknown command detected by server\n");
}

// ---------------------------------------------------------------------------
// Children that end, and the collecting pass after the next connection.

TEST(Children, ConnectAndDisconnectEndsTheChildWithStatus1)
{
    ServerProcess server(ServerProcess::debug());
    ASSERT_TRUE(server.start());
    {
        RawClient gone;
        ASSERT_TRUE(gone.connect(server.port()));
    }
    pid_t p1 = server.waitForChild(1);
    ASSERT_GT(p1, 0);
    ASSERT_TRUE(server.waitForLine(childLine(p1, "Fatal error, exiting.")));
    ASSERT_TRUE(waitForState(p1, 'Z'));
    EXPECT_EQ(server.linesOf(p1), (std::vector<std::string>{
                                      childLine(p1, "started"),
                                      accepted(p1),
                                      childLine(p1, "Control Socket EOF detected, exiting"),
                                      childLine(p1, "Fatal error, exiting."),
                                  }));
    EXPECT_EQ(server.countLines(collectedLine(p1, 1)), 0) << "collected only after the next accept";

    RawClient next;
    ASSERT_TRUE(next.connect(server.port()));
    EXPECT_TRUE(server.waitForLine(collectedLine(p1, 1)));
    EXPECT_EQ(next.request("x\n"), "EUnknown command detected by server\n");
    EXPECT_EQ(server.countLines(collectedLine(p1, 1)), 1);
}

// A child that a signal ended, or stopped, shows 128 plus the signal's number.
class SignalledChild : public ::testing::TestWithParam<int> {};

TEST_P(SignalledChild, ShowsExitCode128PlusTheSignal)
{
    int sig = GetParam();
    OneClient s(ServerProcess::debug());
    ASSERT_NO_FATAL_FAILURE(s.open());
    ResumeGuard resume{sig == SIGSTOP ? s.child : 0};  // it ends when its client closes
    ASSERT_TRUE(signalProcess(s.child, sig));
    ASSERT_TRUE(waitForState(s.child, sig == SIGSTOP ? 'T' : 'Z'));

    RawClient next;
    ASSERT_TRUE(next.connect(s.server.port()));
    EXPECT_TRUE(s.server.waitForLine(collectedLine(s.child, 128 + sig))) << s.server.log();
    EXPECT_EQ(next.request("x\n"), "EUnknown command detected by server\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledChild, ::testing::Values(SIGTERM, SIGKILL, SIGHUP, SIGSTOP),
                         [](const auto &row) { return std::string(sigabbrev_np(row.param)); });

// A reply to a client that has gone fails as a write (EPIPE), not as the
// broken-pipe signal: the routine's failure line, the fatal line, status 1.
// The child is held stopped while its client sends lines and closes, so the
// client has nothing unread and closes cleanly; the first reply then meets a
// closed socket, which answers with a reset, and the next write fails.
struct GoneCase {
    const char *name;
    const char *line;
    const char *failure;
};

void PrintTo(const GoneCase &c, std::ostream *os) { *os << c.name; }

class VanishedClient : public ::testing::TestWithParam<GoneCase> {};

TEST_P(VanishedClient, FailedReplyEndsTheChildWithStatus1)
{
    const GoneCase &c = GetParam();
    OneClient s(ServerProcess::debug());
    ASSERT_NO_FATAL_FAILURE(s.open());
    ResumeGuard resume{s.child};
    ASSERT_TRUE(signalProcess(s.child, SIGSTOP));
    ASSERT_TRUE(waitForState(s.child, 'T'));
    std::string lines;
    for (int i = 0; i < 50; i++)
        lines += c.line;
    ASSERT_TRUE(s.client.send(lines));
    s.client.close();
    ASSERT_TRUE(signalProcess(s.child, SIGCONT));

    ASSERT_TRUE(waitForState(s.child, 'Z')) << s.server.log();
    auto lines1 = s.server.linesOf(s.child);
    ASSERT_GE(lines1.size(), 2u);
    EXPECT_EQ(lines1[lines1.size() - 2], childLine(s.child, std::string(c.failure) + " -> Broken pipe"));
    EXPECT_EQ(lines1.back(), childLine(s.child, "Fatal error, exiting."));

    EXPECT_TRUE(collectedWithCode(s.server, s.child, 1)) << s.server.log();
}

const GoneCase goneCases[] = {
    {"SendResponse", "x\n", "error sending acknowledgement"},
    {"SendAck", "C.\n", "error sending acknowledgement"},
    {"NoSocket", "L\n", "unable to write to control socket"},
};
INSTANTIATE_TEST_SUITE_P(Routines, VanishedClient, ::testing::ValuesIn(goneCases), byName);

// ---------------------------------------------------------------------------
// Many clients.

// Sixteen sessions open at the same time, each in its own child, with its
// own working directory: each client changes into its own directory and
// then finds only its own subdirectory there.
TEST(ManyClients, ServedInParallelWithSeparateWorkingDirectories)
{
    const int n = 16;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    for (int i = 0; i < n; i++) {
        std::string d = server.path("d" + std::to_string(i));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((d + "/in" + std::to_string(i)).c_str(), 0755), 0);
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < n; i++) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connect(server.port()));
    }
    ASSERT_GT(server.waitForChild(n), 0);
    auto pids = server.childPids();
    EXPECT_EQ(std::set<pid_t>(pids.begin(), pids.end()).size(), static_cast<size_t>(n));

    for (int i = 0; i < n; i++)
        EXPECT_EQ(clients[i]->request("Cd" + std::to_string(i) + "\n"), "A\n");
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(clients[i]->request("Cin" + std::to_string((i + 1) % n) + "\n"),
                  "ENo such file or directory\n") << "client " << i << " sees another's directory";
        EXPECT_EQ(clients[i]->request("Cin" + std::to_string(i) + "\n"), "A\n") << "client " << i;
    }
    for (int i = 0; i < n; i++)
        EXPECT_EQ(clients[i]->request("Q\n"), "A\n");
}

// 64 clients connecting at the same instant all complete their handshake at
// once: the listen queue holds them while the parent forks. A queue of one
// would leave some waiting a second or more for the kernel's retry.
TEST(ManyClients, BurstOf64IsServedAtOnce)
{
    const int n = 64;
    ServerProcess server(ServerProcess::debug());
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.waitForLine(listeningLine)) << server.log();

    std::atomic<bool> go{false};
    std::vector<long> connectMillis(n, -1);
    std::vector<std::string> replies(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            RawClient c;
            auto t0 = Clock::now();
            if (!c.connect(server.port(), "127.0.0.1", 5s))
                return;
            connectMillis[i] = std::chrono::duration_cast<Millis>(Clock::now() - t0).count();
            replies[i] = c.request("Q\n", 20s).value_or("(none)");
            c.waitForClose(5s);
        });
    auto start = Clock::now();
    go = true;
    for (auto &t : threads)
        t.join();
    long total = std::chrono::duration_cast<Millis>(Clock::now() - start).count();

    long slowest = *std::max_element(connectMillis.begin(), connectMillis.end());
    for (int i = 0; i < n; i++) {
        EXPECT_GE(connectMillis[i], 0) << "client " << i << " could not connect";
        EXPECT_EQ(replies[i], "A\n") << "client " << i;
    }
    EXPECT_LT(slowest, 900) << "a handshake waited for a retry";
    EXPECT_EQ(server.childPids().size(), static_cast<size_t>(n));
    RecordProperty("slowest_connect_ms", static_cast<int>(slowest));
    RecordProperty("burst_total_ms", static_cast<int>(total));
    std::cout << "burst of " << n << ": slowest connect " << slowest << " ms, all served in " << total
              << " ms\n";
}

// ---------------------------------------------------------------------------
// The log: each line reaches the file or pipe as it is written, while the
// process that wrote it still runs, and no fork writes a line twice.

class LogStream : public ::testing::TestWithParam<bool> {};

TEST_P(LogStream, LinesArriveAtOnceAndOnlyOnce)
{
    ServerProcess::Options options;
    options.args = {"-d"};
    if (GetParam())  // standard output a pipe, read by cat into the log file
        options.wrapper = {"bash", "-c", "exec \"$0\" \"$@\" > >(exec cat)"};
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.waitForLine(listeningLine)) << "the parent's line stayed in a buffer";

    const int sessions = 3;
    for (int i = 0; i < sessions; i++) {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        pid_t p = server.waitForChild(static_cast<size_t>(i + 1));
        ASSERT_GT(p, 0);
        EXPECT_EQ(client.request("x\n"), "EUnknown command detected by server\n");
        EXPECT_TRUE(server.waitForLine(childLine(p, "Ignored unknown command 'x'")))
            << "the child's line stayed in a buffer";
        EXPECT_EQ(client.request("Q\n"), "A\n");
        EXPECT_TRUE(client.waitForClose());
        EXPECT_TRUE(server.waitForLine(childLine(p, "exiting normally.")));
    }
    std::map<std::string, int> counts;
    for (auto &l : server.logLines())
        counts[l]++;
    for (auto &[line, count] : counts) {
        int expected = line == "Parent: accepted client connection with descriptor 4" ? sessions : 1;
        EXPECT_EQ(count, expected) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, LogStream, ::testing::Values(false, true),
                         [](const auto &row) { return row.param ? "Pipe" : "File"; });

// ---------------------------------------------------------------------------
// Failures of the parent that must not stop the server.

// Out of descriptors, accept fails with EMFILE (at once, without waiting for
// a client): the parent logs it, pauses and tries again, and serves the
// waiting client once descriptors are free.
TEST(ParentFailures, AcceptErrorIsLoggedAndRetriedAfterAPause)
{
    ServerProcess::Options options;
    options.wrapper = {"prlimit", "--nofile=4:1024"};  // 0, 1, 2 and the listener
    ServerProcess server(options);
    // Lines written before a moment can be counted any time later, so both
    // bounds hold however late this process looks.
    auto started = Clock::now();
    ASSERT_TRUE(server.start());
    const std::string error = "Parent: Error accepting a connection -> Too many open files";
    ASSERT_TRUE(eventually([&] { return server.countLines(error) >= 4; }, 5s)) << server.log();
    auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - started).count();
    EXPECT_GE(elapsed, 250) << "no pause between the attempts";
    ASSERT_TRUE(eventually([&] { return server.countLines(error) >= 6; }, 5s));
    int count = server.countLines(error);  // first the count, then the time: an upper bound
    elapsed = std::chrono::duration_cast<Millis>(Clock::now() - started).count();
    EXPECT_LE(count, elapsed / 80 + 2) << "retried faster than the pause allows";
    EXPECT_TRUE(server.running());

    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    struct rlimit more = {64, 1024};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &more, nullptr), 0) << strerror(errno);
    EXPECT_EQ(client.request("x\n"), "EUnknown command detected by server\n");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.errors(), "");
}

// A fork refused by the process limit is reported, the client's connection
// closed, and the server goes on. A child that has ended holds its slot only
// until the refused fork has the parent collect it: the next client is
// served at once, with no second refusal. Runs the server as an
// unprivileged user of its own, for whom the limit holds.
TEST(ParentFailures, FailedForkIsReportedAndTheServerGoesOn)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run the server as another user";
    const uid_t user = unusedUid();
    int limit = processesOf(user) + 2;  // the parent and one child
    ServerProcess::Options options;
    options.args = {"-d"};
    options.user = user;
    options.wrapper = {"prlimit", "--nproc=" + std::to_string(limit)};
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    RawClient first;
    ASSERT_TRUE(first.connect(server.port()));
    pid_t p1 = server.waitForChild(1);
    ASSERT_GT(p1, 0);

    const std::string error = "Parent: Error creating child process -> Resource temporarily unavailable";
    RawClient refused;
    ASSERT_TRUE(refused.connect(server.port()));
    EXPECT_TRUE(server.waitForLine(error)) << server.log();
    EXPECT_TRUE(refused.waitForClose()) << "the connection without a child was not closed";
    const std::string spawnedNone = "Parent: spawned child -1, waiting for new connection";
    EXPECT_TRUE(server.waitForLine(spawnedNone)) << server.log();
    EXPECT_EQ(server.childPids().size(), 1u);
    EXPECT_EQ(first.request("x\n"), "EUnknown command detected by server\n");

    // The first child ends while the parent waits for a client, so nothing
    // has collected it when the next one connects.
    EXPECT_EQ(first.request("Q\n"), "A\n");
    ASSERT_TRUE(waitForState(p1, 'Z'));
    EXPECT_TRUE(answers(server.port())) << server.log();
    pid_t p2 = server.waitForChild(2);
    ASSERT_GT(p2, 0);
    ASSERT_TRUE(server.waitForLine("Parent: spawned child " + std::to_string(p2) + ", waiting for new connection"))
        << server.log();
    std::vector<std::string> expected = {
        "Parent: spawned child " + std::to_string(p1) + ", waiting for new connection",
        error,
        spawnedNone,
        collectedLine(p1, 0),
        "Parent: spawned child " + std::to_string(p2) + ", waiting for new connection",
    };
    std::vector<std::string> parent = server.linesOf(0);
    parent.erase(std::remove_if(parent.begin(), parent.end(),
                                [](const std::string &l) { return l.rfind("Parent: spawned", 0) != 0 &&
                                                                  l.rfind("Parent: Error", 0) != 0 &&
                                                                  l.rfind("Parent detected", 0) != 0; }),
                 parent.end());
    EXPECT_EQ(parent, expected);
    EXPECT_TRUE(server.running());
}

// ---------------------------------------------------------------------------
// What the server inherits from whoever starts it.

// Started with standard descriptors closed, the server must not hand their
// numbers to a socket or a file: log lines would go into a stored file, or
// to the client as replies. Every byte a client gets or stores stays exact.
struct ClosedCase {
    const char *name;
    const char *redirections;  // for the shell that starts the server
    std::vector<int> closed;   // the descriptors it closes
};

std::string descriptorTarget(pid_t pid, int descriptor)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor), error)
        .string();
}

void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptors, NoLogLineReachesAClientOrAFile)
{
    ServerProcess::Options options = ServerProcess::debug();
    options.wrapper = {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + GetParam().redirections};
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    writeFile(server.path("hello.txt"), "hello\n");
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));

    std::string bytes = randomBytes(256 * 1024 + 3, 17);
    EXPECT_EQ(client.request("x\n"), "EUnknown command detected by server\n");
    // The closed descriptors hold /dev/null in the parent, and in the child
    // while it stores a file.
    auto children = childrenOf(server.pid());
    ASSERT_EQ(children.size(), 1u);
    int data = openData(client);
    ASSERT_GE(data, 0);
    EXPECT_EQ(client.request("Pheld.bin\n"), "A\n");
    ASSERT_TRUE(sendAll(data, "part"));
    ASSERT_TRUE(eventually([&] { return readFile(server.path("held.bin")) == "part"; }, 10s));
    for (int descriptor : GetParam().closed) {
        EXPECT_EQ(descriptorTarget(server.pid(), descriptor), "/dev/null") << "parent's " << descriptor;
        EXPECT_EQ(descriptorTarget(children[0].pid, descriptor), "/dev/null") << "child's " << descriptor;
    }
    EXPECT_TRUE(writeAndClose(data, ""));
    EXPECT_EQ(store(client, "stored.bin", bytes), "A\n");
    EXPECT_EQ(fetch(client, "hello.txt"), "hello\n");
    auto listing = list(client);
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("stored.bin"), std::string::npos) << *listing;
    EXPECT_EQ(listing->find("Child "), std::string::npos) << *listing;
    EXPECT_EQ(client.request("Cnope\n"), "ENo such file or directory\n");
    EXPECT_EQ(client.request("Q\n"), "A\n");
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(readFile(server.path("stored.bin")) == bytes) << "the stored file differs from what was sent";
}

INSTANTIATE_TEST_SUITE_P(StartedWith, ClosedDescriptors,
                         ::testing::Values(ClosedCase{"StdoutClosed", ">&-", {1}},
                                           ClosedCase{"AllThreeClosed", "<&- >&- 2>&-", {0, 1, 2}}), byName);

// Descriptors above 2 that the starter left open (a script's pipe, and
// others, 3 and one above a file limit lowered after it was opened among
// them) are closed before the listening socket is made: the parent holds 0
// to 2 and its listener, a child 0 to 2 and its client's connection, and
// neither keeps the pipe's reader waiting. So they are where close_range is
// refused and the open ones are found in /proc/self/fd.
struct InheritedCase {
    const char *name;
    const char *binary;
};

void PrintTo(const InheritedCase &c, std::ostream *os) { *os << c.name; }

class Inherited : public ::testing::TestWithParam<InheritedCase> {};

TEST_P(Inherited, DescriptorsAreClosed)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ServerProcess::Options options = ServerProcess::debug(GetParam().binary);
    std::string writer = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pipeEnds[1]);
    options.wrapper = {"bash", "-c",
                       "ulimit -n 4096 && exec 3</dev/null 5>" + writer +
                           " 9</dev/null 2000</dev/null && ulimit -Sn 1024 && exec \"$0\" \"$@\""};
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    close(pipeEnds[1]);
    struct pollfd ended = {pipeEnds[0], POLLIN, 0};
    char byte;
    EXPECT_TRUE(poll(&ended, 1, 5000) == 1 && read(pipeEnds[0], &byte, 1) == 0)
        << "the server holds the pipe's writing end";
    close(pipeEnds[0]);
    EXPECT_TRUE(server.waitForLine("Parent: socket created with descriptor 3")) << server.log();

    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    pid_t child = server.waitForChild(1);
    ASSERT_GT(child, 0);
    EXPECT_EQ(client.request("x\n"), "EUnknown command detected by server\n");
    auto sorted = [](std::vector<int> descriptors) {
        std::sort(descriptors.begin(), descriptors.end());
        return descriptors;
    };
    EXPECT_EQ(sorted(openDescriptors(server.pid())), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(sorted(openDescriptors(child)), (std::vector<int>{0, 1, 2, 4}));
    EXPECT_EQ(client.request("Q\n"), "A\n");
}

INSTANTIATE_TEST_SUITE_P(StartedWith, Inherited,
                         ::testing::Values(InheritedCase{"CloseRange", ""},
                                           InheritedCase{"CloseRangeRefused", ZORVIKSERVE_NO_CLOSE_RANGE_BINARY}),
                         byName);

// A standard output that another program made non-blocking: a pipe that
// takes one page and is read slowly. Every session's lines arrive, none lost
// to a full pipe.
TEST(StartedWith, NonBlockingStandardOutputLosesNoLine)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    fcntl(pipeEnds[0], F_SETPIPE_SZ, 4096);
    ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK), 0);
    ServerProcess::Options options = ServerProcess::debug();
    options.standardOutput = pipeEnds[1];
    ServerProcess server(options);
    ASSERT_TRUE(server.launch());
    close(pipeEnds[1]);
    // The reader copies the pipe into the log at about 100 KB/s, until the
    // server and its children have closed it.
    std::thread reader([&] {
        std::ofstream log(server.path("server.log"), std::ios::binary | std::ios::app);
        char buffer[256];
        for (ssize_t count; (count = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
            log.write(buffer, count);
            log.flush();
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(eventually([&] { return listeningPort(0, server.port()) > 0 || !server.running(); }, 10s));
    const int sessions = 40;
    for (int i = 0; i < sessions; i++) {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        EXPECT_EQ(client.request("x\n"), "EUnknown command detected by server\n");
        EXPECT_EQ(client.request("Q\n"), "A\n");
        EXPECT_TRUE(client.waitForClose());
    }
    auto pids = server.childPids();
    EXPECT_TRUE(eventually([&] { return (pids = server.childPids()).size() == sessions; }, 10s));
    for (pid_t pid : pids)
        EXPECT_TRUE(server.waitForLine(childLine(pid, "exiting normally."), 10s)) << pid;
    server.stop();
    reader.join();
    close(pipeEnds[0]);
    EXPECT_EQ(server.countLines(lineHolding(": Quitting")), sessions);
}

// Sets sig to SIG_IGN for as long as it lives.
struct IgnoredSignal {
    int sig;
    explicit IgnoredSignal(int s) : sig(s) { signal(sig, SIG_IGN); }
    ~IgnoredSignal() { signal(sig, SIG_DFL); }
};

// An ignored SIGCHLD survives exec and would have the system reap the
// children unseen. Started so, the server still collects each child itself,
// and its listing program starts with none of its signals ignored: a
// stand-in ls first on PATH reports its own ignored set as the listing.
TEST(StartedWith, SigchldIgnoredStillCollectsTheChildrenAndListsWithDefaults)
{
    TempDir bin;
    writeFile(bin.path() + "/ls", "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status\n");
    ASSERT_EQ(chmod((bin.path() + "/ls").c_str(), 0755), 0);
    ServerProcess::Options options = ServerProcess::debug();
    options.wrapper = {"env", "PATH=" + bin.path() + ":/usr/bin:/bin"};
    ServerProcess server(options);
    {
        IgnoredSignal ignored(SIGCHLD);
        ASSERT_TRUE(server.start());
    }
    RawClient first;
    ASSERT_TRUE(first.connect(server.port()));
    pid_t p1 = server.waitForChild(1);
    ASSERT_GT(p1, 0);

    auto listing = list(first);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->rfind("SigIgn:\t", 0), 0u) << *listing;
    unsigned long long ignoredSet = std::stoull(listing->substr(8), nullptr, 16);
    EXPECT_EQ(ignoredSet, 0u) << "the listing program started with signals ignored: " << *listing;
    EXPECT_EQ(first.request("Q\n"), "A\n");
    EXPECT_TRUE(first.waitForClose());
    ASSERT_TRUE(waitForEnd(p1));

    EXPECT_TRUE(answers(server.port()));
    EXPECT_TRUE(server.waitForLine(collectedLine(p1, 0))) << server.log();
}

// The children this process starts while it lives are in a PID namespace of
// their own, the first of them its first process; afterwards they are in
// this process's namespace again.
struct PidNamespaceForChildren {
    int original = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    bool made = original >= 0 && unshare(CLONE_NEWPID) == 0;
    ~PidNamespaceForChildren()
    {
        if (made && setns(original, CLONE_NEWPID) != 0)
            ADD_FAILURE() << "cannot return to this process's PID namespace: " << strerror(errno);
        if (original >= 0)
            close(original);
    }
};

// As the first process of a PID namespace (a container without an init) the
// kernel drops a signal that has no handler, so SIGTERM and SIGINT would be
// ignored. The server ends on either as the default action would elsewhere,
// with 128 plus the signal's number, and the kernel ends its sessions; until
// then it collects the orphans handed to it, here a process that a listing
// program left behind, with its own children.
class FirstProcess : public ::testing::TestWithParam<int> {};

TEST_P(FirstProcess, EndsOnTheSignalAndCollectsOrphans)
{
    int sig = GetParam();
    TempDir bin;
    writeFile(bin.path() + "/ls", "#!/bin/sh\nsleep 0.2 </dev/null >/dev/null 2>&1 &\necho listed\n");
    ASSERT_EQ(chmod((bin.path() + "/ls").c_str(), 0755), 0);
    ServerProcess::Options options = ServerProcess::debug();
    options.wrapper = {"env", "PATH=" + bin.path() + ":/usr/bin:/bin"};
    ServerProcess server(options);
    {
        PidNamespaceForChildren namespaced;
        if (!namespaced.made)
            GTEST_SKIP() << "no PID namespace of our own here: " << strerror(errno);
        ASSERT_TRUE(server.start());
    }
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_GT(server.waitForChild(1), 0);
    EXPECT_EQ(list(client), "listed\n");
    // The session's pid in this process's namespace, as /proc shows it here.
    auto children = childrenOf(server.pid());
    ASSERT_FALSE(children.empty());
    pid_t session = children[0].pid;
    auto orphanEnded = [&] {
        for (auto &c : childrenOf(server.pid()))
            if (c.pid != session && c.state == 'Z')
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(orphanEnded, 10s)) << "the listing's orphan did not come to the server";
    RawClient next;
    ASSERT_TRUE(next.connect(server.port()));
    EXPECT_EQ(next.request("x\n"), "EUnknown command detected by server\n");
    EXPECT_TRUE(eventually([&] { return !orphanEnded(); }, 10s)) << "the orphan was not collected";

    ASSERT_TRUE(signalProcess(server.pid(), sig));
    EXPECT_EQ(server.waitForExit(5s), 128 + sig) << server.log();
    EXPECT_TRUE(waitForEnd(session)) << "a session outlived the namespace's first process";
    EXPECT_TRUE(client.waitForClose());
}

INSTANTIATE_TEST_SUITE_P(OfAPidNamespace, FirstProcess, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &row) { return std::string(sigabbrev_np(row.param)); });

}  // namespace
