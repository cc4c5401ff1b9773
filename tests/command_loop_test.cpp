// The command loop on the real binary: C and its error replies, Q, letters
// that no command uses, how lines are cut, and garbage of any length and
// bytes, each reply and each log line compared whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "procfs.h"

using namespace zt;

namespace {

const std::string unknown = "EUnknown command detected by server\n";
const std::string noData = "ENo data connection established\n";
const std::string enoent = "No such file or directory";
const std::string enotdir = "Not a directory";

std::string cdFailed(const std::string &parameter, const std::string &error)
{
    return "cd to " + parameter + " failed with error E" + error;
}

// ---------------------------------------------------------------------------
// One session walked through a table of command lines; %D in a row stands
// for the server's directory. After it, the child's whole log is compared.

struct Row {
    std::string line;  // without its newline
    std::string reply;
    std::vector<std::string> log;  // the child's lines, without "Child PID: "
};

TEST(CommandLoop, RepliesAndLogLinesForEachKindOfLine)
{
    OneClient s;
    ASSERT_EQ(mkdir(s.server.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(s.server.path("cr\r").c_str(), 0755), 0);  // only with the CR
    writeFile(s.server.path("file.txt"), "not a directory\n");
    const std::string longName(300, 'n');
    std::string dots;  // a 510-byte path to here: with C, a line of 511 bytes
    while (dots.size() < 510)
        dots += "./";

    const std::vector<Row> rows = {
        {"C%D/sub", "A\n", {"Changed current directory to %D/sub"}},
        {"C..", "A\n", {"Changed current directory to .."}},
        {"Csub", "A\n", {"Changed current directory to sub"}},
        {"C%D", "A\n", {"Changed current directory to %D"}},
        {"C", "E" + enoent + "\n", {cdFailed("", enoent)}},
        {"Cnope", "E" + enoent + "\n", {cdFailed("nope", enoent)}},
        {"Cfile.txt", "E" + enotdir + "\n", {cdFailed("file.txt", enotdir)}},
        {"Cfile.txt/sub", "E" + enotdir + "\n", {cdFailed("file.txt/sub", enotdir)}},
        {"C" + longName, "EFile name too long\n", {cdFailed(longName, "File name too long")}},
        {"C sub", "E" + enoent + "\n", {cdFailed(" sub", enoent)}},  // nothing trimmed
        {"Csub\r", "E" + enoent + "\n", {cdFailed("sub\r", enoent)}},  // the CR is kept...
        {"Ccr\r", "A\n", {"Changed current directory to cr\r"}},       // ...and named
        {"C%D", "A\n", {"Changed current directory to %D"}},
        {"C" + dots, "A\n", {"Changed current directory to " + dots}},
        {std::string("Csub\0/nope", 10), "A\n", {"Changed current directory to sub"}},  // a NUL ends it
        {"C%D", "A\n", {"Changed current directory to %D"}},
        {"csub", unknown, {"Ignored unknown command 'csub'"}},
        {"q", unknown, {"Ignored unknown command 'q'"}},
        {"", unknown, {"Ignored unknown command ''"}},
        {std::string("\0Q", 2), unknown, {"Ignored unknown command ''"}},
        {" Q", unknown, {"Ignored unknown command ' Q'"}},
        {"Z", unknown, {"Ignored unknown command 'Z'"}},
        {"\r", unknown, {"Ignored unknown command '\r'"}},
        {"\xff\x01 C", unknown, {"Ignored unknown command '\xff\x01 C'"}},
        {"G", noData, {}},
        {"Gfile.txt", noData, {}},
        {"L", noData, {}},
        {"Pnew.txt", noData, {}},
    };

    ASSERT_NO_FATAL_FAILURE(s.open());
    const Placeholders here = {{"%D", s.server.dir()}};
    std::vector<std::string> expected = {"Connection accepted from host " + loopbackName()};
    for (auto &row : rows) {
        std::string line = fill(row.line, here);
        EXPECT_EQ(s.client.request(line + "\n"), fill(row.reply, here)) << "line '" << line << "'";
        for (auto &l : row.log)
            expected.push_back(fill(l, here));
    }
    EXPECT_EQ(s.client.request("Qbye\n"), "A\n");
    EXPECT_TRUE(s.client.waitForClose());
    expected.push_back("Quitting");
    ASSERT_TRUE(s.server.waitForLine(childLine(s.child, "Quitting")));
    EXPECT_EQ(s.server.textsOf(s.child), expected);
    EXPECT_EQ(access(s.server.path("new.txt").c_str(), F_OK), -1) << "P without D created a file";
}

// Q with anything after it quits: "A\n", the connection closes, exit code 0.
class Quit : public ::testing::TestWithParam<std::string> {};

TEST_P(Quit, EndsTheChildWithStatus0)
{
    OneClient s(ServerProcess::debug());
    ASSERT_NO_FATAL_FAILURE(s.open());
    EXPECT_EQ(s.client.request(GetParam()), "A\n");
    EXPECT_TRUE(s.client.waitForClose()) << "the lines after Q are never read";
    ASSERT_TRUE(waitForEnd(s.child));
    EXPECT_EQ(s.server.textsOf(s.child), (std::vector<std::string>{
                                             "started",
                                             "Connection accepted from host " + loopbackName(),
                                             "Quitting",
                                             "Sending positive acknowledgement",
                                             "exiting normally.",
                                         }));
    EXPECT_TRUE(collectedWithCode(s.server, s.child, 0));
}

INSTANTIATE_TEST_SUITE_P(Lines, Quit,
                         ::testing::Values("Q\n", "Qplease\n", "Q \r\n", "QQ\n", std::string("Q\0x\n", 4),
                                           "Q\nx\nCnope\n"));

// ---------------------------------------------------------------------------
// Lines are cut at newlines only, however the bytes are split into packets:
// several lines in one send are answered in order, one line in several
// sends is answered once.

struct Split {
    const char *name;
    std::vector<std::string> sends;
    std::vector<std::string> replies;
};

void PrintTo(const Split &s, std::ostream *os) { *os << s.name; }

class Packets : public ::testing::TestWithParam<Split> {};

TEST_P(Packets, RepliesFollowTheLinesInOrder)
{
    OneClient s;
    ASSERT_NO_FATAL_FAILURE(s.open());
    for (auto &piece : GetParam().sends)
        ASSERT_TRUE(s.client.send(fill(piece, {{"%D", s.server.dir()}})));
    for (auto &r : GetParam().replies)
        EXPECT_EQ(s.client.readLine(), r);
    EXPECT_EQ(s.client.request("x\n"), unknown) << "a reply too many or too few";
}

const Split splits[] = {
    {"TwoLinesInOnePacket", {"Cnope\nC%D\n"}, {"E" + enoent + "\n", "A\n"}},
    {"FourKinds", {"Cnope\nC%D\nx\nG\n"}, {"E" + enoent + "\n", "A\n", unknown, noData}},
    {"EmptyLinesInARow", {"\n\n\n"}, {unknown, unknown, unknown}},
    {"OneLineInPieces", {"C", "no", "pe", "\n"}, {"E" + enoent + "\n"}},
    {"LinesAcrossPieces", {"Cno", "pe\nx", "\nC%D", "\n"}, {"E" + enoent + "\n", unknown, "A\n"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, Packets, ::testing::ValuesIn(splits), byName);

// ---------------------------------------------------------------------------
// Garbage: random lines of random bytes and lengths up to the limit, then an
// overlong line. Every line gets the reply and the log line the rules give,
// the overlong one ends the child, and the server serves others throughout.

struct Expectation {
    std::string reply;
    std::string log;  // empty: none
};

// What the server answers to one line (without its newline), in a session
// whose working directory is dir.
Expectation expect(const std::string &line, const std::string &dir)
{
    std::string text = line.substr(0, line.find('\0'));
    char letter = text.empty() ? '\0' : text[0];
    if (letter == 'C') {
        std::string parameter = text.substr(1);
        struct stat st;
        int error = parameter.empty() ? ENOENT
                    : stat((dir + "/" + parameter).c_str(), &st) < 0 ? errno
                                                                       : 0;
        if (error == 0)
            ADD_FAILURE() << "the generator named an existing entry: " << parameter;
        return {"E" + std::string(strerror(error)) + "\n", cdFailed(parameter, strerror(error))};
    }
    if (letter == 'G' || letter == 'L' || letter == 'P')
        return {noData, ""};
    return {unknown, "Ignored unknown command '" + text + "'"};
}

// A line of up to 511 bytes, no newline. D would wait for a data connection
// and Q would end the session, so lines never start with them; C lines get
// a name that cannot exist and no '/', so they fail in a known way.
std::string garbageLine(std::mt19937 &gen)
{
    std::uniform_int_distribution<int> byte(0, 255), kind(0, 9);
    std::uniform_int_distribution<size_t> length(0, 511);
    size_t n = kind(gen) == 0 ? 511 : length(gen);
    std::string line;
    int k = kind(gen);
    if (k < 3 && n >= 2)
        line = "C\x7f";
    else if (k == 3 && n >= 1)
        line = std::string(1, "GLP"[byte(gen) % 3]);
    while (line.size() < n) {
        char b = static_cast<char>(byte(gen));
        if (b == '\n' || (line.empty() && (b == 'C' || b == 'D' || b == 'Q')) ||
            (!line.empty() && line[0] == 'C' && b == '/'))
            continue;
        line += b;
    }
    return line;
}

class Garbage : public ::testing::TestWithParam<unsigned> {};

TEST_P(Garbage, GetsTheRightAnswersWhileOthersAreServed)
{
    OneClient s;
    std::mt19937 gen(GetParam());
    const int count = 150;
    std::vector<std::string> lines;
    std::string stream;
    for (int i = 0; i < count; i++) {
        lines.push_back(garbageLine(gen));
        stream += lines.back() + "\n";
    }
    std::string overlong = randomBytes(512 + GetParam() * 100, GetParam());
    for (auto &b : overlong)
        if (b == '\n')
            b = ' ';

    ASSERT_NO_FATAL_FAILURE(s.open());
    ASSERT_TRUE(s.client.send(stream));

    RawClient bystander;
    ASSERT_TRUE(bystander.connect(s.server.port()));
    EXPECT_EQ(bystander.request("x\n"), unknown);

    std::vector<std::string> expectedLog = {"Connection accepted from host " + loopbackName()};
    for (int i = 0; i < count; i++) {
        Expectation e = expect(lines[i], s.server.dir());
        auto reply = s.client.readLine();
        EXPECT_EQ(reply, e.reply) << "line " << i << " of " << lines[i].size() << " bytes";
        if (!reply)
            break;
        if (!e.log.empty())
            expectedLog.push_back(e.log);
    }
    ASSERT_TRUE(s.client.send(overlong.substr(0, 300)));
    ASSERT_TRUE(s.client.send(overlong.substr(300)));
    EXPECT_TRUE(s.client.waitForClose()) << "the overlong line did not end the child";
    expectedLog.push_back("Command buffer overflow error");
    expectedLog.push_back("Fatal error, exiting.");
    ASSERT_TRUE(waitForEnd(s.child));
    EXPECT_EQ(s.server.textsOf(s.child), expectedLog);

    EXPECT_EQ(bystander.request("Cnope\n"), "E" + enoent + "\n");
    RawClient late;
    ASSERT_TRUE(late.connect(s.server.port()));
    EXPECT_EQ(late.request("Q\n"), "A\n");
}

INSTANTIATE_TEST_SUITE_P(Seeds, Garbage, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
