// The D command: the announced port, the one accepted connection, the
// address check, the time limit, and the end of a child that breaks the rule
// of one data connection at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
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
    return zt::findLine(lines, lineMatching(pattern), from);
}

// Index of the first log line equal to line, or -1.
int indexOf(const std::vector<std::string> &lines, const std::string &line) { return zt::findLine(lines, lineIs(line)); }

int countMatching(const std::vector<std::string> &lines, const std::string &part)
{
    return countLines(lines, lineHolding(part));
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

// Only the control connection's peer may connect. On loopback every address
// of 127.0.0.0/8 is another host: a stranger's connection is closed, and the
// client's own later one is still accepted. Each row runs once with -d and
// once without: the debug lines name the accepted peer and its port, and
// without -d neither the refusal nor any lookup is logged. A client on
// another address than 127.0.0.1 gets a name in a hosts file that only the
// server sees (a mount namespace of its own), so that no lookup leaves the
// machine.
struct PeerCase {
    const char *name;
    const char *client;
    std::vector<const char *> strangers;
    bool debug;
};

void PrintTo(const PeerCase &row, std::ostream *out) { *out << row.name; }

class PeerCheck : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerCheck, RefusesOtherHostsAndAcceptsTheClient)
{
    const PeerCase &row = GetParam();
    bool ownHosts = std::string(row.client) != "127.0.0.1";
    ServerProcess::Options options;
    if (row.debug)
        options.args = {"-d"};
    TempDir names;
    std::string clientName = loopbackName();
    if (ownHosts) {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root for a mount namespace with a hosts file of its own";
        clientName = "zorvik-peer-test";
        writeFile(names.path() + "/hosts", "127.0.0.1 localhost\n" + std::string(row.client) + " " + clientName + "\n");
        options.wrapper = {"unshare", "--mount", "sh", "-c",
                           "mount --bind '" + names.path() + "/hosts' /etc/hosts && exec \"$0\" \"$@\""};
    }
    ServerProcess server(options);
    writeFile(server.path("hello.txt"), "hello\n");
    ASSERT_TRUE(server.start());
    RawClient client;
    ASSERT_TRUE(client.connect(server.port(), row.client));
    pid_t child = server.waitForChild(1);
    ASSERT_GT(child, 0);
    EXPECT_EQ(server.countLines(childLine(child, "Connection accepted from host " + clientName)), 1) << server.log();

    int port = announcedPort(client.request("D\n"));
    ASSERT_GT(port, 0);
    for (const char *address : row.strangers) {
        int stranger = connectTcp(port, ConnectOptions().from(address));
        ASSERT_GE(stranger, 0);
        EXPECT_TRUE(closedByPeer(stranger)) << "a connection from " << address << " was kept";
        if (row.debug) {
            EXPECT_TRUE(server.waitForLine(childLine(child, std::string("Refused data connection from ") + address)))
                << server.log();
        }
    }

    int data = connectTcp(port, ConnectOptions().from(row.client));
    ASSERT_GE(data, 0);
    int clientPort = localPort(data);
    EXPECT_EQ(client.request("Ghello.txt\n"), "A\n");
    EXPECT_EQ(readToEnd(data), "hello\n");
    EXPECT_EQ(client.request("Q\n"), "A\n");
    ASSERT_TRUE(client.waitForClose());
    ASSERT_TRUE(server.waitForLine(childLine(child, "Quitting"))) << server.log();

