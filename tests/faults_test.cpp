// Faults: clients that vanish mid-transfer, children that are killed or
// stopped, the server stopped under load, a full disk, a file-size limit, a
// parent out of descriptors, and peers that vanish without a word. Each test
// states what must survive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <regex>
#include <thread>

#include "fail_io.h"
#include "harness.h"
#include "procfs.h"
#include "sha256.h"

using namespace zt;

namespace {

using Clock = std::chrono::steady_clock;

// Index of the first log line that fully matches pattern, or -1.
long lineIndex(const ServerProcess &server, const std::string &pattern)
{
    return findLine(server.logLines(), lineMatching(pattern));
}

bool waitForMatch(const ServerProcess &server, const std::string &pattern, Millis timeout = 20s)
{
    return server.waitForLine(lineMatching(pattern), timeout);
}

// A data connection with a small receive window, so that a large file is
// still being written by the child while the test holds the connection.
int openSmallWindowData(RawClient &client)
{
    int port = announcedPort(client.request("D\n"));
    if (port < 0)
        return -1;
    return connectTcp(port, ConnectOptions().window(16384));
}

// Reads at least want bytes from fd into *head; false on end or error.
bool readSome(int fd, size_t want, std::string *head)
{
    char buf[65536];
    while (head->size() < want) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        head->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A G under way: the reply is in and part of the file has arrived.
struct FetchInProgress {
    int data = -1;
    std::string head;
};

FetchInProgress startFetch(RawClient &client, const std::string &name)
{
    FetchInProgress f;
    f.data = openSmallWindowData(client);
    if (f.data < 0 || client.request("G" + name + "\n") != "A\n" || !readSome(f.data, 256 * 1024, &f.head)) {
        if (f.data >= 0)
            close(f.data);
        f.data = -1;
    }
    return f;
}

// The rest of a G under way, joined to what had arrived.
std::optional<std::string> finishFetch(FetchInProgress &f)
{
    auto rest = readToEnd(f.data, 60s);
    f.data = -1;
    if (!rest)
        return std::nullopt;
    return f.head + *rest;
}

const size_t bigSize = 16 * 1024 * 1024 + 5;

}  // namespace

// ---- Clients that vanish ----------------------------------------------------

struct VanishCase {
    const char *name;
    char command;      // 'G' or 'P'
    bool controlToo;   // the whole client goes, not only its data connection
};

void PrintTo(const VanishCase &c, std::ostream *os) { *os << c.name; }

class Vanish : public ::testing::TestWithParam<VanishCase> {};

// A client that goes away in the middle of a transfer costs only its own
// session; one that loses only its data connection keeps the session, and
// the next transfers are byte-exact. An upload cut short keeps an exact
// prefix of what was sent.
TEST_P(Vanish, MidTransfer)
{
    const VanishCase &c = GetParam();
    OneClient s(ServerProcess::debug());
    std::string big = randomBytes(bigSize, 31);
    writeFile(s.server.path("big.bin"), big);
    ASSERT_NO_FATAL_FAILURE(s.open());
    std::string me = childLine(s.child, "");

    std::string sent = randomBytes(4 * 1024 * 1024 + 9, 32);
    if (c.command == 'G') {
        FetchInProgress f = startFetch(s.client, "big.bin");
        ASSERT_GE(f.data, 0);
        abortConnection(f.data);
    } else {
        int data = openData(s.client);
        ASSERT_GE(data, 0) << s.server.log();
        ASSERT_EQ(s.client.request("Pcut.bin\n"), "A\n");
        ASSERT_TRUE(sendAll(data, sent.substr(0, sent.size() / 2)));
        ASSERT_TRUE(eventually(
            [&] {
                struct stat st;
                return stat(s.server.path("cut.bin").c_str(), &st) == 0 && st.st_size >= 256 * 1024;
            },
            20s));
        abortConnection(data);
    }
    if (c.controlToo)
        s.client.close();

    if (c.command == 'G') {
        ASSERT_TRUE(waitForMatch(s.server, me + "Error transmitting data to client -> "
                                              "(Broken pipe|Connection reset by peer)"))
            << s.server.log();
    } else {
        ASSERT_TRUE(s.server.waitForLine(me + "Done receiving file.", 20s)) << s.server.log();
    }

    if (c.controlToo) {
        ASSERT_TRUE(s.server.waitForLine(me + "Fatal error, exiting.", 20s)) << s.server.log();
        long failure = lineIndex(s.server, me + "Error transmitting data to client -> .*");
        long eof = lineIndex(s.server, me + "Control Socket EOF detected, exiting");
        long fatal = lineIndex(s.server, me + "Fatal error, exiting\\.");
        EXPECT_GE(eof, 0) << s.server.log();
        EXPECT_LT(eof, fatal);
        if (c.command == 'G') {
            EXPECT_LT(failure, eof) << "the transmit failure must come first";
        }
    } else {
        // The session goes on: the next D and transfers are whole.
        auto again = fetch(s.client, "big.bin");
        ASSERT_TRUE(again);
        EXPECT_EQ(sha256(*again), sha256(big));
        EXPECT_EQ(store(s.client, "after.bin", sent), "A\n");
        EXPECT_EQ(s.client.request("Q\n"), "A\n");
        ASSERT_TRUE(s.client.waitForClose());
        EXPECT_EQ(sha256(readFile(s.server.path("after.bin"))), sha256(sent));
    }
    if (c.command == 'P') {
        std::string kept = readFile(s.server.path("cut.bin"));
        EXPECT_GE(kept.size(), 256u * 1024u);
        EXPECT_LE(kept.size(), sent.size() / 2);
        EXPECT_TRUE(sent.compare(0, kept.size(), kept) == 0) << "the cut file is no prefix of what was sent";
    }

    // Ended children show in the pass after the next connection.
    EXPECT_TRUE(collectedWithCode(s.server, s.child, c.controlToo ? 1 : 0)) << s.server.log();
}

INSTANTIATE_TEST_SUITE_P(Faults, Vanish,
                         ::testing::Values(VanishCase{"ClientDuringG", 'G', true},
                                           VanishCase{"DataConnectionDuringG", 'G', false},
                                           VanishCase{"ClientDuringP", 'P', true},
                                           VanishCase{"DataConnectionDuringP", 'P', false}), byName);

// ---- Signals to children and to the server ----------------------------------

// A child killed outright shows 137 in the collecting line; a session beside
// it, in the middle of a transfer, does not notice.
TEST(Faults, KilledChildShows137AndOthersGoOn)
{
    OneClient s(ServerProcess::debug());
    std::string big = randomBytes(bigSize, 41);
    writeFile(s.server.path("big.bin"), big);
    ASSERT_NO_FATAL_FAILURE(s.open());
    RawClient bystander;
    ASSERT_TRUE(bystander.connect(s.server.port()));
    ASSERT_GT(s.server.waitForChild(2), 0);

    FetchInProgress dying = startFetch(s.client, "big.bin");
    FetchInProgress living = startFetch(bystander, "big.bin");
    ASSERT_GE(dying.data, 0);
    ASSERT_GE(living.data, 0);
    ASSERT_TRUE(signalProcess(s.child, SIGKILL));
    ASSERT_TRUE(waitForState(s.child, 'Z'));
    EXPECT_TRUE(s.client.waitForClose());
    close(dying.data);

    RawClient next;
    ASSERT_TRUE(collectedWithCode(s.server, s.child, 137, &next)) << s.server.log();
    auto whole = finishFetch(living);
    ASSERT_TRUE(whole);
    EXPECT_EQ(sha256(*whole), sha256(big));
    EXPECT_EQ(bystander.request("Q\n"), "A\n");
    EXPECT_EQ(fetch(next, "big.bin").value_or("").size(), big.size());
}

// A session that dies in the middle of a transfer, by whatever signal, ends
// its data connection with a reset, so that its client cannot take the part
// it got for the whole; its listing process dies with it. A transfer that
// reaches its end still ends with a FIN. The listing is a stand-in ls's,
// larger than every buffer on its way, so that it is still being written.
struct KilledCase {
    const char *name;
    char command;  // 'G' or 'L'
    int signal;    // 0: none, the transfer runs to its end
};

void PrintTo(const KilledCase &c, std::ostream *os) { *os << c.name; }

class KilledMidTransfer : public ::testing::TestWithParam<KilledCase> {};

TEST_P(KilledMidTransfer, EndsTheDataConnectionWithAReset)
{
    const KilledCase &c = GetParam();
    const size_t listingSize = 8 * 1024 * 1024;
    TempDir bin;
    writeFile(bin.path() + "/ls", "#!/bin/sh\nPATH=/usr/bin:/bin exec head -c " + std::to_string(listingSize) +
                                      " /dev/zero\n");
    ASSERT_EQ(chmod((bin.path() + "/ls").c_str(), 0755), 0);
    ServerProcess::Options options = ServerProcess::debug();
    options.wrapper = {"env", "PATH=" + bin.path()};
    OneClient s(options);
    std::string big = randomBytes(bigSize, 45);
    writeFile(s.server.path("big.bin"), big);
    ASSERT_NO_FATAL_FAILURE(s.open());

    int data = openSmallWindowData(s.client);
    ASSERT_GE(data, 0);
    ASSERT_EQ(s.client.request(c.command == 'G' ? "Gbig.bin\n" : "L\n"), "A\n");
    std::string head;
    ASSERT_TRUE(readSome(data, 64 * 1024, &head));
    pid_t listing = 0;
    if (c.command == 'L') {
        auto children = childrenOf(s.child);
        ASSERT_EQ(children.size(), 1u) << "no listing process";
        listing = children[0].pid;
    }
    if (c.signal != 0) {
        // The session is blocked in the transfer: its write (G) or its wait
        // for a listing blocked in its own write (L).
        ASSERT_TRUE(signalProcess(s.child, c.signal));
        if (listing != 0) {
            EXPECT_TRUE(waitForEnd(listing)) << "the listing process outlived its session";
        }
    }
    auto end = readToServerEnd(data, 60s);
    ASSERT_TRUE(end) << "the data connection did not end";
    EXPECT_EQ(end->reset, c.signal != 0) << (c.signal != 0 ? "a killed transfer ended with a FIN"
                                                              : "a whole transfer ended with a reset");
    if (c.signal != 0) {
        EXPECT_TRUE(s.client.waitForClose());
        EXPECT_TRUE(collectedWithCode(s.server, s.child, 128 + c.signal)) << s.server.log();
        return;
    }
    if (c.command == 'G')
        EXPECT_TRUE(head + end->bytes == big) << "the file did not arrive whole";
    else
        EXPECT_EQ(head.size() + end->bytes.size(), listingSize);
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledMidTransfer,
                         ::testing::Values(KilledCase{"WholeG", 'G', 0}, KilledCase{"WholeL", 'L', 0},
                                           KilledCase{"SIGTERMMidG", 'G', SIGTERM},
                                           KilledCase{"SIGKILLMidG", 'G', SIGKILL},
                                           KilledCase{"SIGTERMMidL", 'L', SIGTERM},
                                           KilledCase{"SIGKILLMidL", 'L', SIGKILL}),
                         byName);

// A child stopped in the middle of a G shows 147 in the collecting line; once
// continued, it finishes the transfer byte for byte and its session goes on.
TEST(Faults, StoppedChildShows147AndFinishesWhenContinued)
{
    OneClient s(ServerProcess::debug());
    std::string big = randomBytes(bigSize, 51);
    writeFile(s.server.path("big.bin"), big);
    ASSERT_NO_FATAL_FAILURE(s.open());

    FetchInProgress f = startFetch(s.client, "big.bin");
    ASSERT_GE(f.data, 0);
    ResumeGuard resume{s.child};
    ASSERT_TRUE(signalProcess(s.child, SIGSTOP));
    ASSERT_TRUE(waitForState(s.child, 'T'));
    RawClient second;
    ASSERT_TRUE(second.connect(s.server.port()));
    EXPECT_TRUE(s.server.waitForLine(collectedLine(s.child, 147))) << s.server.log();

    ASSERT_TRUE(signalProcess(s.child, SIGCONT));
    auto whole = finishFetch(f);
    ASSERT_TRUE(whole);
    EXPECT_EQ(sha256(*whole), sha256(big));
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    ASSERT_TRUE(s.client.waitForClose());
    EXPECT_TRUE(collectedWithCode(s.server, s.child, 0)) << s.server.log();
}

// Stopping the server leaves the sessions in progress to finish, and a new
// server can take the port at once.
TEST(Faults, ServerStoppedUnderLoadLetsSessionsFinishAndFreesThePort)
{
    const int sessions = 6;
    auto old = std::make_unique<ServerProcess>();
    ASSERT_TRUE(old->start());
    int port = old->port();
    std::string big = randomBytes(bigSize, 61);
    writeFile(old->path("big.bin"), big);
    writeFile(old->path("small.txt"), "small\n");
    std::vector<RawClient> clients(sessions);
    std::vector<FetchInProgress> fetches;
    for (auto &c : clients) {
        ASSERT_TRUE(c.connect(port));
        fetches.push_back(startFetch(c, "big.bin"));
        ASSERT_GE(fetches.back().data, 0);
    }

    auto stopped = Clock::now();
    old->stop();
    ServerProcess::Options options;
    options.port = port;
    ServerProcess fresh(options);
    ASSERT_TRUE(fresh.start()) << "a new server could not take port " << port;
    double millis = std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
    std::cout << "new server listening on the same port " << millis << " ms after SIGTERM, with " << sessions
              << " sessions in progress\n";
    testing::Test::RecordProperty("restart_ms", std::to_string(millis));

    for (int s = 0; s < sessions; s++) {
        auto whole = finishFetch(fetches[s]);
        ASSERT_TRUE(whole) << "session " << s;
        EXPECT_EQ(sha256(*whole), sha256(big)) << "session " << s;
        EXPECT_EQ(fetch(clients[s], "small.txt"), "small\n") << "session " << s;
        EXPECT_EQ(clients[s].request("Q\n"), "A\n") << "session " << s;
    }
    writeFile(fresh.path("hello.txt"), "hello\n");
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(fetch(client, "hello.txt"), "hello\n");
}

// ---- Running out of room ------------------------------------------------------

struct RoomCase {
    const char *name;
    std::string error;  // the text at the end of the write-failure line
    size_t room;        // what of an upload fits
};

void PrintTo(const RoomCase &c, std::ostream *os) { *os << c.name; }

class OutOfRoom : public ::testing::TestWithParam<RoomCase> {};

// An upload that runs out of room stops where the room ends, says why in the
// log, keeps an exact prefix, and ends its session; the server serves the
// kept file to the next. The disk-full case mounts a 1 MiB tmpfs in a user
// and mount namespace of the server's own, so the test reads the file back
// through the server.
TEST_P(OutOfRoom, UploadKeepsWhatFittedAndEndsTheSession)
{
    const RoomCase &c = GetParam();
    ServerProcess::Options options = ServerProcess::debug();
    TempDir probe;
    if (c.error == "No space left on device") {
        std::string mount = "mount -t tmpfs -o size=1m zorviktmp small";
        if (runCommand({"unshare", "-Urm", "sh", "-c", "cd \"$0\" && mkdir small && " + mount, probe.path()}) != 0)
            GTEST_SKIP() << "user and mount namespaces are not allowed here (unshare -Urm with a tmpfs mount "
                            "failed), so the disk-full case cannot run";
        options.wrapper = {"unshare", "-Urm", "sh", "-c", mount + " && exec \"$0\" \"$@\""};
    } else {
        options.wrapper = {"prlimit", "--fsize=" + std::to_string(c.room), "--"};
    }
    OneClient s(options);
    mkdir(s.server.path("small").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(s.open());

    std::string sent = randomBytes(2 * 1024 * 1024 + 7, 71);
    ASSERT_EQ(s.client.request("Csmall\n"), "A\n");
    EXPECT_EQ(store(s.client, "big.bin", sent), "A\n");
    EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Error writing data to file -> " + c.error), 20s))
        << s.server.log();
    EXPECT_TRUE(s.client.waitForClose(20s)) << "the session went on after the failed upload";
    RawClient next;
    ASSERT_TRUE(collectedWithCode(s.server, s.child, 1, &next)) << s.server.log();

    ASSERT_EQ(next.request("Csmall\n"), "A\n");
    auto kept = fetch(next, "big.bin");
    ASSERT_TRUE(kept);
    std::cout << c.name << ": " << kept->size() << " of " << sent.size() << " bytes kept\n";
    EXPECT_EQ(kept->size(), c.room) << "the file must hold exactly what fitted";
    EXPECT_TRUE(sent.compare(0, kept->size(), *kept) == 0) << "the kept file is no prefix of what was sent";
    auto listing = list(next);
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("big.bin"), std::string::npos);
    EXPECT_EQ(next.request("Q\n"), "A\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, OutOfRoom,
                         ::testing::Values(RoomCase{"DiskFull", "No space left on device", 1024 * 1024},
                                           RoomCase{"FileSizeLimit", "File too large", 256 * 1024}), byName);

// ---- Transfers cut short ------------------------------------------------------

enum class Fixture { none, fileSizeLimit, failingIo, processLimit };

struct CutCase {
    const char *name;
    Fixture fixture;
    std::string request;  // G or P of a name in the working directory, or L
    size_t size;          // bytes of the file that G reads or P sends
    std::string line;     // the child's one failure line; "" for none
    bool reset;           // the data connection ends with a reset, not a FIN
    size_t kept;          // P: bytes of the stored file
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class CutShort : public ::testing::TestWithParam<CutCase> {};

const size_t room = 1024 * 1024;

// The protocol carries no length: a data connection that ends with a FIN is,
// to the client, the whole file or listing. A transfer that the server's
// side cut short ends with a reset instead, after the transfer's one failure
// line, and a stored file keeps what was written. A proxy between client
// and server may pass the reset on as an ordinary close, so the session
// then ends too, through its fatal line: the control connection's end is
// what every proxy carries. A whole transfer keeps the session.
TEST_P(CutShort, EndsWithAResetAndThenTheSession)
{
    const CutCase &c = GetParam();
    ServerProcess::Options options = ServerProcess::debug();
    if (c.fixture == Fixture::fileSizeLimit)
        options.wrapper = {"prlimit", "--fsize=" + std::to_string(room), "--"};
    if (c.fixture == Fixture::failingIo)
        options.wrapper = failingIoWrapper();
    if (c.fixture == Fixture::processLimit) {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to run the server as another user";
        // Room for the parent and one child, for a user of its own, whom
        // no other process counts against the limit.
        options.user = unusedUid();
        options.wrapper = {"prlimit", "--nproc=2", "--"};
    }
    OneClient s(options);
    std::string bytes = randomBytes(c.size, 81);
    std::string name = c.request.substr(1);
    if (c.request[0] == 'G' && c.size > 0)
        writeFile(s.server.path(name), bytes);
    ASSERT_NO_FATAL_FAILURE(s.open());

    int data = openData(s.client);
    ASSERT_GE(data, 0) << s.server.log();
    ASSERT_EQ(s.client.request(c.request + "\n"), "A\n");
    auto end = c.request[0] == 'P' ? sendToServerEnd(data, bytes) : readToServerEnd(data);
    ASSERT_TRUE(end) << "the data connection did not end";
    EXPECT_EQ(end->reset, c.reset);
    if (c.request[0] == 'G') {
        EXPECT_LT(end->bytes.size(), std::max<size_t>(c.size, 1)) << "a cut file arrived whole";
        EXPECT_TRUE(bytes.compare(0, end->bytes.size(), end->bytes) == 0) << "what arrived is no prefix of the file";
    }
    if (c.request[0] == 'P') {
        ASSERT_TRUE(s.server.waitForLine(childLine(s.child, c.reset ? "Fatal error, exiting." : "Done receiving file."),
                                         20s)) << s.server.log();
        std::string kept = readFile(s.server.path(name));
        EXPECT_EQ(kept.size(), c.kept);
        EXPECT_TRUE(bytes.compare(0, kept.size(), kept) == 0) << "the stored file is no prefix of what was sent";
    }
    if (!c.reset) {
        EXPECT_EQ(s.server.log().find("Error"), std::string::npos) << s.server.log();
        EXPECT_EQ(s.client.request("x\n"), "EUnknown command detected by server\n");
        EXPECT_EQ(s.client.request("Q\n"), "A\n");
        return;
    }
    EXPECT_TRUE(s.client.waitForClose(20s)) << "the session went on after its transfer was cut";
    ASSERT_TRUE(collectedWithCode(s.server, s.child, 1)) << s.server.log();
    // The transfer's failure line (where it has one) and the fatal line are
    // the session's last two lines.
    std::vector<std::string> mine;
    for (const std::string &line : s.server.logLines())
        if (line.rfind(childLine(s.child, ""), 0) == 0)
            mine.push_back(line);
    std::vector<std::string> last;
    if (!c.line.empty())
        last.push_back(childLine(s.child, c.line));
    last.push_back(childLine(s.child, "Fatal error, exiting."));
    ASSERT_GE(mine.size(), last.size()) << s.server.log();
    EXPECT_EQ(std::vector<std::string>(mine.end() - static_cast<long>(last.size()), mine.end()), last)
        << s.server.log();
    EXPECT_EQ(s.server.countLines(childLine(s.child, c.line)), 1) << s.server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CutShort,
    ::testing::Values(
        CutCase{"PutOfExactlyTheRoom", Fixture::fileSizeLimit, "Pstored.bin", room, "", false, room},
        CutCase{"PutAtRoomPlusOne", Fixture::fileSizeLimit, "Pstored.bin", room + 1,
                "Error writing data to file -> File too large", true, room},
        CutCase{"PutWhoseCloseFails", Fixture::failingIo, "Pstored.close-fails", 700 * 1024,
                "Error writing data to file -> Disk quota exceeded", true, 700 * 1024},
        CutCase{"GetWhoseReadFails", Fixture::failingIo, "Gsource.read-fails", 5000,
                "Error reading file source.read-fails -> Input/output error", true, 0},
        CutCase{"GetWhoseSendFails", Fixture::failingIo, "Gsource.send-fails", 300000,
                "Error transmitting data to client -> No buffer space available", true, 0},
        CutCase{"GetOfProcSelfMem", Fixture::none, "G/proc/self/mem", 0,
                "Error reading file /proc/self/mem -> Input/output error", true, 0},
        CutCase{"ListingWithoutAProcessSlot", Fixture::processLimit, "L", 0,
                "Error creating listing process -> Resource temporarily unavailable", true, 0}),
    byName);

// A P past the room stops copying at its first failed write: one failure
// line, and the data connection ends at once, so the client's sending fails
// long before it has sent what it had; then the session ends.
TEST(Faults, PutPastTheRoomEndsAtTheFirstFailedWrite)
{
    ServerProcess::Options options;
    options.wrapper = {"prlimit", "--fsize=" + std::to_string(256 * 1024), "--"};
    OneClient s(options);
    ASSERT_NO_FATAL_FAILURE(s.open());

    int data = openData(s.client);
    ASSERT_GE(data, 0);
    ASSERT_EQ(s.client.request("Pstored.bin\n"), "A\n");
    EXPECT_FALSE(sendAll(data, std::string(64 * 1024 * 1024, 'p'))) << "the server took the whole upload";
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << strerror(errno);
    close(data);
    const std::string failure = childLine(s.child, "Error writing data to file -> File too large");
    EXPECT_TRUE(s.server.waitForLine(failure, 20s)) << s.server.log();
    ASSERT_TRUE(s.client.waitForClose());
    EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Fatal error, exiting."))) << s.server.log();
    EXPECT_EQ(s.server.countLines(failure), 1);
    EXPECT_EQ(readFile(s.server.path("stored.bin")).size(), 256u * 1024u);
}

#ifdef ZORVIK_CLIENT_BINARY
// The zorvik client takes the reset for what it is: a put one byte past the
// server's room and a get whose read fails on the server are failures, with
// the exit status of a lost connection, and the get stores no file.
TEST(Faults, TheClientReportsCutTransfersAsFailures)
{
    ServerProcess::Options options;
    options.wrapper = failingIoWrapper();
    options.wrapper.insert(options.wrapper.end(), {"prlimit", "--fsize=" + std::to_string(room), "--"});
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    writeFile(server.path("source.read-fails"), randomBytes(5000, 91));
    TempDir local;
    writeFile(local.path() + "/big.bin", randomBytes(room + 1, 92));
    std::string port = std::to_string(server.port());
    std::string errors = local.path() + "/errors";

    EXPECT_EQ(runCommand({ZORVIK_CLIENT_BINARY, "-p", port, "127.0.0.1", "put", local.path() + "/big.bin"}, errors), 2);
    EXPECT_EQ(readFile(errors), "zorvik: put " + local.path() + "/big.bin: data connection: Connection reset by peer; "
                                "the server keeps what arrived of the " + std::to_string(room + 1) +
                                " bytes sent as big.bin, and cannot remove or replace it\n");
    EXPECT_EQ(readFile(server.path("big.bin")).size(), room);

    std::string fetched = local.path() + "/fetched.bin";
    EXPECT_EQ(runCommand({ZORVIK_CLIENT_BINARY, "-p", port, "127.0.0.1", "get", "source.read-fails", fetched}, errors), 2);
    EXPECT_EQ(readFile(errors), "zorvik: get source.read-fails " + fetched + ": data connection: Connection reset by peer\n");
    struct stat st;
    EXPECT_NE(stat(fetched.c_str(), &st), 0) << "a cut file was stored as a whole one";
}
#endif

// With no descriptor left, the parent reports the failed accept about ten
// times a second instead of spinning or stopping, and serves again, the
// waiting client included, once the limit is raised.
TEST(Faults, ParentOutOfDescriptorsWaitsAndRecovers)
{
    // Descriptors 0 to 3 (the listening socket) leave none for a connection.
    ServerProcess::Options options;
    options.wrapper = {"prlimit", "--nofile=4:", "--"};
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    const std::string line = "Parent: Error accepting a connection -> Too many open files";

    RawClient waiting;
    ASSERT_TRUE(waiting.connect(server.port()));
    ASSERT_TRUE(server.waitForLine(line)) << server.log();
    // The rate over the next twenty lines: a spinning parent writes them at
    // once, a pausing one takes about two seconds.
    const int window = 20;
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    int linesBefore = server.countLines(line);
    long cpuBefore = cpuTicks(server.pid());
    auto windowStart = Clock::now();
    ASSERT_TRUE(eventually([&] { return server.countLines(line) >= linesBefore + window; }, 20s));
    double seconds = std::chrono::duration<double>(Clock::now() - windowStart).count();
    int lines = server.countLines(line) - linesBefore;
    double cpuShare = static_cast<double>(cpuTicks(server.pid()) - cpuBefore) / ticksPerSecond / seconds;
    std::cout << "out of descriptors: " << lines / seconds << " accept-error lines a second, CPU "
              << cpuShare * 100 << " %\n";
    testing::Test::RecordProperty("accept_errors_per_second", std::to_string(lines / seconds));
    EXPECT_GE(lines / seconds, 3.0);
    EXPECT_LE(lines / seconds, 20.0);
    EXPECT_LT(cpuShare, 0.10);
    EXPECT_EQ(server.childPids().size(), 0u);

    ASSERT_EQ(runCommand({"prlimit", "--pid", std::to_string(server.pid()), "--nofile=1024:"}), 0);
    EXPECT_EQ(waiting.request("Q\n"), "A\n") << server.log();
    RawClient later;
    ASSERT_TRUE(later.connect(server.port()));
    EXPECT_EQ(later.request("Q\n"), "A\n");
    EXPECT_TRUE(server.running());
}

// ---- Peers that vanish without a word ------------------------------------------

namespace {

// Bytes the server has sent on a connection that its peer has not yet
// acknowledged, by the server's local port and the peer's; -1 when there is
// no such connection.
long unacknowledged(int serverPort, int peerPort)
{
    for (const TcpSocket &s : tcpSockets())
        if (s.localPort == serverPort && s.remotePort == peerPort)
            return s.sendQueue;
    return -1;
}

// Drops, in this process's own network namespace, every packet sent from the
// given local ports: to the server, their peer is gone as if its power had
// failed, with neither FIN nor RST. False when nft cannot do it here.
bool dropPacketsFrom(const std::vector<int> &ports, const std::string &dir)
{
    std::string set;
    for (int port : ports)
        set += (set.empty() ? "" : ", ") + std::to_string(port);
    std::string rules = dir + "/drop.nft";
    writeFile(rules, "table ip vanished {\n"
                     "  chain input {\n"
                     "    type filter hook input priority 0; policy accept;\n"
                     "    tcp sport { " + set + " } drop\n"
                     "  }\n"
                     "}\n");
    return runCommand({"nft", "-f", rules}) == 0;
}

}  // namespace

// A client whose packets stop arriving is noticed by keepalive, on an idle
// session and in the middle of an upload; the failed read ends the transfer
// or the child with the lines such a failure has. A live client idle beside
// it all that time answers every probe and keeps its session. Uses the build
// that probes after one idle second, twice, a second apart.
struct DeadPeerCase {
    const char *name;
    bool uploading;                   // a P is under way when the packets stop
    std::vector<std::string> lines;   // the child's last lines
};

void PrintTo(const DeadPeerCase &c, std::ostream *os) { *os << c.name; }

class DeadPeer : public ::testing::TestWithParam<DeadPeerCase> {};

TEST_P(DeadPeer, IsNoticedByKeepaliveWhileALiveIdleClientStays)
{
    const DeadPeerCase &c = GetParam();
    if (!privateLoopback())
        GTEST_SKIP() << "no network namespace of our own here: " << strerror(errno);
    if (runCommand({"nft", "list", "tables"}) != 0)
        GTEST_SKIP() << "nft cannot set rules here (Debian package nftables)";
    ServerProcess server(ServerProcess::debug(ZORVIKSERVE_SHORT_KEEPALIVE_BINARY));
    ASSERT_TRUE(server.start());
    RawClient live, gone;
    ASSERT_TRUE(live.connect(server.port()));
    ASSERT_GT(server.waitForChild(1), 0);
    ASSERT_TRUE(gone.connect(server.port()));
    pid_t child = server.waitForChild(2);
    ASSERT_GT(child, 0);
    EXPECT_EQ(live.request("x\n"), "EUnknown command detected by server\n");
    EXPECT_EQ(gone.request("x\n"), "EUnknown command detected by server\n");

    std::vector<int> ports = {localPort(gone.fd())};
    int data = -1;
    if (c.uploading) {
        int dataPort = announcedPort(gone.request("D\n"));
        ASSERT_GT(dataPort, 0);
        data = connectTcp(dataPort);
        ASSERT_GE(data, 0);
        ports.push_back(localPort(data));
        ASSERT_EQ(gone.request("Ppart.bin\n"), "A\n");
        ASSERT_TRUE(sendAll(data, std::string(64 * 1024, 'u')));
        ASSERT_TRUE(eventually([&] { return readFile(server.path("part.bin")).size() == 64 * 1024; }, 10s));
    }
    // Keepalive probes only a connection with nothing in flight; a reply the
    // peer had not acknowledged when it died is the retransmission timer's
    // to give up on, after many minutes. Wait for the client's (perhaps
    // delayed) acknowledgement of the last reply.
    ASSERT_TRUE(eventually([&] { return unacknowledged(server.port(), ports[0]) == 0; }, 10s));
    ASSERT_TRUE(dropPacketsFrom(ports, server.dir()));
    auto dropped = Clock::now();

    for (const auto &line : c.lines)
        EXPECT_TRUE(server.waitForLine(childLine(child, line), 20s)) << line << "\n" << server.log();
    auto noticed = Clock::now() - dropped;
    std::cout << "dead peer noticed after " << std::chrono::duration<double>(noticed).count() << " s\n";
    EXPECT_GE(noticed, 2s) << "ended before the probes could have gone unanswered";
    ASSERT_TRUE(waitForEnd(child));
    EXPECT_EQ(readFile(server.path("part.bin")).size(), c.uploading ? 64u * 1024u : 0u);

    // The live client sat idle through several probes, and a fresh one makes
    // the parent collect the child that the dead peer left.
    EXPECT_EQ(live.request("x\n"), "EUnknown command detected by server\n");
    EXPECT_TRUE(collectedWithCode(server, child, 1)) << server.log();
    if (data >= 0)
        close(data);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeadPeer,
    ::testing::Values(DeadPeerCase{"IdleSession", false,
                                   {"Error reading command from control socket -> Connection timed out",
                                    "Fatal error, exiting."}},
                      DeadPeerCase{"DuringUpload", true,
                                   {"Error reading data from client -> Connection timed out",
                                    "Error reading command from control socket -> Connection timed out",
                                    "Fatal error, exiting."}}), byName);

// The shipped server probes both connections of a session after a minute of
// silence, every ten seconds, six times: a dead peer is noticed in about two
// minutes. The options are read from the child's own sockets.
TEST(Faults, ShippedKeepaliveOnControlAndDataConnections)
{
    OneClient s(ServerProcess::debug());
    ASSERT_NO_FATAL_FAILURE(s.open());
    int data = openData(s.client);
    ASSERT_GE(data, 0);
    ASSERT_TRUE(waitForMatch(s.server, "Child \\d+: Data socket port number on the client end is \\d+"))
        << s.server.log();

    std::smatch m;
    std::string log = s.server.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Parent: accepted client connection with descriptor (\\d+)")));
    int controlFd = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_search(log, m, std::regex("on the data socket with descriptor (\\d+)")));
    int dataFd = std::stoi(m[1]);

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, s.child, 0));
    ASSERT_GE(pidfd, 0) << strerror(errno);
    for (auto [name, fd] : {std::pair<const char *, int>{"control", controlFd}, {"data", dataFd}}) {
        SCOPED_TRACE(name);
        int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (copy < 0 && errno == EPERM) {
            close(pidfd);
            GTEST_SKIP() << "may not take a descriptor from another process here";
        }
        ASSERT_GE(copy, 0) << strerror(errno);
        struct Option {
            int level, name, want;
        };
        for (Option o : {Option{SOL_SOCKET, SO_KEEPALIVE, 1}, Option{IPPROTO_TCP, TCP_KEEPIDLE, 60},
                         Option{IPPROTO_TCP, TCP_KEEPINTVL, 10}, Option{IPPROTO_TCP, TCP_KEEPCNT, 6}}) {
            int value = -1;
            socklen_t length = sizeof value;
            EXPECT_EQ(getsockopt(copy, o.level, o.name, &value, &length), 0);
            EXPECT_EQ(value, o.want) << "option " << o.name;
        }
        close(copy);
    }
    close(pidfd);
    close(data);
}
