// The command line: the -p value as parsePort reads it, and what the real
// binary does with -p, -d, the help and version options and anything else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "server_state.h"

using namespace zt;

namespace {

std::string joined(const std::vector<std::string> &args)
{
    std::string s;
    for (auto &a : args)
        s += (s.empty() ? "'" : " '") + a + "'";
    return s.empty() ? "(none)" : s;
}

// A listener of the test's own on a free port, so that a server that tries
// to bind there fails.
struct PortBlocker {
    int fd = -1;
    int port = 0;
    PortBlocker()
    {
        fd = listenLoopback(&port);
        if (fd < 0)
            ADD_FAILURE() << "cannot make a listener: " << strerror(errno);
    }
    ~PortBlocker() { close(fd); }
};

// ---------------------------------------------------------------------------
// parsePort on its own.

struct PortCase {
    const char *value;  // nullptr: -p was the last argument
    int port;           // -1: refused
    int error;          // errno when refused
};

void PrintTo(const PortCase &c, std::ostream *os)
{
    *os << (c.value ? "\"" + std::string(c.value) + "\"" : std::string("(no value)"));
}

class ParsePort : public ::testing::TestWithParam<PortCase> {};

TEST_P(ParsePort, ReturnsThePortOrRefusesWithTheReason)
{
    const PortCase &c = GetParam();
    errno = 0;
    int port = parsePort(c.value);
    EXPECT_EQ(port, c.port);
    if (c.port < 0) {
        EXPECT_EQ(errno, c.error) << "errno is " << strerror(errno);
    }
}

const PortCase portCases[] = {
    {"49999", 49999, 0},
    {"0", 0, 0},
    {"", 0, 0},           // no digits at all: the system chooses
    {"65535", 65535, 0},
    {"  8080", 8080, 0},  // leading white space
    {"\t+21", 21, 0},     // and a sign
    {"-0", 0, 0},
    {"007", 7, 0},        // base 10, not octal
    {"0x10", -1, EINVAL},
    {"80x", -1, EINVAL},  // letters after the digits
    {"12ab", -1, EINVAL},
    {"abc", -1, EINVAL},
    {"80 ", -1, EINVAL},  // trailing white space is left over too
    {"-d", -1, EINVAL},
    {nullptr, -1, EINVAL},
    {"65536", -1, ERANGE},
    {"-1", -1, ERANGE},
    {"-65535", -1, ERANGE},
    {"2147483647", -1, ERANGE},
    {"2147483648", -1, ERANGE},
    {"4294967296", -1, ERANGE},  // its low 32 bits would be port 0
    {"4295017295", -1, ERANGE},  // and of this one port 49999
    {"99999999999999999999", -1, ERANGE},  // beyond a long
    {"-99999999999999999999", -1, ERANGE},
};
INSTANTIATE_TEST_SUITE_P(Values, ParsePort, ::testing::ValuesIn(portCases));

// parsePortRange on its own: digits alone, a hyphen between, 1 to 65535.
struct RangeCase {
    const char *value;  // nullptr: --data-ports was the last argument
    int low;            // -1: refused
    int high;
    int error;          // errno when refused
};

void PrintTo(const RangeCase &c, std::ostream *os)
{
    *os << (c.value ? "\"" + std::string(c.value) + "\"" : std::string("(no value)"));
}

class ParsePortRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParsePortRange, ReturnsTheRangeOrRefusesWithTheReason)
{
    const RangeCase &c = GetParam();
    int low = -7, high = -7;
    errno = 0;
    int result = parsePortRange(c.value, &low, &high);
    if (c.low < 0) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, c.error) << "errno is " << strerror(errno);
        EXPECT_EQ(low, -7) << "a refused value changed the range";
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
}

const RangeCase rangeCases[] = {
    {"40000-40999", 40000, 40999, 0},
    {"1-65535", 1, 65535, 0},
    {"5000-5000", 5000, 5000, 0},
    {"007-8", 7, 8, 0},  // base 10
    {nullptr, -1, 0, EINVAL},
    {"", -1, 0, EINVAL},
    {"40000", -1, 0, EINVAL},
    {"40000-", -1, 0, EINVAL},
    {"-40000", -1, 0, EINVAL},
    {"40000:40999", -1, 0, EINVAL},
    {" 40000-40999", -1, 0, EINVAL},
    {"40000 -40999", -1, 0, EINVAL},
    {"40000-40999 ", -1, 0, EINVAL},
    {"40000-+40999", -1, 0, EINVAL},
    {"40000-40999-41000", -1, 0, EINVAL},
    {"0x10-0x20", -1, 0, EINVAL},
    {"0-100", -1, 0, ERANGE},
    {"100-65536", -1, 0, ERANGE},
    {"70000-70001", -1, 0, ERANGE},
    {"40999-40000", -1, 0, ERANGE},
    {"1-99999999999999999999", -1, 0, ERANGE},
};
INSTANTIATE_TEST_SUITE_P(Values, ParsePortRange, ::testing::ValuesIn(rangeCases));