    auto lines = server.logLines();
    std::string pid = std::to_string(child);
    if (row.debug) {
        // The debug lines of one D, in the order they are written.
        std::vector<std::string> expected = {
            "Child " + pid + ": Establishing data connection",
            "Child " + pid + ": data socket created with descriptor \\d+",
            "Child " + pid + ": data socket bound to port " + std::to_string(port),
            "Child " + pid + ": listening on data socket",
        };
        for (const char *address : row.strangers)
            expected.push_back("Child " + pid + ": Refused data connection from " +
                               std::regex_replace(address, std::regex(R"(\.)"), R"(\.)"));
        expected.push_back("Child " + pid + ": Accepted connection from host " +
                           std::regex_replace(clientName, std::regex(R"(\.)"), R"(\.)") +
                           " on the data socket with descriptor \\d+");
        expected.push_back("Child " + pid + ": Data socket port number on the client end is " +
                           std::to_string(clientPort));
        int at = 0;
        for (auto &pattern : expected) {
            int found = findLine(lines, pattern, static_cast<size_t>(at));
            EXPECT_GE(found, 0) << "missing or out of order: " << pattern << "\nlog:\n" << server.log();
            if (found >= 0)
                at = found + 1;
        }
        EXPECT_EQ(countMatching(lines, "Refused data connection"), static_cast<int>(row.strangers.size()))
            << server.log();
    } else {
        for (const char *part : {"Refused data connection", "Accepted connection", "Establishing data connection",
                                 "Data socket port number", "Error translating host address",
                                 "data socket bound to port"})
            EXPECT_EQ(countMatching(lines, part), 0) << part << "\nlog:\n" << server.log();
    }
}

const PeerCase peerCases[] = {
    {"Quiet", "127.0.0.1", {"127.0.0.2"}, false},
    {"Debug", "127.0.0.1", {"127.0.0.2"}, true},
    // Every other test's client is on 127.0.0.1: a check that let that
    // address in as well would pass them all.
    {"ClientElsewhereQuiet", "127.0.0.2", {"127.0.0.1", "127.0.0.3"}, false},
    {"ClientElsewhereDebug", "127.0.0.2", {"127.0.0.1", "127.0.0.3"}, true},
};
INSTANTIATE_TEST_SUITE_P(DataConnection, PeerCheck, ::testing::ValuesIn(peerCases), byName);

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

