// The zorvik program and its library against the real server: transfers,
// exit statuses, the rules for local files, and the progress meter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "zorvik_client.h"

using namespace zt;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct ClientRun {
    int status = -1;  // exit status, -1 when it did not end in time or died of a signal
    std::string out;
    std::string err;
};

int millisLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Runs the client in dir with args, standard output to a pipe and standard
// error to a pipe or, with terminal, to a pseudo-terminal. Reads both to
// their end within the deadline; a client still running then is killed.
ClientRun runClient(const std::vector<std::string> &args, const std::string &dir, bool terminal = false,
              Millis timeout = 30s)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        return {};
    if (terminal) {
        if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) < 0)
            return {};
        fcntl(err[0], F_SETFD, FD_CLOEXEC);
        fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC) < 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) < 0)
            _exit(127);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char *> argv;
        std::string binary = ZORVIK_CLIENT_BINARY;
        argv.push_back(binary.data());
        std::vector<std::string> copy = args;
        for (std::string &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ClientRun run;
    auto deadline = Clock::now() + timeout;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0 && Clock::now() < deadline) {
        if (poll(fds, 2, millisLeft(deadline)) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A pseudo-terminal reports EIO once its last writer is gone.
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (auto &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            signalProcess(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(5ms);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int countEndingWith(const std::vector<std::string> &lines, const std::string &tail)
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    }));
}

class Client : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        writeFile(server.path("hello.txt"), "hello\n");
    }
    // The client with -p in front of args and the server's address after
    // the options that args starts with.
    ClientRun zorvik(std::vector<std::string> args, bool terminal = false)
    {
        auto commands = std::find_if(args.begin(), args.end(), [](const std::string &a) { return a[0] != '-'; });
        args.insert(commands, "127.0.0.1");
        args.insert(args.begin(), {"-p", std::to_string(server.port())});
        return runClient(args, local.path(), terminal);
    }

    ServerProcess server;
    TempDir local;
};

TEST_F(Client, PutThenGetRoundTripsAMultiMebibyteFile)
{
    const std::string bytes = randomBytes(6 * 1024 * 1024 + 123, 6);
    writeFile(local.path() + "/up.bin", bytes);
    ClientRun put = zorvik({"put", "up.bin"});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.err, "");
    EXPECT_TRUE(readFile(server.path("up.bin")) == bytes);

    TempDir back;
    ClientRun get = runClient({"-p", std::to_string(server.port()), "127.0.0.1", "get", "up.bin"}, back.path());
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.err, "");
    EXPECT_TRUE(readFile(back.path() + "/up.bin") == bytes);
    // The temporary file is gone once the file is in place.
    EXPECT_EQ(entries(back.path()), std::vector<std::string>{"up.bin"});
}