// ---------------------------------------------------------------------------
// Refused -p, --data-ports and -b values in the real binary: the exact line,
// status 255, and nothing else, so no socket was made and -d had no effect.

// The option whose value is refused, which decides the refusal's line.
enum class Refused { port, range, address };

struct Refusal {
    std::vector<std::string> args;
    const char *reason;  // for -b, the value as the line quotes it; %U the lowest unprivileged port
    Refused option = Refused::port;
    bool unprivileged = false;  // run without CAP_NET_BIND_SERVICE
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << joined(r.args); }

std::string refusalLine(const Refusal &r)
{
    switch (r.option) {
    case Refused::port:  // no newline at its end
        return std::string("Error getting port from command line -> ") + r.reason;
    case Refused::range:
        return std::string("Error getting data port range from command line -> ") + r.reason + "\n";
    case Refused::address:
        return std::string("Error getting bind address from command line -> '") + r.reason +
               "' is not a dotted IPv4 address\n";
    }
    return "";
}

class RefusedOption : public ::testing::TestWithParam<Refusal> {};

// One line, status 255, and nothing before it: no socket, no debug line.
TEST_P(RefusedOption, LogsTheReasonAndExits255BeforeAnySocket)
{
    Refusal row = GetParam();
    ServerProcess::Options options;
    options.args = row.args;
    options.withPort = false;
    std::string reason = row.reason;
    if (row.unprivileged) {
        // The ports below the namespace's start need the capability, which
        // root drops here for the server and its run.
        std::string start = readFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
        if (start.empty() || std::stoi(start) <= 1000)
            GTEST_SKIP() << "every port may be bound here: ip_unprivileged_port_start is " << start;
        reason.replace(reason.find("%U"), 2, std::to_string(std::stoi(start)));
        if (getuid() == 0)
            options.wrapper = {"setpriv", "--inh-caps=-net_bind_service", "--bounding-set=-net_bind_service", "--"};
    }
    row.reason = reason.c_str();
    ServerProcess server(options);
    EXPECT_EQ(server.runToExit(), 255);
    EXPECT_EQ(server.log(), refusalLine(row));
    EXPECT_EQ(server.errors(), "");
}

const char *const einval = "Invalid argument";
const char *const erange = "Numerical result out of range";
const Refusal refusals[] = {
    {{"-p", "80x"}, einval},
    {{"-p", "x"}, einval},
    {{"-p"}, einval},                // -p last, no value
    {{"-d", "-p"}, einval},
    {{"-p", "-d"}, einval},          // -d is the value, debug stays off
    {{"-p", "-h"}, einval},          // so is -h: no help
    {{"-p", "65536"}, erange},
    {{"-p", "-1"}, erange},
    {{"-p", "-49999"}, erange},
    {{"-p", "2147483648"}, erange},
    {{"-p", "4294967296"}, erange},
    {{"-d", "-p", "65536"}, erange},  // -d before a refused value writes nothing
    {{"-p", "49999", "-p", "1x"}, einval},  // every -p is examined, the last one too
    {{"-p", "1x", "-p", "49999"}, einval},  // and the first refusal ends it
    {{"--data-ports"}, einval, Refused::range},
    {{"--data-ports", "40000"}, einval, Refused::range},
    {{"--data-ports", "-d"}, einval, Refused::range},  // -d is the value, debug stays off
    {{"-d", "--data-ports", "0-10"}, erange, Refused::range},
    {{"--data-ports", "41000-40000"}, erange, Refused::range},
    {{"--data-ports", "40000-40999", "-p", "1x"}, einval},
    {{"-p", "49999", "--data-ports", "1-65536"}, erange, Refused::range},
    {{"-b", "localhost"}, "localhost", Refused::address},  // names are not looked up
    {{"-b", "127.1"}, "127.1", Refused::address},          // only the full dotted form
    {{"-b", "256.0.0.1"}, "256.0.0.1", Refused::address},
    {{"-b", "127.0.0.1 "}, "127.0.0.1 ", Refused::address},
    {{"--bind", "::1"}, "::1", Refused::address},          // IPv4 only
    {{"-b", ""}, "", Refused::address},
    {{"-d", "-b"}, "", Refused::address},                  // -b last, no value
    {{"-b", "-d"}, "-d", Refused::address},                // -d is the value
    {{"-b", "127.0.0.1", "--bind", "x"}, "x", Refused::address},
    // The forms with the value attached, and long names cut short, as
    // getopt_long takes them: never ignored.
    {{"-b127.1"}, "127.1", Refused::address},
    {{"-d", "-blocalhost"}, "localhost", Refused::address},
    {{"--bind=256.0.0.1"}, "256.0.0.1", Refused::address},
    {{"--bind="}, "", Refused::address},
    {{"--bi", "::1"}, "::1", Refused::address},
    {{"--b=x"}, "x", Refused::address},
    {{"--data-ports=40000"}, einval, Refused::range},
    {{"--data-ports="}, einval, Refused::range},
    {{"--data", "41000-40000"}, erange, Refused::range},
    {{"--d=0-10"}, erange, Refused::range},
    // A range that no D, or only some, could use.
    {{"-p", "5001", "--data-ports", "5001-5001"}, "5001-5001 holds nothing but the listening port", Refused::range},
    {{"-d", "--data-ports=5001-5001", "-p", "5001"}, "5001-5001 holds nothing but the listening port",
     Refused::range},
    {{"--data-ports", "1000-1099"}, "1000-1099 reaches below port %U, which this process may not bind",
     Refused::range, true},
    {{"-d", "--data-ports=1-65535"}, "1-65535 reaches below port %U, which this process may not bind",
     Refused::range, true},
};
INSTANTIATE_TEST_SUITE_P(Values, RefusedOption, ::testing::ValuesIn(refusals));