// While it lives, this process (and what it starts) is in a network
// namespace of its own whose local port range is range and whose reserved
// ports are reserved ("" for none); afterwards in its own again, so that the
// tests run after it in the same process have the machine's ports. made is
// false, with the reason in skip, where that cannot be.
struct PortTables {
    PortTables(const char *range, const char *reserved)
    {
        if (original < 0 || !privateLoopback()) {
            skip = std::string("no network namespace of our own here: ") + strerror(errno);
            return;
        }
        writeFile("/proc/sys/net/ipv4/ip_local_port_range", range);
        if (*reserved != '\0')
            writeFile("/proc/sys/net/ipv4/ip_local_reserved_ports", reserved);
        std::string tabbed = range;
        tabbed[tabbed.find(' ')] = '\t';
        made = readFile("/proc/sys/net/ipv4/ip_local_port_range") == tabbed + "\n";
        if (!made)
            skip = "the namespace's port range cannot be set here";
    }
    ~PortTables()
    {
        if (original >= 0 && setns(original, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "cannot return to this process's network namespace: " << strerror(errno);
        if (original >= 0)
            close(original);
    }
    int original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    bool made = false;
    std::string skip;
};

// The data port is chosen by number from the local port range, or from the
// range that --data-ports gives. Each row runs in a network namespace of its
// own whose range is cut to a few ports; its control and data connections
// come from fixed ports outside that range. The rival build loses the first
// port of the local range that each child tries to a rival socket at the
// listen, as when another child picks the same port at once.
struct PortWalkCase {
    const char *name;
    const char *range;     // ip_local_port_range
    const char *reserved;  // ip_local_reserved_ports, "" for none
    bool rival;            // the rival build
    int expected;          // the port every D announces; 0 for the rival's other port; -1 when D fails
    const char *dataPorts = "";  // the value of --data-ports, "" for none
    int held = 0;                // a port that a listener of the test holds, 0 for none
};

void PrintTo(const PortWalkCase &row, std::ostream *out) { *out << row.name; }

class PortWalk : public ::testing::TestWithParam<PortWalkCase> {};

TEST_P(PortWalk, PicksAFreePortOfTheRangeByNumber)
{
    const PortWalkCase &row = GetParam();
    PortTables tables(row.range, row.reserved);
    if (!tables.made)
        GTEST_SKIP() << tables.skip;

    int holder = -1;
    if (row.held != 0) {
        holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<uint16_t>(row.held));
        ASSERT_TRUE(holder >= 0 && bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 &&
                    listen(holder, 1) == 0)
            << strerror(errno);
    }
    struct Holder {
        int fd;
        ~Holder()
        {
            if (fd >= 0)
                close(fd);
        }
    } held{holder};
    ServerProcess::Options options = ServerProcess::debug(row.rival ? ZORVIKSERVE_RIVAL_BINARY : "");
    if (*row.dataPorts != '\0')
        options.args.insert(options.args.end(), {"--data-ports", row.dataPorts});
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
            } else {
                // The lines in the order of what happened: the port lost at
                // the listen was bound, then the other one. The reply's own
                // line may follow the reply.
                int lost = port == 40000 ? 40001 : 40000;
                EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Sending acknowledgement -> A" + std::to_string(port))));
                auto texts = s.server.textsOf(s.child);
                std::vector<std::string> first(texts.begin() + 2, texts.begin() + std::min<size_t>(texts.size(), 9));
                EXPECT_EQ(first, (std::vector<std::string>{
                                     "Establishing data connection",
                                     "data socket created with descriptor 3",
                                     "data socket bound to port " + std::to_string(lost),
                                     "data socket created with descriptor 3",
                                     "data socket bound to port " + std::to_string(port),
                                     "listening on data socket",
                                     "Sending acknowledgement -> A" + std::to_string(port),
                                 }));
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
                      PortWalkCase{"LastPortLostAtTheListenFailsAtTheBind", "40000 40000", "", true, -1},
                      // The data range reserved in the system's tables, as
                      // the operations guide has it, and used all the same.
                      PortWalkCase{"DataPortsOptionWalksOnlyItsRange", "40000 40009", "41000-41009", false, 41005,
                                   "41005-41005"},
                      PortWalkCase{"DataPortsOptionAllHeldFailsAtTheBind", "40000 40009", "", false, -1,
                                   "45001-45001", 45001}), byName);

// A session can outlive its parent, and a D of it must not then hold the
// listening port against the next server: the walk skips that port, also
// where it lies inside the range (as 49999 does in the default one).
TEST(DataConnection, ListeningPortIsNeverADataPort)
{
    PortTables tables("45000 45001", "");
    if (!tables.made)
        GTEST_SKIP() << tables.skip;
    ServerProcess::Options options = ServerProcess::debug();
    options.port = 45000;
    OneClient s(options);
    writeFile(s.server.path("hello.txt"), "hello\n");
    ASSERT_NO_FATAL_FAILURE(s.open(50000));
    s.server.stop();

    // Were 45000 a data port, a random start would reach it first in half
    // the rounds.
    for (int round = 0; round < 8; round++) {
        ASSERT_EQ(announcedPort(s.client.request("D\n")), 45001) << "round " << round;
        int data = connectTcp(45001, ConnectOptions().from("127.0.0.1", 50001 + round));
        ASSERT_GE(data, 0);
        ASSERT_EQ(s.client.request("Ghello.txt\n"), "A\n");
        EXPECT_EQ(readToEnd(data), "hello\n");
    }
    ASSERT_EQ(announcedPort(s.client.request("D\n")), 45001);
    ServerProcess next(options);
    EXPECT_TRUE(next.start()) << "the next server could not have its port while the old session waited";
    int data = connectTcp(45001, ConnectOptions().from("127.0.0.1", 50010));
    ASSERT_GE(data, 0);
    EXPECT_EQ(s.client.request("Ghello.txt\n"), "A\n");
    EXPECT_EQ(readToEnd(data), "hello\n");
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
}

