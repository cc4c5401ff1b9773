// The D command: the announced port, the one accepted connection, the
// address check, the time limit, and the end of a child that breaks the rule
// of one data connection at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "procfs.h"

using namespace zt;

namespace {

using Clock = std::chrono::steady_clock;

// Index of the first log line that matches pattern at or after from, or -1.
int findLine(const std::vector<std::string> &lines, const std::string &pattern, size_t from = 0)
{
    std::regex re(pattern);
    for (size_t i = from; i < lines.size(); i++)
        if (std::regex_match(lines[i], re))
            return static_cast<int>(i);
    return -1;
}

// Index of the first log line equal to line, or -1.
int indexOf(const std::vector<std::string> &lines, const std::string &line)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == line)
            return static_cast<int>(i);
    return -1;
}

int countMatching(const std::vector<std::string> &lines, const std::string &part)
{
    int n = 0;
    for (auto &l : lines)
        n += l.find(part) != std::string::npos;
    return n;
}

// True when the peer closes fd within timeout without sending anything.
bool closedByPeer(int fd, Millis timeout = 5s)
{
    auto data = readToEnd(fd, timeout);
    return data && data->empty();
}

}  // namespace

// D alone and D with any text after it: the announced port is the one the
// child listens on, a connection there is the data connection, and the
// listener is gone once it has been accepted.
class AnnouncedPort : public ::testing::TestWithParam<std::string> {};

TEST_P(AnnouncedPort, YieldsTheDataConnection)
{
    OneClient s;
    writeFile(s.server.path("hello.txt"), "hello\n");
    ASSERT_NO_FATAL_FAILURE(s.open());

    int port = announcedPort(s.client.request(GetParam()));
    ASSERT_GT(port, 0);
    EXPECT_TRUE(listeningPort(0, port));
    int data = connectTcp(port);
    ASSERT_GE(data, 0);
    EXPECT_EQ(s.client.request("Ghello.txt\n"), "A\n");
    EXPECT_EQ(readToEnd(data), "hello\n");
    EXPECT_FALSE(listeningPort(0, port)) << "the data listener outlived its accept";

    // The transfer used the connection up; another D makes a new one.
    EXPECT_EQ(fetch(s.client, "hello.txt"), "hello\n");
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
}

INSTANTIATE_TEST_SUITE_P(DataConnection, AnnouncedPort,
                         ::testing::Values("D\n", "Dwith some text after it\n", "D \n"),
                         [](const ::testing::TestParamInfo<std::string> &row) {
                             return "Request" + std::to_string(row.index);
                         });

TEST(DataConnection, SecondDEndsTheChildWithStatusOne)
{
    OneClient s(ServerProcess::debug());
    ASSERT_NO_FATAL_FAILURE(s.open());

    int data = openData(s.client);
    ASSERT_GE(data, 0);
    EXPECT_EQ(s.client.request("D\n"), "EUnexpected D command, data connection exists\n");
    EXPECT_TRUE(s.client.waitForClose());
    close(data);

    ASSERT_TRUE(s.server.waitForLine(childLine(s.child, "Fatal error, exiting."))) << s.server.log();
    auto lines = s.server.logLines();
    int redundant = indexOf(lines, childLine(s.child, "Client issued redundant D command, fatal error"));
    int fatal = indexOf(lines, childLine(s.child, "Fatal error, exiting."));
    EXPECT_GE(redundant, 0) << s.server.log();
    EXPECT_LT(redundant, fatal) << s.server.log();
    EXPECT_TRUE(collectedWithCode(s.server, s.child, 1)) << s.server.log();
}

// Only the control connection's peer may connect. On loopback a source
// address of 127.0.0.2 is another host; the client's own later connection
// from 127.0.0.1 is still accepted. The debug lines name the accepted peer
// and its port; without -d neither the refusal nor any lookup is logged.
class PeerCheck : public ::testing::TestWithParam<bool> {};

