// G, P and L over the data connection: whole files byte for byte, the
// refusals and their exact replies, the listing, a G that waits for an
// upload, and sessions that go on after a client broke a transfer off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fail_io.h"
#include "harness.h"

using namespace zt;

namespace {

using Clock = std::chrono::steady_clock;

const std::string noData = "ENo data connection established\n";
const std::string pathnameReply = "EError, server was sent a pathname.  Base file name expected.\n";

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// What `ls -al` prints in dir, run here by the test itself.
std::string lsIn(const std::string &dir)
{
    Launch ls;
    ls.argv = {"ls", "-al"};
    ls.dir = dir;
    std::string out;
    Process::run(ls, 30s, &out);
    return out;
}

// The scratch directory's entries other than the server's own files.
std::vector<std::string> entriesBesideLogs(const std::string &dir)
{
    std::vector<std::string> names;
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename();
        if (name != "server.log" && name != "server.err")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

constexpr size_t bigSize = 3 * 1024 * 1024 + 77;  // several MiB, not a multiple of 512

// Lists the session's directory with D and L, with how the listing ended.
std::optional<DataEnd> listToEnd(RawClient &client)
{
    int data = openData(client);
    if (data < 0)
        return std::nullopt;
    if (client.request("L\n") != "A\n") {
        close(data);
        return std::nullopt;
    }
    return readToServerEnd(data);
}

}  // namespace

// ---- G ---------------------------------------------------------------------

struct FetchCase {
    const char *name;
    std::string before;     // a command sent first ("" for none), answered "A\n"
    std::string requested;  // the name in the G line; %D stands for the scratch directory
    std::string file;       // the file whose bytes must arrive, relative to the scratch directory
    std::string reply;      // otherwise: the exact refusal
};

void PrintTo(const FetchCase &c, std::ostream *os) { *os << c.name; }

class Fetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(Fetch, RepliesAndClosesTheDataConnection)
{
    const FetchCase &c = GetParam();
    OneClient s;
    std::filesystem::create_directory(s.server.path("sub"));
    writeFile(s.server.path("empty.bin"), "");
    writeFile(s.server.path("big.bin"), randomBytes(bigSize, 7));
    writeFile(s.server.path("sub/inner.txt"), "inside sub\n");
    ASSERT_EQ(mkfifo(s.server.path("fifo").c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(s.open());
    if (!c.before.empty()) {
        ASSERT_EQ(s.client.request(c.before), "A\n");
    }

    std::string name = fill(c.requested, {{"%D", s.server.dir()}});
    int data = openData(s.client);
    ASSERT_GE(data, 0);
    auto reply = s.client.request("G" + name + "\n");
    auto received = readToEnd(data, 30s);
    ASSERT_TRUE(received) << "the data connection was not closed";
    if (!c.file.empty()) {
        EXPECT_EQ(reply, "A\n");
        std::string expected = readFile(s.server.path(c.file));
        EXPECT_EQ(received->size(), expected.size());
        EXPECT_TRUE(*received == expected) << "the file arrived changed";
    } else {
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(*received, "");
    }
    // Every G used up its data connection, refused or not.
    EXPECT_EQ(s.client.request("Gbig.bin\n"), noData);
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, Fetch,
    ::testing::Values(FetchCase{"EmptyFile", "", "empty.bin", "empty.bin", ""},
                      FetchCase{"SeveralMiB", "", "big.bin", "big.bin", ""},
                      FetchCase{"AbsolutePath", "", "%D/big.bin", "big.bin", ""},
                      FetchCase{"AfterC", "Csub\n", "inner.txt", "sub/inner.txt", ""},
                      FetchCase{"UpFromAfterC", "Csub\n", "../big.bin", "big.bin", ""},
                      // Only directories are refused; a device and a FIFO that
                      // nobody writes to send nothing, as an empty file does.
                      FetchCase{"DevNull", "", "/dev/null", "empty.bin", ""},
                      FetchCase{"FifoWithoutWriter", "", "fifo", "empty.bin", ""},
                      FetchCase{"Directory", "", "sub", "", "EFile is a directory\n"},
                      FetchCase{"CurrentDirectory", "", ".", "", "EFile is a directory\n"},
                      FetchCase{"Missing", "", "missing.bin", "", errorReply(ENOENT)},
                      FetchCase{"MissingAfterC", "Csub\n", "big.bin", "", errorReply(ENOENT)}), byName);

// A FIFO with a writer is read as the writer writes, blocking between
// chunks, until the writer closes it.
TEST(Transfers, FifoWithAWriterIsReadUntilTheWriterCloses)
{
    ServerProcess server;
    ASSERT_TRUE(server.start());
    std::string fifo = server.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Open for reading and writing, so that the open neither waits for the
    // server nor leaves the FIFO without a writer before the test closes it.
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "first\n", 6), 6);
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));

    int data = openData(client);
    ASSERT_GE(data, 0);
    EXPECT_EQ(client.request("Gfifo\n"), "A\n");
    std::string got;
    ASSERT_TRUE(eventually(
        [&] {
            char buf[64];
            ssize_t n = recv(data, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            return got.size() >= 6;
        },
        10s));
    EXPECT_EQ(got, "first\n");
    ASSERT_EQ(write(writer, "second\n", 7), 7);
    close(writer);
    EXPECT_EQ(readToEnd(data, 10s), "second\n");
    EXPECT_EQ(fetch(client, "fifo"), "") << "without a writer the FIFO reads as empty";
    EXPECT_EQ(client.request("Q\n"), "A\n");
    EXPECT_EQ(server.log().find("Error reading file"), std::string::npos) << server.log();
}