// ---------------------------------------------------------------------------
// Accepted command lines.

// -d turns on the start-up lines wherever it stands; a -p with its value in
// between and repeated options change nothing. The harness adds the last
// "-p PORT", which wins over any earlier -p.
class DebugOption : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DebugOption, WritesTheStartUpLines)
{
    ServerProcess::Options options;
    options.args = GetParam();
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    std::vector<std::string> expected = {
        "Parent: Debug output enabled.",
        "Parent: socket created with descriptor 3",
        "Parent: socket bound to port " + std::to_string(server.port()),
        "Parent: listening with connection queue of " + std::to_string(SOMAXCONN),
    };
    ASSERT_TRUE(server.waitForLine(expected.back()));
    EXPECT_EQ(server.logLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Positions, DebugOption,
                         ::testing::Values(std::vector<std::string>{"-d"},               // before -p
                                           std::vector<std::string>{"-p", "1", "-d"},  // after -p and its value
                                           std::vector<std::string>{"-d", "-p", "1", "-d"}));

// --data-ports in each form that getopt_long takes: every D announces the one
// port of the range. Below the unprivileged ports, as root with its
// capability, the range is taken too.
struct DataPortsForm {
    const char *name;
    std::vector<std::string> args;  // %P: the port
    bool privileged = false;        // a port below 1024, for root
};

void PrintTo(const DataPortsForm &f, std::ostream *os) { *os << f.name; }

class DataPortsOption : public ::testing::TestWithParam<DataPortsForm> {};

// A port below 1024 that nothing on 127.0.0.1 holds, or 0.
int freePrivilegedPort()
{
    for (int port = 1000; port > 900; port--) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0)
            close(fd);
        if (bound)
            return port;
    }
    return 0;
}

TEST_P(DataPortsOption, EveryDTakesThePortOfTheRange)
{
    const DataPortsForm &form = GetParam();
    if (form.privileged && getuid() != 0)
        GTEST_SKIP() << "needs root for a port below 1024";
    int port = form.privileged ? freePrivilegedPort() : freePort();
    if (port == 0)
        GTEST_SKIP() << "this process may bind no port from 901 to 1000 here (no CAP_NET_BIND_SERVICE?)";
    ServerProcess::Options options;
    // A listening port of its own: a range of that port alone is refused.
    for (int tries = 0; tries < 10 && (options.port == 0 || options.port == port); tries++)
        options.port = freePort();
    for (std::string arg : form.args) {
        for (size_t at; (at = arg.find("%P")) != std::string::npos;)
            arg.replace(at, 2, std::to_string(port));
        options.args.push_back(arg);
    }
    OneClient s(options);
    ASSERT_NO_FATAL_FAILURE(s.open());
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(announcedPort(s.client.request("D\n")), port) << s.server.log();
        int data = connectTcp(port);
        ASSERT_GE(data, 0);
        EXPECT_EQ(s.client.request("Gnone\n"), "ENo such file or directory\n");
        close(data);
        EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Reading file none")));
    }
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    EXPECT_EQ(s.server.errors(), "");
}