// Where the system's port tables cannot be read (/proc/sys/net hidden in a
// mount namespace of the server's own), D lets the system choose the port,
// as a port-0 bind does, and the parent says so once, at start. So it does
// where only one of the two can be read: the other is not used alone. The
// tables that are there name ports outside the machine's range, so that a
// port of theirs would show.
struct HiddenTables {
    const char *name;
    const char *tables;  // shell commands that fill the hidden /proc/sys/net
    const char *unread;  // the table that the line names
    int error;
};

void PrintTo(const HiddenTables &row, std::ostream *out) { *out << row.name; }

class UnreadablePortTables : public ::testing::TestWithParam<HiddenTables> {};

TEST_P(UnreadablePortTables, LeaveThePortToTheSystem)
{
    const HiddenTables &row = GetParam();
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    int low = 0, high = 0;
    std::istringstream machine(readFile("/proc/sys/net/ipv4/ip_local_port_range"));
    ASSERT_TRUE(machine >> low >> high);
    ServerProcess::Options options = ServerProcess::debug();
    options.wrapper = {"unshare", "--mount", "sh", "-c",
                       std::string("mount -t tmpfs none /proc/sys/net && mkdir /proc/sys/net/ipv4 && ") + row.tables +
                           " && exec \"$0\" \"$@\""};
    ServerProcess server(options);
    writeFile(server.path("hello.txt"), "hello\n");
    if (!server.start())
        GTEST_SKIP() << "/proc/sys/net cannot be hidden here: " << server.errors();
    const std::string fallback = std::string("Parent: Error reading /proc/sys/net/ipv4/") + row.unread +
                                 ", data ports are chosen by the system -> " + strerror(row.error);
    for (size_t session = 1; session <= 2; session++) {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        pid_t child = server.waitForChild(session);
        ASSERT_GT(child, 0);
        for (int round = 0; round < 2; round++) {
            int port = announcedPort(client.request("D\n"));
            ASSERT_GT(port, 0) << server.log();
            EXPECT_TRUE(port >= low && port <= high) << port << " is not of the machine's range";
            EXPECT_TRUE(server.waitForLine(childLine(child, "data socket bound to port " + std::to_string(port))));
            int data = connectTcp(port);
            ASSERT_GE(data, 0);
            EXPECT_EQ(client.request("Ghello.txt\n"), "A\n");
            EXPECT_EQ(readToEnd(data), "hello\n");
        }
        EXPECT_EQ(client.request("Q\n"), "A\n");
    }
    EXPECT_EQ(server.countLines(fallback), 1) << server.log();
    EXPECT_EQ(server.logLines()[1], fallback) << "not written at start";
}

INSTANTIATE_TEST_SUITE_P(
    DataConnection, UnreadablePortTables,
    ::testing::Values(HiddenTables{"Both", "true", "ip_local_port_range", ENOENT},
                      HiddenTables{"PortRange", "echo 1-1 > /proc/sys/net/ipv4/ip_local_reserved_ports",
                                   "ip_local_port_range", ENOENT},
                      HiddenTables{"ReservedPorts", "echo '1 2' > /proc/sys/net/ipv4/ip_local_port_range",
                                   "ip_local_reserved_ports", ENOENT},
                      // Opened, but no read of it succeeds.
                      HiddenTables{"ReservedPortsNotAFile",
                                   "echo '1 2' > /proc/sys/net/ipv4/ip_local_port_range && "
                                   "mkdir /proc/sys/net/ipv4/ip_local_reserved_ports",
                                   "ip_local_reserved_ports", EISDIR},
                      HiddenTables{"PortRangeNotAFile", "mkdir /proc/sys/net/ipv4/ip_local_port_range",
                                   "ip_local_port_range", EISDIR}),
    byName);