// ---- P ---------------------------------------------------------------------

TEST(Transfers, StoreNewNameKeepsTheBytesWithMode0744LessTheUmask)
{
    for (mode_t mask : {mode_t(022), mode_t(027)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        umask(mask);  // the server inherits it
        OneClient s;
        ASSERT_NO_FATAL_FAILURE(s.open());
        std::string bytes = randomBytes(bigSize, 11);
        EXPECT_EQ(store(s.client, "new.bin", bytes), "A\n");
        EXPECT_EQ(store(s.client, "empty.bin", ""), "A\n");
        EXPECT_EQ(s.client.request("Q\n"), "A\n");
        ASSERT_TRUE(s.client.waitForClose());

        EXPECT_TRUE(readFile(s.server.path("new.bin")) == bytes) << "the stored file differs";
        EXPECT_TRUE(exists(s.server.path("empty.bin")));
        EXPECT_EQ(readFile(s.server.path("empty.bin")), "");
        struct stat st;
        ASSERT_EQ(stat(s.server.path("new.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0744 & ~mask);
    }
    umask(022);
}

struct StoreRefusal {
    const char *name;
    std::string requested;  // the name in the P line; %D stands for the scratch directory
    std::string reply;
};

void PrintTo(const StoreRefusal &c, std::ostream *os) { *os << c.name; }

class StoreRefused : public ::testing::TestWithParam<StoreRefusal> {};

// Refused names create nothing, leave what exists alone, and use up the data
// connection like every transfer.
TEST_P(StoreRefused, CreatesNothing)
{
    const StoreRefusal &c = GetParam();
    OneClient s;
    std::filesystem::create_directory(s.server.path("sub"));
    writeFile(s.server.path("exists.txt"), "old content\n");
    auto before = entriesBesideLogs(s.server.dir());
    ASSERT_NO_FATAL_FAILURE(s.open());

    std::string name = fill(c.requested, {{"%D", s.server.dir()}});
    int data = openData(s.client);
    ASSERT_GE(data, 0);
    EXPECT_EQ(s.client.request("P" + name + "\n"), c.reply);
    EXPECT_EQ(readToEnd(data, 10s), "") << "the data connection was not closed";
    EXPECT_EQ(s.client.request("Pexists.txt\n"), noData);
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    ASSERT_TRUE(s.client.waitForClose());

    EXPECT_EQ(entriesBesideLogs(s.server.dir()), before);
    EXPECT_TRUE(std::filesystem::is_empty(s.server.path("sub")));
    EXPECT_EQ(readFile(s.server.path("exists.txt")), "old content\n");
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, StoreRefused,
    ::testing::Values(StoreRefusal{"Existing", "exists.txt", errorReply(EEXIST)},
                      StoreRefusal{"EmptyName", "", errorReply(ENOENT)},
                      StoreRefusal{"DirectoryPart", "sub/x.txt", pathnameReply},
                      StoreRefusal{"DotSlash", "./x.txt", pathnameReply},
                      StoreRefusal{"TrailingSlash", "x.txt/", pathnameReply},
                      StoreRefusal{"SlashOnly", "/", pathnameReply},
                      StoreRefusal{"AbsolutePath", "%D/abs.txt", pathnameReply}), byName);

// ---- L ---------------------------------------------------------------------

// The listing is exactly what ls -al prints in the session's directory, with
// no log text in it. The server starts in a directory of fixtures only, so
// nothing in it changes while the two listings are made.
TEST(Transfers, ListingIsLsOfTheWorkingDirectory)
{
    ServerProcess::Options options;
    options.args = {"-d"};
    options.wrapper = {"env", "-C", "fixtures"};
    OneClient s(options);
    std::string fixtures = s.server.path("fixtures");
    std::filesystem::create_directories(fixtures + "/inner");
    writeFile(fixtures + "/one.txt", "1\n");
    writeFile(fixtures + "/big.bin", randomBytes(100000, 3));
    writeFile(fixtures + "/inner/two.txt", "two\n");
    writeFile(fixtures + "/inner/three.txt", "three\n");
    ASSERT_NO_FATAL_FAILURE(s.open());

    auto listing = list(s.client);
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, lsIn(fixtures));
    EXPECT_EQ(s.client.request("Cinner\n"), "A\n");
    listing = list(s.client);
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, lsIn(fixtures + "/inner"));
    EXPECT_EQ(listing->find("Child "), std::string::npos);
    EXPECT_EQ(s.client.request("L\n"), noData);
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
}

// ls is looked up through the absolute directories of PATH only. An empty or
// relative entry names the session's working directory, where a client can
// store a file called ls (P makes it executable by the server's user); that
// file must never run. With no absolute entry, L fails as for a missing ls.
// Nor is a directory called ls taken for the program.
struct PathCase {
    const char *name;
    std::vector<std::string> env;  // for env(1); %S a directory that holds a directory ls
    bool listed;                   // the real ls runs, else the start fails
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class ListingPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ListingPath, NeverRunsAProgramFromTheWorkingDirectory)
{
    const PathCase &c = GetParam();
    TempDir shadow;
    std::filesystem::create_directories(shadow.path() + "/ls");
    ServerProcess::Options options;
    options.wrapper = {"env", "-C", "fixtures"};
    for (const std::string &setting : c.env)
        options.wrapper.push_back(fill(setting, {{"%S", shadow.path()}}));
    OneClient s(options);
    std::string fixtures = s.server.path("fixtures");
    std::filesystem::create_directories(fixtures);
    writeFile(fixtures + "/one.txt", "1\n");
    ASSERT_NO_FATAL_FAILURE(s.open());

    EXPECT_EQ(store(s.client, "ls", "#!/bin/sh\necho planted\n"), "A\n");
    auto listing = listToEnd(s.client);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->bytes.find("planted"), std::string::npos) << "the client's own ls ran";
    EXPECT_EQ(listing->reset, !c.listed);
    if (c.listed) {
        EXPECT_EQ(listing->bytes, lsIn(fixtures));
    } else {
        std::regex failed("Child " + std::to_string(s.child) + ": Execution of ls command failed -> " +
                          strerror(ENOENT) + "\nChild \\d+: Fatal error, exiting\\.\n");
        EXPECT_TRUE(std::regex_match(listing->bytes, failed)) << listing->bytes;
        EXPECT_TRUE(s.client.waitForClose()) << "the session went on after a failed listing";
        return;
    }
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, ListingPath,
    ::testing::Values(PathCase{"EmptyEntryFirst", {"PATH=:/usr/bin:/bin"}, true},
                      PathCase{"EmptyEntryBetween", {"PATH=/nonexistent::/usr/bin:/bin"}, true},
                      PathCase{"DotFirst", {"PATH=.:/usr/bin:/bin"}, true},
                      PathCase{"RelativeDirectoryFirst", {"PATH=../fixtures:/usr/bin:/bin"}, true},
                      PathCase{"Unset", {"-u", "PATH"}, true},
                      PathCase{"RelativeOnly", {"PATH=::.:bin"}, false},
                      PathCase{"DirectoryNamedLsFirst", {"PATH=%S:/usr/bin:/bin"}, true}), byName);

// When ls cannot be started, the listing process's two lines are all that
// the data connection carries, ended by a reset, and the session ends.
TEST(Transfers, FailedListingStartSendsTheTwoLinesOnly)
{
    ServerProcess::Options options;
    options.args = {"-d"};
    options.wrapper = {"env", "PATH=/nonexistent"};
    OneClient s(options);
    ASSERT_NO_FATAL_FAILURE(s.open());

    auto ended = listToEnd(s.client);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->reset) << "a listing that did not start ended as a whole one";
    const std::string *listing = &ended->bytes;
    std::smatch m;
    std::string first = childLine(s.child, "Execution of ls command failed -> ") + strerror(ENOENT) + "\n";
    ASSERT_TRUE(std::regex_match(*listing, m, std::regex(R"(([^\n]*\n)Child (\d+): Fatal error, exiting\.\n)")))
        << *listing;
    EXPECT_EQ(m[1].str(), first);
    EXPECT_NE(std::stoi(m[2].str()), s.child) << "the fatal line should carry the listing process's id";
    EXPECT_TRUE(s.client.waitForClose()) << "the session went on after a failed listing";
    EXPECT_TRUE(collectedWithCode(s.server, s.child, 1)) << s.server.log();
    EXPECT_EQ(s.server.log().find("Execution of ls command failed"), std::string::npos);
}