const DataPortsForm dataPortsForms[] = {
    {"Separate", {"--data-ports", "%P-%P"}},
    {"Attached", {"--data-ports=%P-%P"}},
    {"Shortened", {"--data", "%P-%P"}},
    {"ShortenedAttached", {"--d=%P-%P"}},
    {"BelowTheUnprivilegedPorts", {"--data-ports=%P-%P"}, true},
};
INSTANTIATE_TEST_SUITE_P(Forms, DataPortsOption, ::testing::ValuesIn(dataPortsForms), byName);

TEST(Options, UnknownArgumentsAreIgnoredSilently)
{
    ServerProcess::Options options;
    options.args = {"foo", "-x", "--", "-dd", "-D", "-P", "--debug", "-help", "-"};
    OneClient s(options);
    ASSERT_NO_FATAL_FAILURE(s.open());
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    ASSERT_TRUE(s.server.waitForLine(childLine(s.child, "Quitting")));
    // Not even a look-alike of -d turned debug on.
    for (auto &line : s.server.logLines())
        EXPECT_EQ(line.rfind("Child ", 0), 0u) << line;
    EXPECT_EQ(s.server.errors(), "");
}

TEST(Options, PortZeroLetsTheSystemChoose)
{
    ServerProcess::Options options;
    options.args = {"-d", "-p", "0"};
    options.withPort = false;
    ServerProcess server(options);
    ASSERT_TRUE(server.launch());
    ASSERT_TRUE(server.waitForLine("Parent: listening with connection queue of " + std::to_string(SOMAXCONN)))
        << server.log();
    EXPECT_EQ(server.countLines("Parent: socket bound to port 0"), 1) << server.log();
    int port = listeningPort(server.pid());
    ASSERT_GT(port, 0);
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(client.request("Q\n"), "A\n");
}

// Without arguments the server listens on 49999 and writes only the lines
// that are always written. The port may be taken on a busy machine.
TEST(Options, NoArgumentsListensOn49999)
{
    ServerProcess::Options options;
    options.withPort = false;
    ServerProcess server(options);
    ASSERT_TRUE(server.launch());
    RawClient client;
    ASSERT_TRUE(eventually([&] { return client.connect(49999, "127.0.0.1", 1s) || !server.running(); }, 10s));
    auto reply = client.request("Q\n");
    // Another server may hold the port; then this one cannot bind, and the
    // client above talked to the other one.
    ASSERT_TRUE(eventually([&] { return !server.childPids().empty() || !server.running(); }, 10s));
    if (!server.running() &&
        server.log() == "Parent: Fatal error binding socket to port 49999 -> Address already in use\n")
        GTEST_SKIP() << "port 49999 is in use on this machine";
    EXPECT_EQ(reply, "A\n");
    pid_t child = server.waitForChild(1);
    ASSERT_GT(child, 0);
    std::string prefix = "Child " + std::to_string(child) + ": ";
    ASSERT_TRUE(server.waitForLine(prefix + "Quitting"));
    auto lines = server.logLines();
    ASSERT_EQ(lines.size(), 2u) << server.log();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "Connection accepted from host .+")))
        << lines[0];
    EXPECT_EQ(server.log().back(), '\n');
}

// Asking for help or the version never starts a server: exit 0 with the text
// on standard output, even where the port given after it is taken.
class HelpOption : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HelpOption, PrintsAndExitsBeforeAnySocket)
{
    PortBlocker taken;
    ServerProcess::Options options;
    options.args = GetParam();
    options.args.insert(options.args.end(), {"-p", std::to_string(taken.port)});
    options.withPort = false;
    ServerProcess server(options);
    EXPECT_EQ(server.runToExit(), 0);
    std::string out = server.log();
    bool version = std::any_of(GetParam().begin(), GetParam().end(),
                               [](const std::string &arg) { return arg == "-V" || arg.rfind("--v", 0) == 0; });
    if (version)
        EXPECT_TRUE(std::regex_match(out, std::regex("zorvikserve [0-9][^\n ]*\n"))) << out;
    else
        EXPECT_EQ(out.rfind("usage: zorvikserve [-d] [-p PORT] ", 0), 0u) << out;
    EXPECT_EQ(out.find("Parent"), std::string::npos) << out;
    EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Forms, HelpOption,
                         ::testing::Values(std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"-V"},
                                           std::vector<std::string>{"--version"},
                                           std::vector<std::string>{"-d", "--help"},
                                           std::vector<std::string>{"--he"},  // cut short, as getopt_long takes it
                                           std::vector<std::string>{"--vers"},
                                           std::vector<std::string>{"foo", "-p", "7", "-V"}));

}  // namespace