TEST_P(PeerCheck, RefusesOtherHostsAndAcceptsTheClient)
{
    bool debug = GetParam();
    ServerProcess::Options options;
    if (debug)
        options.args = {"-d"};
    OneClient s(options);
    writeFile(s.server.path("hello.txt"), "hello\n");
    ASSERT_NO_FATAL_FAILURE(s.open());

    int port = announcedPort(s.client.request("D\n"));
    ASSERT_GT(port, 0);
    int stranger = connectTcp(port, ConnectOptions().from("127.0.0.2"));
    ASSERT_GE(stranger, 0);
    EXPECT_TRUE(closedByPeer(stranger)) << "a connection from 127.0.0.2 was kept";
    if (debug) {
        EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Refused data connection from 127.0.0.2")))
            << s.server.log();
    }

    int data = connectTcp(port);
    ASSERT_GE(data, 0);
    int clientPort = localPort(data);
    EXPECT_EQ(s.client.request("Ghello.txt\n"), "A\n");
    EXPECT_EQ(readToEnd(data), "hello\n");
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    ASSERT_TRUE(s.client.waitForClose());
    ASSERT_TRUE(s.server.waitForLine(childLine(s.child, "Quitting"))) << s.server.log();

    auto lines = s.server.logLines();
    std::string pid = std::to_string(s.child);
    if (debug) {
        // The debug lines of one D, in the order they are written.
        std::vector<std::string> expected = {
            "Child " + pid + ": Establishing data connection",
            "Child " + pid + ": data socket created with descriptor \\d+",
            "Child " + pid + ": data socket bound to port " + std::to_string(port),
            "Child " + pid + ": listening on data socket",
            "Child " + pid + ": Refused data connection from 127\\.0\\.0\\.2",
            "Child " + pid + ": Accepted connection from host " +
                std::regex_replace(loopbackName(), std::regex(R"(\.)"), R"(\.)") +
                " on the data socket with descriptor \\d+",
            "Child " + pid + ": Data socket port number on the client end is " + std::to_string(clientPort),
        };
        int at = 0;
        for (auto &pattern : expected) {
            int found = findLine(lines, pattern, static_cast<size_t>(at));
            EXPECT_GE(found, 0) << "missing or out of order: " << pattern << "\nlog:\n" << s.server.log();
            if (found >= 0)
                at = found + 1;
        }
        EXPECT_EQ(countMatching(lines, "Refused data connection"), 1) << s.server.log();
    } else {
        for (const char *part : {"Refused data connection", "Accepted connection", "Establishing data connection",
                                 "Data socket port number", "Error translating host address",
                                 "data socket bound to port"})
            EXPECT_EQ(countMatching(lines, part), 0) << part << "\nlog:\n" << s.server.log();
    }
}

INSTANTIATE_TEST_SUITE_P(DataConnection, PeerCheck, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &row) {
                             return std::string(row.param ? "Debug" : "Quiet");
                         });

// While the child waits for the data connection it reads no commands; what
// the client sent meanwhile is answered afterwards, in order.
TEST(DataConnection, CommandsSentDuringTheWaitAreAnsweredAfterwardsInOrder)
{
    OneClient s;
    writeFile(s.server.path("a.txt"), "first file\n");
    writeFile(s.server.path("b.txt"), "second file\n");
    ASSERT_NO_FATAL_FAILURE(s.open());

    ASSERT_TRUE(s.client.send("D\nZ\nGa.txt\nD\nGb.txt\nQ\n"));
    int first = announcedPort(s.client.readLine());
    ASSERT_GT(first, 0);
    EXPECT_EQ(s.client.readLine(300ms), std::nullopt) << "a command was answered before the data connection";

    int data = connectTcp(first);
    ASSERT_GE(data, 0);
    EXPECT_EQ(s.client.readLine(), "EUnknown command detected by server\n");
    EXPECT_EQ(s.client.readLine(), "A\n");
    EXPECT_EQ(readToEnd(data), "first file\n");
    int second = announcedPort(s.client.readLine());
    ASSERT_GT(second, 0);
    data = connectTcp(second);
    ASSERT_GE(data, 0);
    EXPECT_EQ(s.client.readLine(), "A\n");
    EXPECT_EQ(readToEnd(data), "second file\n");
    EXPECT_EQ(s.client.readLine(), "A\n");
    EXPECT_TRUE(s.client.waitForClose());
}