// A stand-in ls, the only one on the server's PATH: what its end makes of
// the listing and of the session. Status 1 (minor trouble, such as a file
// that vanished while listed) still gives a whole listing; status 2 (serious
// trouble) or a death by a signal cuts it short and ends the session, and so
// does a program that cannot be started, whose error is the one exec gave,
// not "not found". A SIGPIPE is what a client that stopped reading gives
// ls: the listing is cut, and the session goes on.
struct StandInCase {
    const char *name;
    std::string program;  // the stand-in's bytes
    mode_t mode;
    std::string error;    // the start's error text; "" where it starts
    bool reset;           // the listing ends with a reset
    bool sessionEnds;     // and then the session, through its fatal line
};

void PrintTo(const StandInCase &c, std::ostream *os) { *os << c.name; }

class StandInLs : public ::testing::TestWithParam<StandInCase> {};

TEST_P(StandInLs, EndsTheListingAsItsStatusSays)
{
    const StandInCase &c = GetParam();
    TempDir bin;
    ServerProcess::Options options = ServerProcess::debug();
    options.wrapper = {"env", "PATH=/nonexistent:" + bin.path()};
    OneClient s(options);
    writeFile(bin.path() + "/ls", c.program);
    ASSERT_EQ(chmod((bin.path() + "/ls").c_str(), c.mode), 0);
    ASSERT_NO_FATAL_FAILURE(s.open());

    auto listing = listToEnd(s.client);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->reset, c.reset);
    if (c.error.empty()) {
        EXPECT_EQ(listing->bytes, "partial\n");
    } else {
        std::regex failed(childLine(s.child, "Execution of ls command failed -> ") + c.error +
                          "\nChild \\d+: Fatal error, exiting\\.\n");
        EXPECT_TRUE(std::regex_match(listing->bytes, failed)) << listing->bytes;
    }
    if (c.sessionEnds) {
        EXPECT_TRUE(s.client.waitForClose()) << "the session went on after a failed listing";
        EXPECT_TRUE(collectedWithCode(s.server, s.child, 1)) << s.server.log();
        EXPECT_EQ(s.server.countLines(childLine(s.child, "ls command completed")), 0) << s.server.log();
        return;
    }
    EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "ls command completed"))) << s.server.log();
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, StandInLs,
    ::testing::Values(StandInCase{"ExitsWith1", "#!/bin/sh\necho partial\nexit 1\n", 0755, "", false, false},
                      StandInCase{"ExitsWith2", "#!/bin/sh\necho partial\nexit 2\n", 0755, "", true, true},
                      StandInCase{"KilledBySignal", "#!/bin/sh\necho partial\nkill -KILL $$\n", 0755, "", true, true},
                      StandInCase{"KilledBySIGPIPE", "#!/bin/sh\necho partial\nkill -PIPE $$\n", 0755, "", true, false},
                      StandInCase{"NotAProgram", "not a program\n", 0755, strerror(ENOEXEC), true, true},
                      StandInCase{"NotExecutable", "#!/bin/sh\necho partial\n", 0644, strerror(EACCES), true, true}),
    byName);

