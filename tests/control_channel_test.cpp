// The control channel's routines on their own, over a socketpair: how
// getCommand cuts lines and how it gives up, what the reply routines write
// and log, and the whole-buffer write under short writes and signals.
// The routines that give up end the process, so those cases run in a fork
// whose standard output is captured.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "server_state.h"

using namespace zt;

namespace {

const int fakePid = 4242;  // the id the loop passes down; not this process's

struct Channel {
    int server = -1;  // the child's end
    int client = -1;
    Channel()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
            ADD_FAILURE() << "socketpair: " << strerror(errno);
        server = fds[0];
        client = fds[1];
    }
    ~Channel()
    {
        closeClient();
        if (server >= 0)
            close(server);
    }
    void send(const std::string &bytes) const
    {
        ASSERT_EQ(write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeClient()
    {
        if (client >= 0)
            close(client);
        client = -1;
    }
    size_t unread() const
    {
        int n = 0;
        ioctl(server, FIONREAD, &n);
        return static_cast<size_t>(n);
    }
    // What has arrived at the client's end so far.
    std::string received() const
    {
        std::string data;
        char buf[4096];
        ssize_t n;
        while ((n = recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            data.append(buf, static_cast<size_t>(n));
        return data;
    }
};

struct Outcome {
    int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
    pid_t pid = -1;
    std::string out;  // its standard output
};

// Runs body in a child process with standard output captured; body's result
// is the exit status when it returns.
Outcome inChild(const std::function<int()> &body, Millis timeout = 10s)
{
    TempDir dir;
    Launch launch;
    launch.body = body;
    launch.out = Stream::toFile(dir.path() + "/out");
    launch.err = Stream::inherited();
    Outcome o;
    Process child;
    if (!child.start(launch))
        return o;
    o.pid = child.pid();
    bool ended = child.wait(timeout);
    if (!ended)
        child.stopNow();
    o.out = readFile(dir.path() + "/out");
    if (ended)
        o.status = child.termSignal() ? 128 + child.termSignal() : child.exitCode();
    return o;
}

std::string fatalLine(pid_t pid) { return "Child " + std::to_string(pid) + ": Fatal error, exiting.\n"; }

// ---------------------------------------------------------------------------
// Lines that getCommand returns.

struct LineCase {
    const char *name;
    std::string bytes;               // what the client sends
    std::vector<std::string> lines;  // each line's bytes in the buffer, without the newline
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

std::string allBytesButNewline()
{
    std::string s;
    for (int b = 0; b < 256; b++)
        if (b != '\n')
            s += static_cast<char>(b);
    return s;
}

class GetCommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(GetCommandLine, ReturnsEachLineAndReadsNoFurther)
{
    const LineCase &c = GetParam();
    Channel ch;
    ch.send(c.bytes);
    size_t left = c.bytes.size();
    for (auto &line : c.lines) {
        char *cmd = getCommand(ch.server, fakePid);
        ASSERT_EQ(cmd, command);
        EXPECT_EQ(std::string(cmd, line.size()), line);
        EXPECT_EQ(cmd[line.size()], '\0') << "the newline becomes the end of the string";
        left -= line.size() + 1;
        EXPECT_EQ(ch.unread(), left) << "no byte after the newline is consumed";
    }
}

const LineCase lineCases[] = {
    {"Letter", "Q\n", {"Q"}},
    {"Empty", "\n", {""}},
    {"CarriageReturnKept", "Cdir\r\n", {"Cdir\r"}},
    {"NothingTrimmed", " C  dir \t\n", {" C  dir \t"}},
    {"TwoLinesInOneBuffer", "C/tmp\nQ\n", {"C/tmp", "Q"}},
    {"NulInsideEndsTheString", std::string("Cab\0cd\nQ\n", 9), {std::string("Cab\0cd", 6), "Q"}},
    {"Longest511", std::string(511, 'x') + "\nQ\n", {std::string(511, 'x'), "Q"}},
    {"EveryByteButNewline", allBytesButNewline() + "\n", {allBytesButNewline()}},
};
INSTANTIATE_TEST_SUITE_P(Cases, GetCommandLine, ::testing::ValuesIn(lineCases), byName);

// ---------------------------------------------------------------------------
// How getCommand ends the process. %M stands for the id passed in, %O for the
// process's own id.

struct EndCase {
    const char *name;
    std::string bytes;
    bool closeAfter;      // the client closes its end after sending
    bool receiveTimeout;  // reads on the child's end fail after a short wait
    std::string log;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class GetCommandEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(GetCommandEnd, LogsTheReasonAndExitsWithStatus1)
{
    const EndCase &c = GetParam();
    Channel ch;
    ch.send(c.bytes);
    if (c.closeAfter)
        ch.closeClient();
    Outcome o = inChild([&] {
        if (c.receiveTimeout) {
            struct timeval tv = {0, 50 * 1000};
            setsockopt(ch.server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        for (;;)
            getCommand(ch.server, fakePid);
        return 100;
    });
    std::string expected = fill(c.log, {{"%M", std::to_string(fakePid)}, {"%O", std::to_string(o.pid)}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, expected + fatalLine(o.pid));
}

const std::string overflow = "Child %M: Command buffer overflow error\n";
const std::string endOfStream = "Child %M: Control Socket EOF detected, exiting\n";
const EndCase endCases[] = {
    // The client keeps its end open: an overflow must not wait for a 513th byte.
    {"Overflow512", std::string(512, 'x'), false, false, overflow},
    {"Overflow512ThenNewline", std::string(512, 'x') + "\n", false, false, overflow},
    {"OverflowAfterGoodLines", "Q\nC/\n" + std::string(600, '\0'), false, false, overflow},
    {"EndOfStreamMidLine", "Cabc", true, false, endOfStream},
    {"EndOfStreamAtOnce", "", true, false, endOfStream},
    {"EndOfStreamAfterLines", "Q\nQ\n", true, false, endOfStream},
    {"EndOfStreamAfter511", std::string(511, 'x'), true, false, endOfStream},
    {"ReadError", "Q\n", false, true,
     "Child %O: Error reading command from control socket -> Resource temporarily unavailable\n"},
};
INSTANTIATE_TEST_SUITE_P(Cases, GetCommandEnd, ::testing::ValuesIn(endCases), byName);

// ---------------------------------------------------------------------------
// The reply routines: bytes on the wire, debug lines, and a peer that has gone.

struct ReplyCase {
    const char *name;
    std::function<int(int socket)> call;  // its result becomes the exit status
    int result;
    std::string wire;
    std::string debugLine;  // written only with debug on; %O is the own id
    std::string failure;    // when the peer has gone
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class Reply : public ::testing::TestWithParam<std::tuple<ReplyCase, int>> {};

std::string withPid(const std::string &text, pid_t pid) { return fill(text, {{"%O", std::to_string(pid)}}); }

TEST_P(Reply, WritesTheReplyAndLogsOnlyInDebugMode)
{
    const ReplyCase &c = std::get<0>(GetParam());
    int debugOn = std::get<1>(GetParam());
    Channel ch;
    Outcome o = inChild([&] {
        debug = debugOn;
        return c.call(ch.server);
    });
    EXPECT_EQ(o.status, c.result);
    EXPECT_EQ(ch.received(), c.wire);
    EXPECT_EQ(o.out, debugOn ? withPid(c.debugLine, o.pid) : "");
}

TEST_P(Reply, PeerGoneEndsTheProcessThroughTheFailureLine)
{
    const ReplyCase &c = std::get<0>(GetParam());
    Channel ch;
    ch.closeClient();
    Outcome o = inChild([&] {
        // As the server's main does: a write to a vanished peer fails with EPIPE.
        signal(SIGPIPE, SIG_IGN);
        debug = std::get<1>(GetParam());
        return c.call(ch.server);
    });
    if (c.failure.empty()) {
        // Nothing to write, so the dead peer goes unnoticed.
        EXPECT_EQ(o.status, c.result);
        EXPECT_EQ(o.out, "");
        return;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, withPid(c.failure, o.pid) + fatalLine(o.pid));
}

const std::string sendFailure = "Child %O: error sending acknowledgement -> Broken pipe\n";
const ReplyCase replyCases[] = {
    {"SendResponse",
     [](int s) {
         sendResponse("EUnknown command detected by server\n", s);
         return 0;
     },
     0, "EUnknown command detected by server\n",
     "Child %O: Sending acknowledgement -> EUnknown command detected by server\n", sendFailure},
    {"SendResponsePort",
     [](int s) {
         sendResponse("A40000\n", s);
         return 0;
     },
     0, "A40000\n", "Child %O: Sending acknowledgement -> A40000\n", sendFailure},
    {"SendAck",
     [](int s) {
         sendAck(s);
         return 0;
     },
     0, "A\n", "Child %O: Sending positive acknowledgement\n", sendFailure},
    {"NoSocketWithout", [](int s) { return noSocket(-1, s); }, 1, "ENo data connection established\n",
     "", "Child %O: unable to write to control socket -> Broken pipe\n"},
    {"NoSocketWithZero", [](int s) { return noSocket(0, s); }, 0, "", "", ""},
    {"NoSocketWithData", [](int s) { return noSocket(7, s); }, 0, "", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, Reply, ::testing::Combine(::testing::ValuesIn(replyCases), ::testing::Values(0, 1)),
                         [](const auto &row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "Debug" : "Quiet");
                         });

// ---------------------------------------------------------------------------
// writeAll, which every reply goes through: a write cut short by a signal is
// completed, and a signal before any byte moved (EINTR) is retried.

std::atomic<int> signalsTaken{0};
void countSignal(int) { signalsTaken++; }

TEST(WriteAll, CompletesShortWritesAndRetriesInterruptedOnes)
{
    Channel ch;
    int small = 4096;
    setsockopt(ch.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    struct sigaction action {}, old{};
    action.sa_handler = countSignal;  // no SA_RESTART: a blocked write returns early
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    signalsTaken = 0;

    const std::string payload = randomBytes(2 * 1024 * 1024, 7);
    pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::string got;
    std::thread reader([&] {
        char buf[1500];
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (got.size() < payload.size() && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {ch.client, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = read(ch.client, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            if (!done)
                pthread_kill(writer, SIGUSR1);
        }
    });
    ssize_t written = writeAll(ch.server, payload.data(), payload.size());
    done = true;
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(written, static_cast<ssize_t>(payload.size()));
    EXPECT_GT(signalsTaken.load(), 0);
    EXPECT_TRUE(got == payload) << "received " << got.size() << " of " << payload.size()
                                << " bytes, or not in order";
}

TEST(WriteAll, ReportsAFailedWriteWithItsErrno)
{
    Channel ch;
    ch.closeClient();
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(writeAll(ch.server, "A\n", 2), -1);
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, SIG_DFL);
}

// ---------------------------------------------------------------------------
// Calls a signal may interrupt: the command read, the reads of both copy
// loops and the wait for the listing process. A handler installed without
// SA_RESTART makes a blocked call fail with EINTR; each must then be tried
// again, never taken as the client's or the file's failure. Each case blocks
// in its call while a timer interrupts it every 5 ms; the tenth tick writes
// what the call waits for and ends that stream.

volatile sig_atomic_t ticks = 0;
volatile sig_atomic_t released = 0;
int releaseFd = -1;
std::string releaseBytes;
std::string scratchDir;  // the test's, made before the fork

void tick(int)
{
    if (++ticks != 10)
        return;
    ssize_t written = write(releaseFd, releaseBytes.data(), releaseBytes.size());
    (void)written;
    if (shutdown(releaseFd, SHUT_WR) < 0)
        close(releaseFd);
    released = 1;
}

void interruptThenRelease(int fd, const std::string &bytes)
{
    releaseFd = fd;
    releaseBytes = bytes;
    struct sigaction action {};
    action.sa_handler = tick;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    struct itimerval every = {{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every, nullptr);
}

// The exit status of a case: 2 when the call came back before what it waited
// for was there (releasedBefore: released as the call returned), 3 when its
// result is wrong.
int finished(bool releasedBefore, bool right) { return !releasedBefore ? 2 : right ? 0 : 3; }

const std::string payload = "whole, though interrupted\n";

struct InterruptCase {
    const char *name;
    std::function<int()> call;  // in the child; its result is the exit status
    std::string log;            // %M: the id passed in; %D: the scratch directory
};

void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, CallIsTriedAgainAndFinishes)
{
    const InterruptCase &c = GetParam();
    TempDir scratch;
    scratchDir = scratch.path();
    Outcome o = inChild(c.call);
    std::string expected = fill(c.log, {{"%M", std::to_string(fakePid)}, {"%D", scratch.path()}});
    EXPECT_EQ(o.status, 0) << "2: returned early, 3: wrong result; log:\n" << o.out;
    EXPECT_EQ(o.out, expected);
}

const InterruptCase interruptCases[] = {
    {"CommandRead",
     [] {
         Channel ch;
         interruptThenRelease(ch.client, "Q\n");
         char *line = getCommand(ch.server, fakePid);
         return finished(released, strcmp(line, "Q") == 0);
     },
     ""},
    {"UploadRead",
     [] {
         Channel control, data;
         if (chdir(scratchDir.c_str()) < 0)
             return 4;
         dataSocket = data.server;
         interruptThenRelease(data.client, payload);
         receiveFile(control.server, fakePid, "up.bin", command);
         return finished(released, readFile(scratchDir + "/up.bin") == payload);
     },
     "Child %M: Writing file up.bin\nChild %M: receiving file up.bin from client\n"},
    {"DownloadRead",
     [] {
         Channel control, data;
         std::string fifo = scratchDir + "/fifo";
         int writer = -1;
         if (mkfifo(fifo.c_str(), 0644) < 0 || (writer = open(fifo.c_str(), O_RDWR)) < 0)
             return 4;
         dataSocket = data.server;
         interruptThenRelease(writer, payload);
         sendFile(control.server, fakePid, fifo.c_str(), command);
         bool releasedBefore = released;
         int peer = data.client;
         data.client = -1;
         return finished(releasedBefore, readToEnd(peer, 5s) == payload);
     },
     "Child %M: Reading file %D/fifo\nChild %M: transmitting file %D/fifo to client\n"},
    {"ListingWait",
     [] {
         // A stand-in ls copies its standard input, which the tenth tick
         // writes and closes, to the data connection.
         Channel control, data;
         std::string bin = scratchDir + "/bin";
         int input[2];
         if (mkdir(bin.c_str(), 0755) < 0 || pipe2(input, O_CLOEXEC) < 0 || dup2(input[0], 0) < 0)
             return 4;
         writeFile(bin + "/ls", "#!/bin/sh\nexec /bin/cat\n");
         chmod((bin + "/ls").c_str(), 0755);
         setenv("PATH", bin.c_str(), 1);
         findListingProgram();
         dataSocket = data.server;
         interruptThenRelease(input[1], payload);
         sendListing(control.server, fakePid);
         bool releasedBefore = released;
         int peer = data.client;
         data.client = -1;
         return finished(releasedBefore, readToEnd(peer, 5s) == payload);
     },
     ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, Interrupted, ::testing::ValuesIn(interruptCases), byName);

}  // namespace