// The tests of the time limit use the build that waits two seconds.
TEST(DataConnectionTimeLimit, ExpiryEndsTheChildLikeATimedOutAccept)
{
    OneClient s(ServerProcess::debug(ZORVIKSERVE_SHORT_WAIT_BINARY));
    ASSERT_NO_FATAL_FAILURE(s.open());

    auto asked = Clock::now();
    int port = announcedPort(s.client.request("D\n"));
    ASSERT_GT(port, 0);
    std::string timedOut =
        childLine(s.child, "Error accepting a connection on the data socket -> Connection timed out");
    ASSERT_TRUE(s.server.waitForLine(timedOut, 15s)) << s.server.log();
    EXPECT_GE(Clock::now() - asked, 1900ms) << "the wait ended before its limit";
    EXPECT_TRUE(s.client.waitForClose());

    ASSERT_TRUE(s.server.waitForLine(childLine(s.child, "Fatal error, exiting."))) << s.server.log();
    auto lines = s.server.logLines();
    int timedOutAt = indexOf(lines, timedOut);
    EXPECT_GE(timedOutAt, 0);
    EXPECT_LT(timedOutAt, indexOf(lines, childLine(s.child, "Fatal error, exiting.")));
    // The fatal line comes before exit(), whose work (a sanitizer's leak
    // check) can keep the listener open a while longer: look once it ended.
    EXPECT_TRUE(collectedWithCode(s.server, s.child, 1)) << s.server.log();
    EXPECT_FALSE(listeningPort(0, port));
}

// One total deadline: a stranger that keeps connecting does not hold the
// child past it. Were each refusal to restart the clock, connecting every
// tenth of a second would keep the child waiting for ever.
TEST(DataConnectionTimeLimit, RefusedConnectionsDoNotRestartIt)
{
    OneClient s(ServerProcess::debug(ZORVIKSERVE_SHORT_WAIT_BINARY));
    ASSERT_NO_FATAL_FAILURE(s.open());

    auto asked = Clock::now();
    int port = announcedPort(s.client.request("D\n"));
    ASSERT_GT(port, 0);
    std::string timedOut =
        childLine(s.child, "Error accepting a connection on the data socket -> Connection timed out");
    bool expired = false;
    int attempts = 0;
    while (Clock::now() - asked < 10s && attempts < 100) {
        if (s.server.countLines(timedOut) > 0) {
            expired = true;
            break;
        }
        int stranger = connectTcp(port, ConnectOptions().from("127.0.0.2").within(200ms));
        if (stranger >= 0) {
            attempts++;
            closedByPeer(stranger, 200ms);
        }
        std::this_thread::sleep_for(100ms);
    }
    auto waited = Clock::now() - asked;
    ASSERT_TRUE(expired || s.server.waitForLine(timedOut, 1s)) << s.server.log();
    // Restarted by each refusal, the wait would never end while they go on.
    EXPECT_LT(waited, 8s) << "refused connections kept the child waiting";
    EXPECT_GE(s.server.countLines(childLine(s.child, "Refused data connection from 127.0.0.2")), 5) << s.server.log();
    EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Fatal error, exiting."))) << s.server.log();
}

// A client that asks for a data connection and goes away leaves nothing: the
// child ends by the time limit at the latest and the data port is closed.
TEST(DataConnectionTimeLimit, ClientThatGoesAwayLeavesNoChildAndNoListener)
{
    OneClient s(ServerProcess::debug(ZORVIKSERVE_SHORT_WAIT_BINARY));
    ASSERT_NO_FATAL_FAILURE(s.open());

    int port = announcedPort(s.client.request("D\n"));
    ASSERT_GT(port, 0);
    EXPECT_TRUE(listeningPort(0, port));
    s.client.close();

    EXPECT_TRUE(eventually([&] { return processEnded(s.child); }, 15s)) << s.server.log();
    EXPECT_FALSE(listeningPort(0, port));
    EXPECT_TRUE(collectedWithCode(s.server, s.child, 1)) << s.server.log();
}

// The data port is chosen by number from the local port range. Each row runs
// in a network namespace of its own whose range is cut to a few ports; its
// control and data connections come from fixed ports outside that range. The
// rival build loses the first port that each child tries to a rival socket
// at the listen, as when another child picks the same port at once.
struct PortWalkCase {
    const char *name;
    const char *range;     // ip_local_port_range
    const char *reserved;  // ip_local_reserved_ports, "" for none
    bool rival;            // the rival build
    int expected;          // the port every D announces; 0 for the rival's other port; -1 when D fails
};