TEST_F(Client, CatWritesFilesToAPipeInOrder)
{
    const std::string bytes = randomBytes(300000, 3);
    writeFile(server.path("data.bin"), bytes);
    ClientRun run = zorvik({"cat", "hello.txt", "cat", "data.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == "hello\n" + bytes);
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
}

TEST_F(Client, LsAfterCdListsTheNewDirectory)
{
    fs::create_directory(server.path("sub"));
    writeFile(server.path("sub/inner.txt"), "x");
    ClientRun run = zorvik({"cd", "sub", "ls"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("inner.txt"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("hello.txt"), std::string::npos) << run.out;
}

// Every failure: its exit status, its message, the number of sessions the
// server saw (each one ended with Q), and no file left in the local directory.
TEST_F(Client, ExitStatusesMessagesAndQuit)
{
    const std::string port = std::to_string(server.port());
    // A port bound without listening refuses connections, and no other test
    // can start a server on it meanwhile.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in heldAddress{};
    heldAddress.sin_family = AF_INET;
    heldAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t heldLength = sizeof heldAddress;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&heldAddress), sizeof heldAddress), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr *>(&heldAddress), &heldLength), 0);
    const std::string nobody = std::to_string(ntohs(heldAddress.sin_port));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err;  // whole standard error, or its first line for usage errors
        int sessions;
    } cases[] = {
        {"refused get of a missing file", {"-p", port, "127.0.0.1", "get", "missing.txt"}, 1,
         "zorvik: get missing.txt: No such file or directory\n", 1},
        {"refused cd stops the run", {"-p", port, "127.0.0.1", "cd", "nowhere", "get", "hello.txt"}, 1,
         "zorvik: cd nowhere: No such file or directory\n", 1},
        {"second command fails after a good one", {"-p", port, "127.0.0.1", "cat", "hello.txt", "get", "nope"}, 1,
         "zorvik: get nope: No such file or directory\n", 1},
        {"no server", {"-p", nobody, "127.0.0.1", "ls"}, 2, "zorvik: connect 127.0.0.1: Connection refused\n", 0},
        {"put of a missing local file", {"-p", port, "127.0.0.1", "put", "nothere.bin"}, 3,
         "zorvik: put nothere.bin: No such file or directory\n", 1},
        {"put of a directory", {"-p", port, "127.0.0.1", "put", "."}, 3, "zorvik: put .: Is a directory\n", 1},
        {"bad command word", {"-p", port, "127.0.0.1", "frob"}, 64, "zorvik: unknown command 'frob'\n", 0},
        {"bad command after good ones", {"-p", port, "127.0.0.1", "ls", "frob"}, 64,
         "zorvik: unknown command 'frob'\n", 0},
        {"missing argument", {"-p", port, "127.0.0.1", "ls", "get"}, 64, "zorvik: 'get' needs an argument\n", 0},
        {"no command", {"-p", port, "127.0.0.1"}, 64, "zorvik: no command given\n", 0},
        {"no host", {"-p", port}, 64, "zorvik: no host given\n", 0},
        {"bad port", {"-p", "70000", "127.0.0.1", "ls"}, 64, "zorvik: bad port '70000'\n", 0},
        {"option after the host", {"-p", port, "127.0.0.1", "-f", "get", "hello.txt"}, 64,
         "zorvik: unknown command '-f'\n", 0},
        {"a name with a newline, after a good command", {"-p", port, "127.0.0.1", "ls", "cat", "a\nb"}, 64,
         "zorvik: cat: a name cannot hold a newline\n", 0},
        {"a name longer than a command line", {"-p", port, "127.0.0.1", "cd", std::string(511, 'd')}, 64,
         "zorvik: cd: the name is longer than the server takes (510 bytes)\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto before = server.logLines();
        ClientRun run = runClient(c.args, local.path());
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 64)
            EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.err);
        else
            EXPECT_EQ(run.err, c.err);
        auto after = server.logLines();
        EXPECT_EQ(countEndingWith(after, ": Quitting") - countEndingWith(before, ": Quitting"), c.sessions);
        EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
    }
    // Usage errors never reached the server: one accepted client per session row.
    int sessions = 0;
    for (const Case &c : cases)
        sessions += c.sessions;
    EXPECT_EQ(server.childPids().size(), static_cast<size_t>(sessions));
    close(held);
}