// The ls found at start that is removed while the server runs: the next L
// finds the next ls on PATH, in a session begun before the removal and in
// one begun after it; a directory put in its place is passed over.
TEST(Transfers, ListingFindsAnotherLsOnceTheFoundOneIsGone)
{
    TempDir first, second;
    writeFile(first.path() + "/ls", "#!/bin/sh\necho first\n");
    writeFile(second.path() + "/ls", "#!/bin/sh\necho second\n");
    ASSERT_EQ(chmod((first.path() + "/ls").c_str(), 0755), 0);
    ASSERT_EQ(chmod((second.path() + "/ls").c_str(), 0755), 0);
    ServerProcess::Options options;
    options.wrapper = {"env", "PATH=/nonexistent:" + first.path() + ":" + second.path()};
    OneClient s(options);
    ASSERT_NO_FATAL_FAILURE(s.open());
    EXPECT_EQ(list(s.client), "first\n");

    ASSERT_EQ(unlink((first.path() + "/ls").c_str()), 0);
    EXPECT_EQ(list(s.client), "second\n");
    EXPECT_EQ(list(s.client), "second\n");
    RawClient later;
    ASSERT_TRUE(later.connect(s.server.port()));
    EXPECT_EQ(list(later), "second\n");

    // A directory in its place is no program either.
    ASSERT_EQ(mkdir((first.path() + "/ls").c_str(), 0755), 0);
    EXPECT_EQ(list(later), "second\n");
    EXPECT_EQ(later.request("Q\n"), "A\n");
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
}