void PrintTo(const PortWalkCase &row, std::ostream *out) { *out << row.name; }

class PortWalk : public ::testing::TestWithParam<PortWalkCase> {};

TEST_P(PortWalk, PicksAFreePortOfTheRangeByNumber)
{
    const PortWalkCase &row = GetParam();
    if (!privateLoopback())
        GTEST_SKIP() << "no network namespace of our own here: " << strerror(errno);
    writeFile("/proc/sys/net/ipv4/ip_local_port_range", row.range);
    if (*row.reserved != '\0')
        writeFile("/proc/sys/net/ipv4/ip_local_reserved_ports", row.reserved);
    std::string range = row.range;
    range[range.find(' ')] = '\t';
    if (readFile("/proc/sys/net/ipv4/ip_local_port_range") != range + "\n")
        GTEST_SKIP() << "the namespace's port range cannot be set here";

    ServerProcess::Options options = ServerProcess::debug(row.rival ? ZORVIKSERVE_RIVAL_BINARY : "");
    options.port = 45000;
    OneClient s(options);
    writeFile(s.server.path("hello.txt"), "hello\n");
    ASSERT_NO_FATAL_FAILURE(s.open(50000));

    if (row.expected < 0) {
        EXPECT_EQ(s.client.request("D\n"), std::nullopt);
        EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Error binding data socket -> Address already in use")))
            << s.server.log();
        // Room again for the system to choose the port of the connection that
        // makes the parent collect the child.
        writeFile("/proc/sys/net/ipv4/ip_local_port_range", "40000 40100");
        writeFile("/proc/sys/net/ipv4/ip_local_reserved_ports", "\n");
        EXPECT_TRUE(collectedWithCode(s.server, s.child, 255)) << s.server.log();
        EXPECT_EQ(s.server.countLines(childLine(s.child, "Fatal error, exiting.")), 0) << s.server.log();
        return;
    }

    // The server closes each data connection first, so its port stays in
    // TIME_WAIT after every G.
    int announced = -1;
    for (int round = 0; round < 3; round++) {
        int port = announcedPort(s.client.request("D\n"));
        if (row.expected > 0) {
            ASSERT_EQ(port, row.expected) << "round " << round << "\n" << s.server.log();
        } else {
            // The rival keeps the port it took; the server listens on the other.
            ASSERT_TRUE(port == 40000 || port == 40001) << port << "\n" << s.server.log();
            EXPECT_TRUE(listeningPort(0, port == 40000 ? 40001 : 40000)) << "no rival took a port";
            if (round > 0) {
                EXPECT_EQ(port, announced);
            }
        }
        announced = port;
        EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "data socket bound to port " + std::to_string(port))));
        int data = connectTcp(port, ConnectOptions().from("127.0.0.1", 50001 + round));
        ASSERT_GE(data, 0);
        ASSERT_EQ(s.client.request("Ghello.txt\n"), "A\n");
        EXPECT_EQ(readToEnd(data), "hello\n");
        EXPECT_TRUE(eventually([&] { return socketsIn(TCP_TIME_WAIT, port) > 0; }, 5s)) << "no TIME_WAIT on " << port;
    }
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    EXPECT_TRUE(s.client.waitForClose());
    EXPECT_EQ(s.server.countLines(childLine(s.child, "listening on data socket")), 3) << s.server.log();
    for (auto &line : s.server.logLines())
        EXPECT_EQ(line.find("Error"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    DataConnection, PortWalk,
    ::testing::Values(PortWalkCase{"PortInTimeWaitIsBoundAgain", "40000 40000", "", false, 40000},
                      PortWalkCase{"ReservedPortsAreSkipped", "40000 40009", "40000-40003,40004,40006-40009",
                                   false, 40005},
                      PortWalkCase{"PortLostAtTheListenMovesOn", "40000 40001", "", true, 0},
                      PortWalkCase{"WholeRangeReservedFailsAtTheBind", "40000 40001", "40000-40001", false, -1},
                      PortWalkCase{"LastPortLostAtTheListenFailsAtTheBind", "40000 40000", "", true, -1}), byName);