TEST_F(Client, HelpAndVersion)
{
    ClientRun help = runClient({"--help"}, local.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: zorvik [-p PORT] [-q] [-f] HOST COMMAND", 0), 0u) << help.out;
    ClientRun version = runClient({"--version"}, local.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("zorvik ", 0), 0u) << version.out;
}

TEST_F(Client, GetRefusesToReplaceALocalFileUnlessForced)
{
    writeFile(local.path() + "/hello.txt", "old");
    ClientRun refused = zorvik({"get", "hello.txt"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.err, "zorvik: get hello.txt: local file hello.txt exists (-f replaces it)\n");
    EXPECT_EQ(readFile(local.path() + "/hello.txt"), "old");
    // Nothing was fetched: the server never started sending.
    EXPECT_EQ(countEndingWith(server.logLines(), ": transmitting file hello.txt to client"), 0);

    ClientRun forced = zorvik({"-f", "get", "hello.txt"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(readFile(local.path() + "/hello.txt"), "hello\n");
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{"hello.txt"});
}

// The meter appears only on a terminal and only without -q; a pipe or a
// file never gets control characters.
TEST_F(Client, ProgressMeterOnlyOnATerminal)
{
    const std::string bytes = randomBytes(1024 * 1024, 9);
    struct {
        const char *what;
        bool terminal;
        bool quiet;
        bool meter;
    } cases[] = {
        {"pipe", false, false, false},
        {"terminal with -q", true, true, false},
        {"terminal", true, false, true},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row stores a name of its own: the server never replaces a file.
        std::string name = "up" + std::to_string(row++) + ".bin";
        writeFile(local.path() + "/" + name, bytes);
        std::vector<std::string> args = {"put", name, "cat", name};
        if (c.quiet)
            args.insert(args.begin(), "-q");
        ClientRun run = zorvik(args, c.terminal);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out == bytes);
        if (c.meter) {
            EXPECT_NE(run.err.find("100%  1.0 MiB"), std::string::npos) << run.err;  // put knows the size
            EXPECT_NE(run.err.find("/s  "), std::string::npos) << run.err;
            // Cleared at the end, so the shell prompt starts on a clean line.
            EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\033[K");
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

// An interrupted get removes its temporary file. The server here blocks in
// opening a FIFO, so the client waits for G's reply with the file open.
TEST_F(Client, InterruptedGetLeavesNoTemporaryFile)
{
    std::string fifo = server.path("slow");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string port = std::to_string(server.port());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || chdir(local.path().c_str()) < 0)
            _exit(127);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(ZORVIK_CLIENT_BINARY, "zorvik", "-p", port.c_str(), "127.0.0.1", "get", "slow", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool holding = server.waitForLineContaining(": Reading file slow") &&
                   eventually([&] { return entries(local.path()).size() == 1; }, 10s);
    signalProcess(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // A writer that comes and goes ends the server's wait in open.
    eventually(
        [&] {
            int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
            return writer >= 0;
        },
        10s);
    ASSERT_TRUE(holding) << server.log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
}

// The library as the load generator and the tests use it.
TEST_F(Client, SessionApiReportsServerTextsAndMovesData)
{
    zorvik::Session session;
    ASSERT_TRUE(session.connect("127.0.0.1", server.port()).ok());
    EXPECT_TRUE(session.putBytes("stored.bin", randomBytes(100000, 4)).ok());
    std::string got;
    EXPECT_TRUE(session.get("stored.bin", got).ok());
    EXPECT_TRUE(got == randomBytes(100000, 4));

    zorvik::Result refused = session.putBytes("stored.bin", "again");
    EXPECT_EQ(refused.kind, zorvik::ErrorKind::refused);
    EXPECT_EQ(refused.message, "File exists");
    refused = session.request("X");
    EXPECT_EQ(refused.kind, zorvik::ErrorKind::refused);
    EXPECT_EQ(refused.message, "Unknown command detected by server");
    EXPECT_EQ(session.cd("/nonexistent/dir").message, "No such file or directory");

    // The session goes on after refusals.
    std::string listing;
    EXPECT_TRUE(session.list(listing).ok());
    EXPECT_NE(listing.find("stored.bin"), std::string::npos);
    EXPECT_TRUE(session.quit().ok());
    EXPECT_FALSE(session.connected());
    EXPECT_EQ(zorvik::exitStatus(zorvik::ErrorKind::refused), 1);
}

// A peer that is not the server: a listener on 127.0.0.1 that accepts one
// client and answers its first line with reply, or never answers when reply
// is empty. Holds the connection until the client closes it. With
// DiesInGet it plays a server process that dies during a G instead.
struct DiesInGet {
    std::string payload;
};

class FakeServer {
  public:
    explicit FakeServer(std::string reply) : reply_(std::move(reply)) { start(); }
    explicit FakeServer(DiesInGet dies) : reply_(std::move(dies.payload)), dies_(true) { start(); }
    void start()
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 || listen(listen_, 1) < 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &length) < 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(listen_);
    }
    int port() const { return port_; }

  private:
    void serve()
    {
        auto deadline = Clock::now() + 20s;
        struct pollfd p = {listen_, POLLIN, 0};
        while (!stop_ && Clock::now() < deadline && poll(&p, 1, 50) == 0) {
        }
        if (stop_ || p.revents == 0)
            return;
        int fd = accept(listen_, nullptr, nullptr);
        if (dies_) {
            dieInGet(fd, deadline);
            return;
        }
        bool answered = false;
        while (fd >= 0 && !stop_ && Clock::now() < deadline) {
            struct pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, 50) <= 0)
                continue;
            char buffer[512];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            if (!answered && !reply_.empty())
                (void)!write(fd, reply_.data(), reply_.size());
            answered = true;
        }
        if (fd >= 0)
            close(fd);
    }

    bool readLine(int fd, Clock::time_point deadline)
    {
        char byte = 0;
        while (byte != '\n' && Clock::now() < deadline) {
            struct pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, 50) > 0 && read(fd, &byte, 1) != 1)
                return false;
        }
        return byte == '\n';
    }

    // D, G, part of the payload, then both connections close as at the exit
    // of a process: the control connection (the lower descriptor) first.
    void dieInGet(int control, Clock::time_point deadline)
    {
        int data = -1;
        int dataListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (readLine(control, deadline) && bind(dataListen, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
            listen(dataListen, 1) == 0 &&
            getsockname(dataListen, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            std::string announce = "A" + std::to_string(ntohs(address.sin_port)) + "\n";
            (void)!write(control, announce.data(), announce.size());
            struct pollfd q = {dataListen, POLLIN, 0};
            if (poll(&q, 1, millisLeft(deadline)) > 0)
                data = accept(dataListen, nullptr, nullptr);
            if (data >= 0 && readLine(control, deadline)) {
                (void)!write(control, "A\n", 2);
                (void)!write(data, reply_.data(), reply_.size());
            }
        }
        close(control);
        if (data >= 0)
            close(data);
        close(dataListen);
    }

    std::string reply_;
    bool dies_ = false;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A reply that is neither A nor E, an acknowledgement with text where only
// D's carries any, or more than the one line a command gets: not the server
// speaking, so a connection failure.
TEST(ClientProtocol, AReplyThatIsNeitherANorEIsAConnectionFailure)
{
    struct {
        std::vector<std::string> command;
        const char *reply;
        const char *err;
    } cases[] = {
        {{"get", "f"}, "Xbogus\n", "zorvik: get f: unexpected reply \"Xbogus\"\n"},
        {{"get", "f"}, "\n", "zorvik: get f: unexpected reply \"\"\n"},
        {{"get", "f"}, "A99999\n", "zorvik: get f: unexpected reply \"A99999\" to D\n"},
        {{"get", "f"}, "Anext\n", "zorvik: get f: unexpected reply \"Anext\" to D\n"},
        {{"cd", "x"}, "A123\n", "zorvik: cd x: unexpected reply \"A123\"\n"},
        {{"cd", "x"}, "A\nEextra\n", "zorvik: cd x: unexpected bytes after the reply \"A\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        FakeServer fake(c.reply);
        ASSERT_NE(fake.port(), 0);
        TempDir local;
        std::vector<std::string> args = {"-p", std::to_string(fake.port()), "127.0.0.1"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        ClientRun run = runClient(args, local.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
    }
}

// A get whose server goes away mid-file leaves nothing behind, although its
// data connection ends with an ordinary end of stream.
TEST(ClientProtocol, AServerThatDiesDuringGetLeavesNoFile)
{
    FakeServer fake(DiesInGet{"the first part of a longer file"});
    ASSERT_NE(fake.port(), 0);
    TempDir local;
    ClientRun run = runClient({"-p", std::to_string(fake.port()), "127.0.0.1", "get", "f"}, local.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zorvik: get f: connection closed by server during the transfer\n");
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
}

TEST(ClientProtocol, ASilentServerRunsIntoTheReplyTimeLimit)
{
    FakeServer fake("");
    ASSERT_NE(fake.port(), 0);
    zorvik::Session session;
    session.setTimeout(300ms);
    ASSERT_TRUE(session.connect("127.0.0.1", fake.port()).ok());
    auto start = Clock::now();
    zorvik::Result r = session.cd("anywhere");
    EXPECT_EQ(r.kind, zorvik::ErrorKind::connection);
    EXPECT_EQ(zorvik::exitStatus(r.kind), 2);
    EXPECT_LT(Clock::now() - start, 5s);
    // Q goes out without another wait.
    start = Clock::now();
    session.quit();
    EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