// A file with a lease held by another process (an oplock, a delegation) is
// sent once the lease is broken: G waits for the holder to let go instead of
// failing with EWOULDBLOCK at once.
TEST(Transfers, GetOfALeasedFileWaitsForTheLeaseToBreak)
{
    OneClient s;
    std::string bytes = randomBytes(100000, 13);
    writeFile(s.server.path("leased.bin"), bytes);
    ASSERT_NO_FATAL_FAILURE(s.open());
    // The holder is told of the break by SIGIO, whose default would end the test.
    signal(SIGIO, SIG_IGN);
    int holder = open(s.server.path("leased.bin").c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    if (fcntl(holder, F_SETLEASE, F_WRLCK) < 0) {
        close(holder);
        GTEST_SKIP() << "no lease on this file system: " << strerror(errno);
    }

    int data = openData(s.client);
    ASSERT_GE(data, 0);
    ASSERT_TRUE(s.client.send("Gleased.bin\n"));
    // The server's open has begun the break when the lease shows its target.
    ASSERT_TRUE(eventually([&] { return fcntl(holder, F_GETLEASE) != F_WRLCK; }, 10s)) << s.server.log();
    EXPECT_EQ(s.client.readLine(0ms), std::nullopt) << "answered before the lease was broken";
    ASSERT_EQ(fcntl(holder, F_SETLEASE, F_UNLCK), 0);
    close(holder);
    EXPECT_EQ(s.client.readLine(), "A\n");
    auto received = readToServerEnd(data);
    ASSERT_TRUE(received);
    EXPECT_FALSE(received->reset);
    EXPECT_TRUE(received->bytes == bytes) << "the leased file arrived changed";
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    signal(SIGIO, SIG_DFL);
}

// Whether /proc/locks shows a lock request waiting on the file at path.
bool lockAwaited(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::istringstream locks(readFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);)
        if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// A G of a file that another session is still storing waits for the store
// to end, with no reply meanwhile, and then sends the whole file, ended
// with a FIN. A store whose session dies lets the G go on with what it had
// stored.
struct UploadCase {
    const char *name;
    bool uploaderKilled;  // the storing session is killed halfway
};

void PrintTo(const UploadCase &c, std::ostream *os) { *os << c.name; }

class GetDuringUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(GetDuringUpload, WaitsForTheUploadToEnd)
{
    const UploadCase &c = GetParam();
    OneClient s;
    ASSERT_NO_FATAL_FAILURE(s.open());
    RawClient reader;
    ASSERT_TRUE(reader.connect(s.server.port()));
    std::string bytes = randomBytes(2 * 1024 * 1024 + 3, 17);
    std::string half = bytes.substr(0, bytes.size() / 2);
    std::string path = s.server.path("growing.bin");

    int upload = openData(s.client);
    ASSERT_GE(upload, 0);
    ASSERT_EQ(s.client.request("Pgrowing.bin\n"), "A\n");
    ASSERT_TRUE(sendAll(upload, half));
    ASSERT_TRUE(eventually([&] { return readFile(path).size() == half.size(); }, 20s));

    int download = openData(reader);
    ASSERT_GE(download, 0);
    ASSERT_TRUE(reader.send("Ggrowing.bin\n"));
    ASSERT_TRUE(eventually([&] { return lockAwaited(path); }, 10s)) << "the G did not wait for the upload";
    EXPECT_EQ(reader.readLine(0ms), std::nullopt) << "the G was answered while the upload went on";
    std::string expected = bytes;
    if (c.uploaderKilled) {
        ASSERT_TRUE(signalProcess(s.child, SIGKILL));
        expected = half;
        close(upload);
    } else {
        ASSERT_TRUE(writeAndClose(upload, bytes.substr(half.size())));
    }

    EXPECT_EQ(reader.readLine(), "A\n");
    auto received = readToServerEnd(download);
    ASSERT_TRUE(received);
    EXPECT_FALSE(received->reset);
    EXPECT_EQ(received->bytes.size(), expected.size());
    EXPECT_TRUE(received->bytes == expected) << "the file arrived changed";
    EXPECT_EQ(reader.request("Q\n"), "A\n");
    if (!c.uploaderKilled) {
        EXPECT_EQ(s.client.request("Q\n"), "A\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, GetDuringUpload,
                         ::testing::Values(UploadCase{"UploadEnds", false}, UploadCase{"UploaderKilled", true}),
                         byName);

// Files move in chunks of at most 512 bytes: no read or write call of the
// server (its own calls, recorded by the preload) asks for more, in G and P
// of files of several MiB, and the copy loops do ask for 512.
TEST(Transfers, ReadsAndWritesOfGAndPNeverExceed512Bytes)
{
    TempDir records;
    std::string sizes = records.path() + "/sizes";
    ServerProcess::Options options;
    options.wrapper = failingIoWrapper(sizes);
    OneClient s(options);
    std::string bytes = randomBytes(bigSize, 17);
    writeFile(s.server.path("big.bin"), bytes);
    ASSERT_NO_FATAL_FAILURE(s.open());

    EXPECT_TRUE(fetch(s.client, "big.bin") == bytes);
    EXPECT_EQ(store(s.client, "stored.bin", bytes), "A\n");
    EXPECT_TRUE(fetch(s.client, "stored.bin") == bytes);
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    ASSERT_TRUE(s.client.waitForClose());

    // Each line is "PID read|write N", written when a process's largest size grows.
    std::map<std::string, size_t> largest;
    std::istringstream lines(readFile(sizes));
    std::string pid, call;
    size_t size;
    while (lines >> pid >> call >> size)
        if (pid == std::to_string(s.child))
            largest[call] = std::max(largest[call], size);
    EXPECT_EQ(largest["read"], 512u) << readFile(sizes);
    EXPECT_EQ(largest["write"], 512u) << readFile(sizes);
}

// ---- Without D -------------------------------------------------------------

TEST(Transfers, EveryTransferWithoutDGetsNoDataConnectionAndTheSessionGoesOn)
{
    OneClient s;
    writeFile(s.server.path("hello.txt"), "hello\n");
    ASSERT_NO_FATAL_FAILURE(s.open());

    for (const char *request : {"Ghello.txt\n", "Pnew.txt\n", "L\n", "G\n", "P\n", "Gmissing\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(s.client.request(request), noData);
    }
    EXPECT_FALSE(exists(s.server.path("new.txt")));
    EXPECT_EQ(fetch(s.client, "hello.txt"), "hello\n");
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    ASSERT_TRUE(s.server.waitForLine(childLine(s.child, "Quitting")));
    // The guard answers before anything is logged for the command.
    EXPECT_EQ(s.server.countLines(childLine(s.child, "Reading file hello.txt")), 1);
    EXPECT_EQ(s.server.countLines(childLine(s.child, "Writing file new.txt")), 0);
}

// ---- Broken transfers --------------------------------------------------------

// A client that drops the data connection halfway through a G costs only
// that transfer: the write failure is logged and the same session serves the
// next D and G byte for byte.
TEST(Transfers, ClientClosingDuringGLeavesTheSessionServing)
{
    OneClient s;
    std::string bytes = randomBytes(16 * 1024 * 1024 + 5, 21);
    writeFile(s.server.path("large.bin"), bytes);
    ASSERT_NO_FATAL_FAILURE(s.open());

    int port = announcedPort(s.client.request("D\n"));
    ASSERT_GT(port, 0);
    int data = connectTcp(port, ConnectOptions().window(16384));
    ASSERT_GE(data, 0);
    ASSERT_EQ(s.client.request("Glarge.bin\n"), "A\n");
    char buf[65536];
    size_t got = 0;
    while (got < 256 * 1024) {
        ssize_t n = recv(data, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    abortConnection(data);

    EXPECT_TRUE(s.server.waitForLine(lineMatching("Child " + std::to_string(s.child) +
                                                  ": Error transmitting data to client -> "
                                                  "(Broken pipe|Connection reset by peer)"),
                                     20s))
        << s.server.log();
    auto again = fetch(s.client, "large.bin");
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == bytes) << "the second fetch differs";
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
}

// A client that vanishes halfway through a P: the partial file stays and is
// an exact prefix of what was sent.
TEST(Transfers, ClientVanishingDuringPLeavesAnExactPrefix)
{
    OneClient s;
    ASSERT_NO_FATAL_FAILURE(s.open());

    std::string bytes = randomBytes(8 * 1024 * 1024 + 3, 5);
    int data = openData(s.client);
    ASSERT_GE(data, 0);
    ASSERT_EQ(s.client.request("Ppartial.bin\n"), "A\n");
    size_t half = bytes.size() / 2;
    ASSERT_TRUE(sendAll(data, bytes.substr(0, half)));
    // Wait until the server has really written part of it, then vanish.
    ASSERT_TRUE(eventually(
        [&] {
            struct stat st;
            return stat(s.server.path("partial.bin").c_str(), &st) == 0 && st.st_size >= 1024 * 1024;
        },
        20s));
    abortConnection(data);
    s.client.close();

    ASSERT_TRUE(s.server.waitForLine(childLine(s.child, "Fatal error, exiting."), 20s)) << s.server.log();
    std::string stored = readFile(s.server.path("partial.bin"));
    EXPECT_GE(stored.size(), 1024u * 1024u);
    EXPECT_LE(stored.size(), half);
    EXPECT_TRUE(bytes.compare(0, stored.size(), stored) == 0) << "the partial file is no prefix of what was sent";
}

// Under an operator's file-size limit a P that crosses it stops at the limit
// with a logged line, and its session ends; the next one finds the file
// holding what fitted.
TEST(Transfers, StorePastTheFileSizeLimitIsLoggedAndEndsTheSession)
{
    const size_t limit = 1024 * 1024;
    ServerProcess::Options options;
    options.wrapper = {"prlimit", "--fsize=" + std::to_string(limit), "--"};
    OneClient s(options);
    ASSERT_NO_FATAL_FAILURE(s.open());

    std::string bytes = randomBytes(3 * limit + 100, 9);
    EXPECT_EQ(store(s.client, "huge.bin", bytes), "A\n");
    EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Error writing data to file -> File too large"), 20s))
        << s.server.log();
    EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Fatal error, exiting."), 20s)) << s.server.log();
    EXPECT_TRUE(s.client.waitForClose()) << "the session went on after the failed store";

    RawClient next;
    ASSERT_TRUE(next.connect(s.server.port()));
    EXPECT_EQ(store(next, "small.txt", "still here\n"), "A\n");
    auto stored = fetch(next, "huge.bin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), limit);
    EXPECT_TRUE(bytes.compare(0, stored->size(), *stored) == 0) << "the cut file is no prefix";
    EXPECT_EQ(next.request("Q\n"), "A\n");
    ASSERT_TRUE(next.waitForClose());
    EXPECT_EQ(readFile(s.server.path("small.txt")), "still here\n");
}

// ---- Many at once ------------------------------------------------------------

TEST(Transfers, FiftyClientsAtOnceGetEveryByteRight)
{
    constexpr int clients = 50;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    std::string shared = randomBytes(512 * 1024 + 1, 99);
    writeFile(server.path("shared.bin"), shared);

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<int> good{0};
    std::vector<std::string> problems(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            std::string &problem = problems[static_cast<size_t>(i)];
            std::string mine = randomBytes(200 * 1024 + static_cast<size_t>(i) * 37, 1000u + static_cast<unsigned>(i));
            std::string name = "client" + std::to_string(i) + ".bin";
            RawClient client;
            if (!client.connect(server.port())) {
                problem = "connect";
                return;
            }
            start.wait();
            if (store(client, name, mine) != "A\n")
                problem = "store";
            else if (fetch(client, name) != mine)
                problem = "fetch own";
            else if (fetch(client, "shared.bin") != shared)
                problem = "fetch shared";
            else if (client.request("Q\n") != "A\n")
                problem = "quit";
            else
                good++;
        });
    }
    go.set_value();
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < clients; i++)
        EXPECT_EQ(problems[static_cast<size_t>(i)], "") << "client " << i;
    EXPECT_EQ(good.load(), clients);
    for (int i = 0; i < clients; i++) {
        std::string expected = randomBytes(200 * 1024 + static_cast<size_t>(i) * 37, 1000u + static_cast<unsigned>(i));
        EXPECT_TRUE(readFile(server.path("client" + std::to_string(i) + ".bin")) == expected) << "client " << i;
    }
}
