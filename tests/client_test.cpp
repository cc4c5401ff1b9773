// The zorvik program and its library against the real server: transfers,
// exit statuses, the rules for local files, and the progress meter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "harness.h"
#include "local_files.h"
#include "procfs.h"
#include "terminal.h"
#include "zorvik_client.h"

using namespace zt;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct ClientRun {
    int status = -1;  // exit status, -1 when it did not end in time or died of a signal
    int signal = 0;   // the signal it died of
    std::string out;
    std::string err;
};

// The client with args in dir; its streams on /dev/null unless chosen.
Launch clientLaunch(const std::vector<std::string> &args, const std::string &dir)
{
    Launch launch;
    launch.argv = {ZORVIK_CLIENT_BINARY};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.dir = dir;
    return launch;
}

// A writer of the FIFO at path, held from before the server opens it: the
// server's reads then wait for what the test writes, where a FIFO without a
// writer would read as empty at once. Opened for reading too, so that the
// open does not wait for a reader, and closed on exec, so that no client the
// test starts holds it too and keeps the server from the end of the FIFO.
int fifoWriter(const std::string &path) { return open(path.c_str(), O_RDWR | O_CLOEXEC); }

// True while a command line waits unread on a control connection of the
// server on port.
bool commandWaiting(int port)
{
    for (const TcpSocket &s : tcpSockets())
        if (s.localPort == port && s.state == TCP_ESTABLISHED && s.receiveQueue > 0)
            return true;
    return false;
}

// How the client is started besides its arguments.
struct RunOptions {
    bool terminal = false;          // standard error on a pseudo-terminal
    unsigned short columns = 80;    // that terminal's width
    bool outputTerminal = false;    // standard output on a pseudo-terminal
    std::string input;              // standard input's bytes, from a pipe
    std::vector<int> closed;        // standard descriptors closed at the start
    std::vector<int> ignored;       // signals ignored at the start
    bool outputReaderGone = false;  // standard output a pipe that nobody reads
    rlim_t fileSizeLimit = RLIM_INFINITY;  // ulimit -f, in bytes
    Millis timeout = 30s;
};

// The client in dir with args, standard output and standard error to pipes
// (or standard error to a pseudo-terminal). finish() reads both to their end
// within the deadline; a client still running then is killed.
class ClientProcess : public Process {
  public:
    ClientProcess(const std::vector<std::string> &args, const std::string &dir, RunOptions options = {})
        : options_(std::move(options))
    {
        Launch launch = clientLaunch(args, dir);
        launch.in = Stream::toPipe();
        launch.out = options_.outputTerminal     ? Stream::toPty()
                     : options_.outputReaderGone ? Stream::toUnreadPipe()
                                                 : Stream::toPipe();
        launch.err = options_.terminal ? Stream::toPty(options_.columns, 24) : Stream::toPipe();
        launch.closed = options_.closed;
        launch.ignored = options_.ignored;
        if (options_.fileSizeLimit != RLIM_INFINITY)
            launch.fileSizeLimit = static_cast<long long>(options_.fileSizeLimit);
        if (!start(launch))
            return;
        // The input is small: it fits the pipe at once.
        (void)!write(fd(0), options_.input.data(), options_.input.size());
        closeFd(0);
    }
    ~ClientProcess() override
    {
        if (!done_)
            finish();
    }

    ClientRun finish()
    {
        done_ = true;
        ClientRun run;
        auto deadline = Clock::now() + options_.timeout;
        struct pollfd fds[2] = {{fd(1), POLLIN, 0}, {fd(2), POLLIN, 0}};
        std::string *sinks[2] = {&run.out, &run.err};
        int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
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
                    fds[i].fd = -1;
                    open--;
                }
            }
        }
        if (!wait(std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now())))) {
            stopNow();
            return run;
        }
        run.status = exitCode();
        run.signal = termSignal();
        return run;
    }

  private:
    RunOptions options_;
    bool done_ = false;
};

ClientRun runClient(const std::vector<std::string> &args, const std::string &dir, RunOptions options = {})
{
    ClientProcess client(args, dir, std::move(options));
    return client.finish();
}

// Runs the client with terminal set as its standard error.
ClientRun runClient(const std::vector<std::string> &args, const std::string &dir, bool terminal)
{
    RunOptions options;
    options.terminal = terminal;
    return runClient(args, dir, options);
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool readOnly(const std::string &path)
{
    struct statvfs info;
    return statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

int countEndingWith(const std::vector<std::string> &lines, const std::string &tail)
{
    return countLines(lines, lineEndingWith(tail));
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
        RunOptions options;
        options.terminal = terminal;
        return zorvik(std::move(args), options);
    }
    ClientRun zorvik(std::vector<std::string> args, RunOptions options)
    {
        return runClient(withServer(std::move(args)), local.path(), std::move(options));
    }
    std::vector<std::string> withServer(std::vector<std::string> args)
    {
        size_t commands = 0;
        while (commands < args.size() && args[commands][0] == '-')
            commands += args[commands] == "-t" || args[commands] == "-b" ? 2 : 1;
        args.insert(args.begin() + static_cast<long>(std::min(commands, args.size())), "127.0.0.1");
        args.insert(args.begin(), {"-p", std::to_string(server.port())});
        return args;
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
    writeFile(server.path("taken.txt"), "on the server");
    TempDir scripts;
    const std::string badBatch = scripts.path() + "/bad-line";
    writeFile(badBatch, "ls\nfrob\n");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err;  // whole standard error; usage errors also get the --help line
        int sessions;
    };
    std::vector<Case> cases = {
        {"refused get of a missing file", {"-p", port, "127.0.0.1", "get", "missing.txt"}, 1,
         "zorvik: get missing.txt: the server refused: No such file or directory\n", 1},
        {"refused cd stops the run", {"-p", port, "127.0.0.1", "cd", "nowhere", "get", "hello.txt"}, 1,
         "zorvik: cd nowhere: the server refused: No such file or directory\n", 1},
        {"second command fails after a good one", {"-p", port, "127.0.0.1", "cat", "hello.txt", "get", "nope"}, 1,
         "zorvik: get nope: the server refused: No such file or directory\n", 1},
        {"refused put of a file the server has", {"-p", port, "127.0.0.1", "put", "-", "taken.txt"}, 1,
         "zorvik: put - taken.txt: the server refused: File exists\n", 1},
        {"no server", {"-p", nobody, "127.0.0.1", "ls"}, 2,
         "zorvik: connect 127.0.0.1 port " + nobody + ": Connection refused\n", 0},
        {"put of a missing local file", {"-p", port, "127.0.0.1", "put", "nothere.bin"}, 3,
         "zorvik: put nothere.bin: local file nothere.bin: No such file or directory\n", 1},
        {"put of a directory", {"-p", port, "127.0.0.1", "put", "."}, 3,
         "zorvik: put .: local file .: Is a directory\n", 1},
        {"get into a missing local directory", {"-p", port, "127.0.0.1", "get", "hello.txt", "nodir/x"}, 3,
         "zorvik: get hello.txt nodir/x: local file nodir/x: No such file or directory\n", 1},
        {"lcd to a missing local directory", {"-p", port, "127.0.0.1", "lcd", "nodir", "ls"}, 3,
         "zorvik: lcd nodir: No such file or directory\n", 1},
        {"missing batch file", {"-p", port, "-b", "nofile", "127.0.0.1"}, 3,
         "zorvik: batch file nofile: No such file or directory\n", 0},
        {"batch file that cannot be read", {"-p", port, "-b", "/", "127.0.0.1"}, 3,
         "zorvik: batch file /: Is a directory\n", 0},
        {"bad command word", {"-p", port, "127.0.0.1", "frob"}, 64, "zorvik: unknown command 'frob'\n", 0},
        {"bad command after good ones", {"-p", port, "127.0.0.1", "ls", "frob"}, 64,
         "zorvik: unknown command 'frob'\n", 0},
        {"a prompt's command on the command line", {"-p", port, "127.0.0.1", "quit"}, 64,
         "zorvik: unknown command 'quit'\n", 0},
        {"missing argument", {"-p", port, "127.0.0.1", "ls", "get"}, 64, "zorvik: 'get' needs an argument\n", 0},
        {"no command, no terminal", {"-p", port, "127.0.0.1"}, 64,
         "zorvik: no command given, and standard input is not a terminal (-b - reads the commands from it)\n", 0},
        {"an option to a command", {"-p", port, "127.0.0.1", "get", "-r", "sub"}, 64,
         "zorvik: 'get' takes no option '-r' (a name that begins with '-' is written ./-r)\n", 0},
        {"no host", {"-p", port}, 64, "zorvik: no host given\n", 0},
        {"empty host", {"-p", port, "", "ls"}, 64, "zorvik: empty host\n", 0},
        {"bad port", {"-p", "70000", "127.0.0.1", "ls"}, 64, "zorvik: bad port '70000'\n", 0},
        {"bad long port", {"--port=0", "127.0.0.1", "ls"}, 64, "zorvik: bad port '0'\n", 0},
        {"bad time limit", {"-t", "0", "127.0.0.1", "ls"}, 64, "zorvik: bad time limit '0'\n", 0},
        {"unknown option", {"-x", "127.0.0.1", "ls"}, 64, "zorvik: invalid option -- 'x'\n", 0},
        {"unknown long option", {"--frob", "127.0.0.1", "ls"}, 64, "zorvik: unrecognized option '--frob'\n", 0},
        {"option without its argument", {"--port"}, 64, "zorvik: option '--port' requires an argument\n", 0},
        {"short option without its argument", {"-t"}, 64, "zorvik: option requires an argument -- 't'\n", 0},
        {"an argument to an option without one", {"--help=x"}, 64,
         "zorvik: option '--help' doesn't allow an argument\n", 0},
        {"an ambiguous abbreviation", {"--ver", "127.0.0.1", "ls"}, 64,
         "zorvik: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n", 0},
        {"option after the host", {"-p", port, "127.0.0.1", "-f", "get", "hello.txt"}, 64,
         "zorvik: unknown command '-f' (options go before HOST)\n", 0},
        {"a usage error's name, a BOM and a no-break space shown", {"-p", port, "127.0.0.1", "\xef\xbb\xbf" "l\xc2\xa0s"},
         64, "zorvik: unknown command '\\xef\\xbb\\xbfl\\xc2\\xa0s'\n", 0},
        {"a command line of the most the server takes", {"-p", port, "127.0.0.1", "cd", std::string(510, 'd')}, 1,
         "zorvik: cd " + std::string(510, 'd') + ": the server refused: File name too long\n", 1},
        {"a name with a newline, after a good command", {"-p", port, "127.0.0.1", "ls", "cat", "a\nb"}, 64,
         "zorvik: cat: a name cannot hold a newline\n", 0},
        {"a name longer than a command line", {"-p", port, "127.0.0.1", "cd", std::string(511, 'd')}, 64,
         "zorvik: cd: the name is longer than the server takes (510 bytes)\n", 0},
        {"a remote name longer than a command line", {"-p", port, "127.0.0.1", "put", "-", std::string(511, 'p')},
         64, "zorvik: put: the name is longer than the server takes (510 bytes)\n", 0},
        {"put from standard input without a name", {"-p", port, "127.0.0.1", "put", "-"}, 64,
         "zorvik: put -: standard input needs a remote name\n", 0},
        {"get of a name that names no local file", {"-p", port, "127.0.0.1", "get", "sub/"}, 64,
         "zorvik: get sub/: names no file to create here\n", 0},
        {"get to an empty local name", {"-p", port, "127.0.0.1", "get", "hello.txt", ""}, 64,
         "zorvik: get hello.txt: an empty name\n", 0},
        {"put under an empty remote name", {"-p", port, "127.0.0.1", "put", "-", ""}, 64,
         "zorvik: put -: an empty name\n", 0},
        {"a batch and commands", {"-p", port, "-b", "-", "127.0.0.1", "ls"}, 64,
         "zorvik: commands after the host and -b together\n", 0},
        {"a bad batch line, found before connecting", {"-p", port, "-b", badBatch, "127.0.0.1"}, 64,
         "zorvik: batch line 2: unknown command 'frob'\n", 0},
    };
    // A directory that refuses new files, for root too, is named as such.
    cases.push_back({"a get into a directory that refuses new files", {"-p", port, "127.0.0.1", "get", "hello.txt",
                     "/sys/"}, 3, "zorvik: get hello.txt /sys/: local directory /sys: " +
                     std::string(readOnly("/sys") ? "Read-only file system" : "Permission denied") + "\n", 1});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto before = server.logLines();
        ClientRun run = runClient(c.args, local.path());
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 64)
            EXPECT_EQ(run.err, c.err + "Try 'zorvik --help' for more information.\n");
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
    for (const char *option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        ClientRun help = runClient({option}, local.path());
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("usage: zorvik [-p PORT] [-t SECONDS] [-q] [-f] [-v] HOST COMMAND", 0), 0u)
            << help.out;
    }
    for (const char *option : {"--version", "-V"}) {
        SCOPED_TRACE(option);
        ClientRun version = runClient({option}, local.path());
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out.rfind("zorvik ", 0), 0u) << version.out;
    }
}

// Every option has a long form that does what the short one does.
TEST_F(Client, LongOptionsActLikeShortOnes)
{
    writeFile(local.path() + "/hello.txt", "old");
    ClientRun run = runClient({"--port", std::to_string(server.port()), "--quiet", "--force", "--timeout=5",
                               "--verbose", "127.0.0.1", "get", "hello.txt"},
                              local.path(), true);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(local.path() + "/hello.txt"), "hello\n");
    // Quiet: no meter on the terminal, only the trace of -v.
    EXPECT_EQ(run.err.find("\033[K"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("zorvik: > Ghello.txt"), std::string::npos) << run.err;
}

// -v: each line sent and each reply, in order, on standard error.
TEST_F(Client, VerboseTracesEveryLine)
{
    ClientRun run = zorvik({"-v", "cd", ".", "get", "missing"});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = run.err.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(run.err.substr(at, end - at));
    ASSERT_EQ(lines.size(), 9u) << run.err;
    EXPECT_EQ(lines[0], "zorvik: > C.");
    EXPECT_EQ(lines[1], "zorvik: < A");
    EXPECT_EQ(lines[2], "zorvik: > D");
    EXPECT_EQ(lines[3].rfind("zorvik: < A", 0), 0u) << lines[3];
    EXPECT_GT(lines[3].size(), std::string("zorvik: < A").size());
    EXPECT_EQ(lines[4], "zorvik: > Gmissing");
    EXPECT_EQ(lines[5], "zorvik: < ENo such file or directory");
    EXPECT_EQ(lines[6], "zorvik: get missing: the server refused: No such file or directory");
    EXPECT_EQ(lines[7], "zorvik: > Q");
    EXPECT_EQ(lines[8], "zorvik: < A");

    // A name's control characters, in the trace and in the message alike.
    run = zorvik({"-v", "get", "a\033[2Jb\xc2\x9b"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("zorvik: > Ga\\x1b[2Jb\\xc2\\x9b\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("zorvik: get a\\x1b[2Jb\\xc2\\x9b: the server refused:"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\033'), std::string::npos) << run.err;
}

// A local name for a get (a file or a directory to put it in), a remote name
// for a put, and a put from standard input.
TEST_F(Client, NamesOnBothSides)
{
    fs::create_directory(local.path() + "/into");
    writeFile(local.path() + "/mine.txt", "mine\n");
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
        std::string localFile;   // relative to the local directory, or empty
        std::string serverFile;  // relative to the served directory, or empty
        std::string bytes;
    } cases[] = {
        {"get under another name", {"get", "hello.txt", "other.txt"}, "", 0, "", "other.txt", "", "hello\n"},
        {"get into a directory", {"get", "hello.txt", "into"}, "", 0, "", "into/hello.txt", "", "hello\n"},
        {"get into a directory named with a slash, where the file is now", {"get", "hello.txt", "into/"}, "", 3,
         "zorvik: get hello.txt into/: local file into/hello.txt exists (-f replaces it)\n", "into/hello.txt", "",
         "hello\n"},
        {"put under another name", {"put", "mine.txt", "yours.txt"}, "", 0, "", "", "yours.txt", "mine\n"},
        {"put from standard input", {"put", "-", "piped.txt"}, "from a pipe\n", 0, "", "", "piped.txt",
         "from a pipe\n"},
        {"a command word after get starts the next command", {"get", "hello.txt", "ls"}, "", 0, "", "hello.txt", "",
         "hello\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.input = c.input;
        ClientRun run = zorvik(c.args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        if (!c.localFile.empty()) {
            EXPECT_EQ(readFile(local.path() + "/" + c.localFile), c.bytes);
        }
        if (!c.serverFile.empty()) {
            EXPECT_EQ(readFile(server.path(c.serverFile)), c.bytes);
        }
    }
}

// Several files at once, and the put that a shell glob makes of two files,
// which would store the first under the second's name: refused on the
// command line before anything is sent, taken as a rename from a batch.
TEST_F(Client, SeveralFilesAndTheGlobMistake)
{
    writeFile(local.path() + "/a.txt", "a\n");
    writeFile(local.path() + "/b.txt", "b\n");
    writeFile(server.path("c.txt"), "c\n");

    ClientRun stored = zorvik({"mput", "a.txt", "b.txt", "mget", "c.txt", "hello.txt"});
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(readFile(server.path("a.txt")), "a\n");
    EXPECT_EQ(readFile(server.path("b.txt")), "b\n");
    EXPECT_EQ(readFile(local.path() + "/c.txt"), "c\n");
    EXPECT_EQ(readFile(local.path() + "/hello.txt"), "hello\n");

    // Each file a put of its own, up to the first failure.
    ClientRun partly = zorvik({"mput", "a.txt", "missing.txt", "b.txt"});
    EXPECT_EQ(partly.status, 1);
    EXPECT_EQ(partly.err, "zorvik: put a.txt: the server refused: File exists\n");
    ClientRun missing = zorvik({"mget", "missing.txt", "c.txt"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "zorvik: get missing.txt: the server refused: No such file or directory\n");

    auto before = server.childPids().size();
    ClientRun glob = zorvik({"put", "a.txt", "b.txt"});
    EXPECT_EQ(glob.status, 64);
    EXPECT_EQ(glob.err, "zorvik: put a.txt b.txt: b.txt is a local file too (mput stores several files; a batch "
                        "line or the prompt renames)\nTry 'zorvik --help' for more information.\n");
    EXPECT_EQ(server.childPids().size(), before);
    fs::remove(server.path("b.txt"));
    RunOptions batch;
    batch.input = "put a.txt b.txt\n";
    ClientRun renamed = zorvik({"-b", "-"}, batch);
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(readFile(server.path("b.txt")), "a\n");
    // The same file twice is no glob.
    ClientRun same = zorvik({"put", "c.txt", "c.txt"});
    EXPECT_EQ(same.status, 1) << same.err;
    EXPECT_EQ(same.err, "zorvik: put c.txt c.txt: the server refused: File exists\n");
    // The command line's patterns are the shell's: what it left is a name.
    ClientRun literal = zorvik({"mput", "*.txt"});
    EXPECT_EQ(literal.status, 3) << literal.err;
    EXPECT_EQ(literal.err, "zorvik: put *.txt: local file *.txt: No such file or directory\n");
}

// A batch: comments, quoting, lines whose failure is passed over, and a stop
// at the first other failure with its status. Read from a file or from
// standard input.
TEST_F(Client, BatchRunsLinesAndStopsAtTheFirstFailure)
{
    writeFile(server.path("two words.txt"), "spaced\n");
    struct {
        const char *what;
        std::string script;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"comments, blank lines and quotes",
         "# a comment\n\n  cat hello.txt   # trailing\ncat 'two words.txt'\ncat \"two words.txt\"\ncat two\\ words.txt\n",
         0, "hello\nspaced\nspaced\nspaced\n", ""},
        {"stops at the first failure", "cat hello.txt\ncat missing\ncat hello.txt\n", 1, "hello\n",
         "zorvik: cat missing: the server refused: No such file or directory\n"},
        {"a '-' line's failure is passed over", "-cat missing\n - cd nowhere\ncat hello.txt\n", 0, "hello\n",
         "zorvik: cat missing: the server refused: No such file or directory\n"
         "zorvik: cd nowhere: the server refused: No such file or directory\n"},
        {"a local failure stops with 3", "put nothere\ncat hello.txt\n", 3, "",
         "zorvik: put nothere: local file nothere: No such file or directory\n"},
        {"quit ends the batch", "cat hello.txt\nquit\ncat missing\n", 0, "hello\n", ""},
        {"lcd and a local name", "lcd sub\nget hello.txt copy.txt\nlcd ..\nput sub/copy.txt back.txt\ncat back.txt\n",
         0, "hello\n", ""},
        {"a line without a final newline", "cat hello.txt", 0, "hello\n", ""},
        {"patterns", "lcd sub\nmget hel*.txt\nlcd .\nput hello.txt back.txt\ncat back.txt\n-mput *.none\n", 0, "hello\n",
         "zorvik: mput *.none: no local file matches *.none\n"},
    };
    TempDir scripts;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool fromInput : {false, true}) {
            SCOPED_TRACE(fromInput ? "standard input" : "file");
            fs::remove_all(local.path() + "/sub");
            fs::create_directory(local.path() + "/sub");
            fs::remove(server.path("back.txt"));
            std::string file = scripts.path() + "/batch";
            writeFile(file, c.script);
            RunOptions options;
            if (fromInput)
                options.input = c.script;
            ClientRun run = zorvik({"-b", fromInput ? "-" : file}, options);
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, c.err);
        }
    }
    // Every session ended with Q, a stopped batch too.
    EXPECT_EQ(server.countLines(childLine(server.childPids().back(), "Quitting")), 1);
    EXPECT_EQ(countEndingWith(server.logLines(), ": Quitting"), static_cast<int>(std::size(cases)) * 2);
}

// A bad line anywhere is found before the session starts, with its number.
TEST_F(Client, BatchSyntaxErrorsAreUsageErrors)
{
    struct {
        std::string script;
        std::string err;
    } cases[] = {
        {"ls\nget\n", "zorvik: batch line 2: 'get' needs an argument\n"},
        {"cat 'open\n", "zorvik: batch line 1: unterminated quote\n"},
        {"ls\nls -l\n", "zorvik: batch line 2: 'ls' takes no argument\n"},
        {"get a b c\n", "zorvik: batch line 1: 'get' takes at most 2 arguments\n"},
        {"-\n", "zorvik: batch line 1: '-' without a command\n"},
        {"put - name\n", "zorvik: batch line 1: put -: standard input holds the commands\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        RunOptions options;
        options.input = c.script;
        ClientRun run = zorvik({"-b", "-"}, options);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.err, c.err + "Try 'zorvik --help' for more information.\n");
    }
    EXPECT_EQ(server.childPids().size(), 0u);
}

// A standard descriptor closed at start would become the control socket:
// the program's output or messages would reach the server as commands, and
// put - would read the server's replies. A use of the closed descriptor
// fails as it would have: cat has nowhere to write, put - nothing to read,
// and nothing is stored.
TEST_F(Client, ClosedStandardDescriptorsNeverCarryTheSession)
{
    writeFile(server.path("commands.txt"), "C/\nX\n");
    struct {
        const char *what;
        int closed;
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {"standard output", STDOUT_FILENO, {"cat", "commands.txt"}, 3,
         "zorvik: cat commands.txt: standard output: Bad file descriptor\n"},
        {"standard error", STDERR_FILENO, {"cd", "C/"}, 1, ""},
        {"standard input", STDIN_FILENO, {"put", "-", "empty.txt"}, 3,
         "zorvik: put - empty.txt: standard input: Bad file descriptor\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.closed = {c.closed};
        auto before = server.logLines();
        ClientRun run = zorvik(c.args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        auto after = server.logLines();
        for (size_t i = before.size(); i < after.size(); i++) {
            EXPECT_EQ(after[i].find("Changed current directory to /"), std::string::npos) << after[i];
            EXPECT_EQ(after[i].find("Ignored unknown command"), std::string::npos) << after[i];
        }
        EXPECT_EQ(countEndingWith(after, ": Quitting"), countEndingWith(before, ": Quitting") + 1);
    }
    EXPECT_FALSE(fs::exists(server.path("empty.txt")));
}

// A reader that goes away ends cat quietly, as it ends cat(1): no message,
// death by SIGPIPE, and the session still ended with Q.
TEST_F(Client, OutputClosedByItsReaderEndsQuietly)
{
    writeFile(server.path("big.bin"), randomBytes(1024 * 1024, 5));
    for (std::vector<std::string> args : {std::vector<std::string>{"cat", "big.bin"}, {"ls"}}) {
        SCOPED_TRACE(args[0]);
        RunOptions options;
        options.outputReaderGone = true;
        int quits = countEndingWith(server.logLines(), ": Quitting");
        ClientRun run = zorvik(args, options);
        EXPECT_EQ(run.signal, SIGPIPE) << run.status << " " << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(eventually([&] { return countEndingWith(server.logLines(), ": Quitting") == quits + 1; }, 10s));
    }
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

// What a get finds at its local name: a FIFO or a character device is
// written into, with or without -f, and stays what it is; a block device or
// a socket is neither written into nor replaced; a symbolic link is written
// through only with -f and stays a link, and one that names nothing says so;
// a replaced file keeps its mode but never a set-ID bit, and a new one gets
// the mode the umask leaves.
TEST_F(Client, GetTreatsLocalTargetsAsUsersExpect)
{
    const std::string target = local.path() + "/t";
    const std::string named = local.path() + "/named";
    const mode_t savedMask = umask(022);
    int socketFd = -1;
    auto bound = [&] {
        socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        target.copy(address.sun_path, sizeof address.sun_path - 1);
        return bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    };
    const std::string neither = " is a block device, which get neither writes into nor replaces\n";
    struct {
        const char *what;
        std::function<bool()> make;  // false: not possible here (a device without privilege)
        bool force;
        int status;
        std::string err;
        std::function<void()> check;
    } cases[] = {
        {"FIFO", [&] { return mkfifo(target.c_str(), 0644) == 0; }, false, 0, "",
         [&] { EXPECT_TRUE(fs::is_fifo(target)); }},
        {"FIFO with -f", [&] { return mkfifo(target.c_str(), 0644) == 0; }, true, 0, "",
         [&] { EXPECT_TRUE(fs::is_fifo(target)); }},
        {"character device with -f", [&] { return mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         true, 0, "", [&] { EXPECT_TRUE(fs::is_character_file(target)); }},
        {"symbolic link",
         [&] {
             writeFile(named, "old");
             return symlink("named", target.c_str()) == 0;
         },
         false, 3, "zorvik: get hello.txt t: local file t exists (-f replaces it)\n",
         [&] { EXPECT_EQ(readFile(named), "old"); }},
        {"symbolic link with -f",
         [&] {
             writeFile(named, "old");
             return symlink("named", target.c_str()) == 0;
         },
         true, 0, "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(target));
             EXPECT_EQ(readFile(named), "hello\n");
         }},
        {"private file with -f",
         [&] {
             writeFile(target, "old");
             return chmod(target.c_str(), 0600) == 0;
         },
         true, 0, "",
         [&] {
             EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
             EXPECT_EQ(readFile(target), "hello\n");
         }},
        {"executable with -f",
         [&] {
             writeFile(target, "old");
             return chmod(target.c_str(), 0751) == 0;
         },
         true, 0, "", [&] { EXPECT_EQ(fs::status(target).permissions(), fs::perms(0751)); }},
        {"set-user-ID file with -f",
         [&] {
             writeFile(target, "old");
             return chmod(target.c_str(), 04755) == 0;
         },
         true, 0, "", [&] { EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755)); }},
        {"set-group-ID file with -f",
         [&] {
             writeFile(target, "old");
             return chmod(target.c_str(), 02750) == 0;
         },
         true, 0, "", [&] { EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750)); }},
        {"new file under umask 022", [&] { return true; }, false, 0, "",
         [&] { EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644)); }},
        {"new file under umask 027", [&] { return umask(027) == 022; }, false, 0, "",
         [&] { EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640)); }},
        {"block device", [&] { return mknod(target.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }, false, 3,
         "zorvik: get hello.txt t: local file t" + neither, [&] { EXPECT_TRUE(fs::is_block_file(target)); }},
        {"block device with -f", [&] { return mknod(target.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }, true,
         3, "zorvik: get hello.txt t: local file t" + neither, [&] { EXPECT_TRUE(fs::is_block_file(target)); }},
        {"socket with -f", bound, true, 3,
         "zorvik: get hello.txt t: local file t is a socket, which get neither writes into nor replaces\n",
         [&] { EXPECT_TRUE(fs::is_socket(target)); }},
        {"symbolic link to nothing with -f", [&] { return symlink("nowhere", target.c_str()) == 0; }, true, 3,
         "zorvik: get hello.txt t: local file t is a symbolic link to nowhere, which does not exist\n",
         [&] { EXPECT_TRUE(fs::is_symlink(target)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        fs::remove(named);
        umask(022);
        if (socketFd >= 0)
            close(socketFd);
        socketFd = -1;
        if (!c.make())
            continue;
        // A reader of the FIFO from the start, so that the client's open
        // does not wait for one; the few bytes fit its buffer.
        int reader = fs::is_fifo(target) ? open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        std::vector<std::string> args = {"get", "hello.txt", "t"};
        if (c.force)
            args.insert(args.begin(), "-f");
        ClientRun run = zorvik(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        c.check();
        if (reader >= 0) {
            char buffer[64] = {};
            EXPECT_EQ(read(reader, buffer, sizeof buffer), 6);
            EXPECT_EQ(std::string(buffer), "hello\n");
            close(reader);
        }
        for (const std::string &name : entries(local.path()))
            EXPECT_EQ(name.rfind(".zorvik-partial-", 0), std::string::npos) << name;
    }
    umask(savedMask);
    if (socketFd >= 0)
        close(socketFd);
}

// A local directory where a get would create its file is refused before
// anything is fetched, and -f is not offered: it would not help.
TEST_F(Client, GetIntoADirectoryOfItsNameIsRefusedAtOnce)
{
    fs::create_directory(local.path() + "/hello.txt");
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        ClientRun run = zorvik(force ? std::vector<std::string>{"-f", "get", "hello.txt"}
                                     : std::vector<std::string>{"get", "hello.txt"});
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.err, "zorvik: get hello.txt: local file hello.txt is a directory, which get neither writes "
                           "into nor replaces\n");
    }
    EXPECT_EQ(countEndingWith(server.logLines(), ": transmitting file hello.txt to client"), 0);
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{"hello.txt"});
}

// A get past the file size limit (ulimit -f) fails as a local error and
// removes its temporary file, instead of dying of SIGXFSZ beside it.
TEST_F(Client, AGetPastTheFileSizeLimitCleansUp)
{
    writeFile(server.path("big.bin"), randomBytes(256 * 1024, 3));
    RunOptions options;
    options.fileSizeLimit = 64 * 1024;
    ClientRun run = zorvik({"get", "big.bin"}, options);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "zorvik: get big.bin: local file big.bin: File too large\n");
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
}

// The names that a signal handler removes: every temporary file held now,
// however many were committed before, by a name that an lcd since does not
// change.
TEST(LocalFiles, TemporaryFilesStayHeldByAbsoluteNames)
{
    TempDir first, second;
    const fs::path saved = fs::current_path();
    fs::current_path(first.path());
    for (const char *name : {"a", "b", "c"}) {
        zorvik::PartialFile file;
        ASSERT_TRUE(file.create(name));
        ASSERT_TRUE(file.commit(name, false));
    }
    zorvik::PartialFile held;
    ASSERT_TRUE(held.create("d"));
    fs::current_path(second.path());
    zorvik::removeTemporaryFiles();
    fs::current_path(saved);
    EXPECT_EQ(entries(first.path()), (std::vector<std::string>{"a", "b", "c"}));
}

// A local file that appears while a get runs is never replaced without -f:
// the last step fails instead, and the temporary file goes. That step comes
// with the next reply, here the Q's or that of a batch's next line, and the
// batch stops there, although that line is passed over.
TEST_F(Client, AFileThatAppearsDuringAGetIsKept)
{
    std::string fifo = server.path("slow");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    writeFile(local.path() + "/small.txt", "small\n");
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"one-shot", {"get", "slow", "t"}, ""},
        {"batch", {"-b", "-"}, "get slow t\n-cd .\nput small.txt\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(local.path() + "/t");
        int writer = fifoWriter(fifo);
        ASSERT_GE(writer, 0);
        RunOptions options;
        options.input = c.input;
        ClientProcess client(withServer(c.args), local.path(), options);
        bool holding = eventually([&] { return entries(local.path()).size() == 2; }, 10s);
        writeFile(local.path() + "/t", "mine");
        EXPECT_EQ(write(writer, "theirs", 6), 6);
        close(writer);
        ClientRun run = client.finish();
        ASSERT_TRUE(holding) << server.log();
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.err, "zorvik: get slow t: local file t: File exists\n");
        EXPECT_EQ(readFile(local.path() + "/t"), "mine");
        EXPECT_EQ(entries(local.path()), (std::vector<std::string>{"small.txt", "t"}));
        EXPECT_FALSE(fs::exists(server.path("small.txt")));
    }
}

// Each command sees the local files as the transfers before it left them,
// at the cost of a probe only where a waiting file may be at its local
// name: a put of the file that a get has just fetched, the same get twice.
// Transfers of other names, mget and mput too, cost no line more than their
// own, the last one confirmed by the Q.
TEST_F(Client, LaterCommandsSeeEarlierTransfersSettled)
{
    writeFile(server.path("a"), "a\n");
    writeFile(server.path("b"), "b\n");
    writeFile(local.path() + "/c", "c\n");
    writeFile(local.path() + "/d", "d\n");
    struct {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err;  // the messages, without the trace
        int lines;        // command lines sent
        int probes;
        std::vector<std::pair<std::string, std::string>> stored;  // on the server: name, bytes
    } cases[] = {
        {"a put of the file that a get fetched", {"get", "hello.txt", "h2.txt", "put", "h2.txt", "h3.txt"}, 0, "",
         6, 1, {{"h3.txt", "hello\n"}}},
        {"the same get twice", {"get", "hello.txt", "get", "hello.txt"}, 3,
         "zorvik: get hello.txt: local file hello.txt exists (-f replaces it)\n", 4, 1, {}},
        {"gets and a put of other names", {"get", "a", "get", "b", "put", "c"}, 0, "", 7, 0, {{"c", "c\n"}}},
        {"mget and mput", {"mget", "a", "b", "mput", "c", "d"}, 0, "", 9, 0, {{"c", "c\n"}, {"d", "d\n"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *name : {"a", "b", "hello.txt", "h2.txt"})
            fs::remove(local.path() + "/" + name);
        for (const char *name : {"c", "d", "h3.txt"})
            fs::remove(server.path(name));
        auto before = server.logLines();
        std::vector<std::string> args = {"-v"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ClientRun run = zorvik(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        std::string messages;
        int lines = 0, probes = 0;
        for (size_t at = 0, end; (end = run.err.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = run.err.substr(at, end - at);
            if (line.rfind("zorvik: > ", 0) == 0) {
                lines++;
                probes += line == "zorvik: > C.";
            } else if (line.rfind("zorvik: < ", 0) != 0) {
                messages += line + "\n";
            }
        }
        EXPECT_EQ(messages, c.err);
        EXPECT_EQ(lines, c.lines) << run.err;
        EXPECT_EQ(probes, c.probes) << run.err;
        for (const auto &[name, bytes] : c.stored)
            EXPECT_EQ(readFile(server.path(name)), bytes) << name;
        auto after = server.logLines();
        // The same get twice fetches once.
        EXPECT_EQ(countEndingWith(after, ": transmitting file hello.txt to client") -
                      countEndingWith(before, ": transmitting file hello.txt to client"),
                  c.args[1] == "hello.txt" ? 1 : 0);
        for (const std::string &name : entries(local.path()))
            EXPECT_EQ(name.rfind(".zorvik-partial-", 0), std::string::npos) << name;
    }
}

// A transfer that fails after the server accepted it (a put past the
// server's file size limit, a get whose data stop, the listing of an mget's
// pattern) fails that command: a batch line marked '-' is passed over, and
// the next command runs in a new session in the directory that cd chose,
// however the server ended the old one. Without the '-' the batch stops
// there.
TEST(ClientTransfers, ATransferThatFailsAfterItsAFailsThatCommandOnly)
{
    TempDir bin;
    writeFile(bin.path() + "/ls", "#!/bin/sh\nexit 2\n");
    ASSERT_EQ(chmod((bin.path() + "/ls").c_str(), 0755), 0);
    ServerProcess::Options options;
    // Every listing meets serious trouble.
    options.wrapper = {"env", "PATH=" + bin.path() + ":/usr/bin:/bin", "prlimit", "--fsize=4096", "--"};
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    fs::create_directory(server.path("sub"));
    std::string fifo = server.path("sub/slow");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    TempDir local;
    writeFile(local.path() + "/big.bin", randomBytes(256 * 1024, 7));
    writeFile(local.path() + "/small.txt", "small\n");
    const std::string keeps =
        "; the server keeps what arrived of the [0-9]+ bytes sent as big.bin, and cannot remove or replace it\n";
    struct {
        const char *what;
        std::string batch;
        int status;
        std::string err;  // a regular expression
        bool stored;      // small.txt in sub on the server
    } cases[] = {
        {"a put past the limit, passed over", "cd sub\n-put big.bin\nput small.txt\n", 0,
         "zorvik: put big.bin: data connection: (Connection reset by peer|Broken pipe)" + keeps, true},
        {"a get whose data stop, passed over", "cd sub\n-get slow\nput small.txt\n", 0,
         "zorvik: get slow: data connection: Connection timed out\n", true},
        {"an mget whose listing failed, passed over", "cd sub\n-mget *.txt\nput small.txt\n", 0,
         "zorvik: mget \\*\\.txt: data connection: Connection reset by peer\n", true},
        {"a put past the limit stops the batch", "cd sub\nput big.bin\nput small.txt\n", 2,
         "zorvik: put big.bin: data connection: (Connection reset by peer|Broken pipe)" + keeps, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(server.path("sub/big.bin"));
        fs::remove(server.path("sub/small.txt"));
        // Held open and never written: the server's read of it waits.
        int writer = fifoWriter(fifo);
        ASSERT_GE(writer, 0);
        RunOptions run;
        run.input = c.batch;
        ClientRun result = runClient({"-t", "1", "-p", std::to_string(server.port()), "-b", "-", "127.0.0.1"},
                                     local.path(), run);
        close(writer);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
        EXPECT_EQ(fs::exists(server.path("sub/small.txt")), c.stored);
        EXPECT_FALSE(fs::exists(server.path("small.txt")));
        EXPECT_EQ(entries(local.path()), (std::vector<std::string>{"big.bin", "small.txt"}));
    }
}

// A listing on a terminal shows the control characters of a name that
// anyone could have chosen, C1 ones too, raw or in UTF-8, and a carriage
// return that would let the name's end overwrite its start; other UTF-8
// characters stay. To a pipe it is the server's bytes unchanged.
TEST_F(Client, LsShowsControlBytesOnlyOnATerminal)
{
    struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"a\033]0;owned\007\177b", "a\\x1b]0;owned\\x07\\x7fb"},
        {"c\xc2\x9b" "31md", "c\\xc2\\x9b31md"},
        {"e\x9b" "31mf", "e\\x9b31mf"},
        {"g\rhh", "g\\x0dhh"},
        {"i\xc3\xa4\xe2\x82\xac", "i\xc3\xa4\xe2\x82\xac"},
        {"j\xe2\x82", "j\\xe2\\x82"},
    };
    for (const auto &c : cases)
        writeFile(server.path(c.name), "");
    RunOptions terminal;
    terminal.outputTerminal = true;
    ClientRun shown = zorvik({"ls"}, terminal);
    EXPECT_EQ(shown.status, 0) << shown.err;
    ClientRun piped = zorvik({"ls"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_NE(shown.out.find(" " + c.shown + "\r\n"), std::string::npos) << shown.out;
        EXPECT_NE(piped.out.find(" " + c.name + "\n"), std::string::npos) << piped.out;
    }
    for (char raw : {'\033', '\x9b'})
        EXPECT_EQ(shown.out.find(raw), std::string::npos) << shown.out;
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
    // The output of ls and cat may reach the terminal through a pipe (a
    // tee): no meter is drawn into it.
    for (std::vector<std::string> args : {std::vector<std::string>{"ls"}, {"cat", "up0.bin"}}) {
        SCOPED_TRACE(args[0]);
        ClientRun run = zorvik(args, true);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
    // A file that grew while it was sent: never past 100 %.
    char *drawn = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&drawn, &size);
    zorvik::ProgressLine line(out);
    line.update(0, 1000);
    line.update(2500, 1000);
    std::fclose(out);
    EXPECT_EQ(std::string(drawn, size).find("\r0%  0 B  0 B/s  0:00"), 0u) << drawn;
    EXPECT_NE(std::string(drawn, size).find("\r100%  2.4 KiB"), std::string::npos) << drawn;
    free(drawn);
}

// A put of a local FIFO waits for its writer; a signal ends the wait as it
// ends a transfer.
TEST_F(Client, InterruptedPutOfAFifoSaysSo)
{
    ASSERT_EQ(mkfifo((local.path() + "/f").c_str(), 0644), 0);
    ClientProcess client(withServer({"put", "f"}), local.path());
    ASSERT_GT(client.pid(), 0);
    std::string wchan = "/proc/" + std::to_string(client.pid()) + "/wchan";
    EXPECT_TRUE(eventually([&] { return readFile(wchan) == "wait_for_partner"; }, 10s)) << readFile(wchan);
    client.signal(SIGINT);
    ClientRun run = client.finish();
    EXPECT_EQ(run.signal, SIGINT) << run.status;
    EXPECT_EQ(run.err, "zorvik: put f: interrupted\n");
    EXPECT_FALSE(fs::exists(server.path("f")));
}

// An interrupted get removes its temporary file. The server here sends a
// FIFO that the test holds open for writing and never writes to, so the
// client waits for the data with its file open.
TEST_F(Client, InterruptedGetLeavesNoTemporaryFile)
{
    std::string fifo = server.path("slow");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int writer = fifoWriter(fifo);
    ASSERT_GE(writer, 0);
    Process client(clientLaunch({"-p", std::to_string(server.port()), "127.0.0.1", "get", "slow"}, local.path()));
    ASSERT_GT(client.pid(), 0);
    bool holding = server.waitForLineContaining(": transmitting file slow to client") &&
                   eventually([&] { return entries(local.path()).size() == 1; }, 10s);
    // Named so that one left by a kill -9 is easy to find.
    if (holding) {
        EXPECT_EQ(entries(local.path())[0].rfind(".zorvik-partial-", 0), 0u) << entries(local.path())[0];
    }
    client.signal(SIGTERM);
    client.wait(30s);
    int status = client.status();
    // The last writer gone, the server's read of the FIFO ends.
    close(writer);
    ASSERT_TRUE(holding) << server.log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
}

// Each signal that ends the program removes the temporary file first; one
// that was ignored at start (nohup, a background job) stays ignored and the
// get completes.
TEST_F(Client, SignalsDuringAGet)
{
    std::string fifo = server.path("slow");
    struct {
        int signal;
        bool ignored;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGHUP, true}, {SIGINT, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored ? ", ignored at start" : ""));
        fs::remove(local.path() + "/slow");
        // A FIFO of its own: the last case's server process may still read
        // the one before, and would take this case's bytes.
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        int writer = fifoWriter(fifo);
        ASSERT_GE(writer, 0);
        RunOptions options;
        if (c.ignored)
            options.ignored = {c.signal};
        // Counted before the client starts, which may be served at once.
        int quits = countEndingWith(server.logLines(), ": Quitting");
        size_t reads = static_cast<size_t>(countEndingWith(server.logLines(), ": Reading file slow"));
        int transmitting = countEndingWith(server.logLines(), ": transmitting file slow to client");
        ClientProcess client(withServer({"get", "slow"}), local.path(), options);
        ASSERT_GT(client.pid(), 0);
        bool holding = eventually([&] { return countEndingWith(server.logLines(), ": Reading file slow") > static_cast<int>(reads); }, 10s) &&
                       eventually([&] { return entries(local.path()).size() == 1; }, 10s);
        EXPECT_TRUE(holding) << server.log();
        // The reply to G sent and read by the client: a signal before that
        // leaves the reply unread, and the client's close then resets the
        // connection, its Q with it.
        EXPECT_TRUE(eventually(
            [&] {
                if (countEndingWith(server.logLines(), ": transmitting file slow to client") <= transmitting)
                    return false;
                for (const TcpSocket &socket : tcpSockets())
                    if (socket.state == TCP_ESTABLISHED && (socket.localPort == server.port() ? socket.sendQueue > 0
                                                            : socket.remotePort == server.port() && socket.receiveQueue > 0))
                        return false;
                return true;
            },
            10s))
            << server.log();
        client.signal(c.signal);
        // What the writer writes is the file.
        EXPECT_EQ(write(writer, "data", 4), 4);
        close(writer);
        ClientRun run = client.finish();
        if (c.ignored) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(readFile(local.path() + "/slow"), "data");
            EXPECT_EQ(entries(local.path()), std::vector<std::string>{"slow"});
        } else {
            EXPECT_EQ(run.signal, c.signal) << run.status << " " << run.err;
            EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
        }
        // Interrupted or not, the session ended with Q, not at a time limit.
        EXPECT_TRUE(eventually([&] { return countEndingWith(server.logLines(), ": Quitting") == quits + 1; }, 10s))
            << server.log();
    }
}

// The client on the slave side of a pseudo-terminal, as a user at a
// terminal runs it.
struct Terminal : zt::Terminal {
    Terminal(const std::vector<std::string> &args, const std::string &dir)
        : zt::Terminal(ZORVIK_CLIENT_BINARY, args, dir)
    {
    }
};

// The interactive session: a prompt, a get, a failed command that the
// session survives, Ctrl-C during a get (its partial file removed, the
// session still in step), Ctrl-C clearing a typed line, and quit.
TEST_F(Client, InteractiveSessionOnATerminal)
{
    std::string fifo = server.path("slow");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Terminal terminal({"-p", std::to_string(server.port()), "127.0.0.1"}, local.path());
    ASSERT_GT(terminal.pid(), 0);
    const std::string prompt = "zorvik> ";
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();

    terminal.type("get hello.txt\r");
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();
    EXPECT_EQ(readFile(local.path() + "/hello.txt"), "hello\n");

    terminal.type("get missing\r");
    EXPECT_TRUE(terminal.expect("zorvik: get missing: the server refused: No such file or directory\r\n"))
        << terminal.output();
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();

    // The server sends the first part of slow and then waits for more.
    int writer = fifoWriter(fifo);
    ASSERT_GE(writer, 0);
    terminal.type("get slow\r");
    ASSERT_TRUE(server.waitForLineContaining(": Reading file slow")) << server.log();
    EXPECT_EQ(write(writer, "part", 4), 4);
    auto partial = [&] {
        for (const std::string &name : entries(local.path()))
            if (name.rfind(".zorvik-partial-", 0) == 0 && fs::file_size(local.path() + "/" + name) == 4)
                return true;
        return false;
    };
    EXPECT_TRUE(eventually(partial, 10s)) << terminal.output();
    terminal.type("\x03");
    EXPECT_TRUE(terminal.expect("zorvik: get slow: interrupted\r\n")) << terminal.output();
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{"hello.txt"});
    close(writer);

    // Still in step: the next command gets its own reply.
    terminal.type("ls\r");
    EXPECT_TRUE(terminal.expect(" slow\r\n")) << terminal.output();
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();

    // Ctrl-C while a reply is awaited (the session's server process is held
    // stopped with the command unread): the session is out of step, so the
    // next command runs in a new one, in the directory that cd chose.
    fs::create_directory(server.path("sub"));
    std::string stuck = server.path("sub/stuck");
    ASSERT_EQ(mkfifo(stuck.c_str(), 0644), 0);
    terminal.type("cd sub\r");
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();
    pid_t session = server.waitForChild(1);
    ASSERT_GT(session, 0);
    ResumeGuard resume{session};
    ASSERT_TRUE(signalProcess(session, SIGSTOP));
    ASSERT_TRUE(waitForState(session, 'T'));
    terminal.type("get stuck\r");
    ASSERT_TRUE(eventually([&] { return commandWaiting(server.port()); }, 10s)) << terminal.output();
    terminal.type("\x03");
    EXPECT_TRUE(terminal.expect("zorvik: get stuck: interrupted\r\n")) << terminal.output();
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();
    terminal.type("ls\r");
    EXPECT_TRUE(terminal.expect(" stuck\r\n")) << terminal.output();
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();
    EXPECT_EQ(terminal.output().find(" hello.txt\r\n", terminal.output().rfind("ls\r\n")), std::string::npos)
        << terminal.output();
    EXPECT_EQ(server.childPids().size(), 2u);
    // Continued, the first session's server process goes on.
    EXPECT_TRUE(signalProcess(session, SIGCONT));

    // Ctrl-C drops what was typed; quit then ends the session.
    terminal.type("cd nowhere");
    ASSERT_TRUE(terminal.expect("cd nowhere")) << terminal.output();
    terminal.type("\x03");
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();
    terminal.type("quit\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.output();
    EXPECT_EQ(countEndingWith(server.logLines(), ": Quitting"), 1);
    EXPECT_EQ(countEndingWith(server.logLines(), "cd to nowhere failed with error ENo such file or directory"), 0);
    EXPECT_EQ(terminal.output().find("nowherequit"), std::string::npos) << terminal.output();
}

// A lost connection that cannot be opened again ends the session with
// status 2; the end of input ends it with 0 and a Q.
TEST_F(Client, InteractiveSessionEnds)
{
    {
        Terminal terminal({"-p", std::to_string(server.port()), "127.0.0.1"}, local.path());
        ASSERT_GT(terminal.pid(), 0);
        ASSERT_TRUE(terminal.expect("zorvik> ")) << terminal.output();
        terminal.type("\x04");
        EXPECT_EQ(terminal.finish(), 0) << terminal.output();
        EXPECT_TRUE(server.waitForLineContaining(": Quitting"));
    }
    Terminal terminal({"-p", std::to_string(server.port()), "127.0.0.1"}, local.path());
    ASSERT_GT(terminal.pid(), 0);
    ASSERT_TRUE(terminal.expect("zorvik> ")) << terminal.output();
    pid_t child = server.waitForChild(2);
    ASSERT_GT(child, 0);
    // With the server gone as well, the next command cannot open a new one.
    ASSERT_TRUE(signalProcess(child, SIGKILL));
    // Gone before the next line is typed, so that the client sees the end of
    // the connection rather than sending into it.
    ASSERT_TRUE(waitForEnd(child));
    server.stop();
    terminal.type("ls\r");
    EXPECT_TRUE(terminal.expect("zorvik: connect 127.0.0.1 port ")) << terminal.output();
    EXPECT_EQ(terminal.finish(), 2) << terminal.output();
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

    // A file fetched is in place once a later reply came: at once with the
    // probe, or with whatever the session sends next.
    const std::string confirmed = local.path() + "/confirmed.bin", later = local.path() + "/later.bin";
    EXPECT_TRUE(session.getFile("stored.bin", confirmed).ok());
    EXPECT_TRUE(readFile(confirmed) == randomBytes(100000, 4));
    std::optional<zorvik::Result> settled;
    auto settles = [&settled](const zorvik::Result &r) { settled = r; };
    EXPECT_TRUE(session.getFile("stored.bin", later, false, settles).ok());
    EXPECT_TRUE(session.transferWaiting());
    EXPECT_TRUE(session.mayMeetWaitingFile(later));
    EXPECT_TRUE(session.mayMeetWaitingFile(local.path() + "/./later.bin"));
    EXPECT_FALSE(session.mayMeetWaitingFile(confirmed));
    EXPECT_FALSE(fs::exists(later));
    EXPECT_EQ(session.cd("/nonexistent/dir").kind, zorvik::ErrorKind::refused);
    EXPECT_FALSE(session.transferWaiting());
    ASSERT_TRUE(settled.has_value());
    EXPECT_TRUE(settled->ok()) << settled->message;
    EXPECT_TRUE(readFile(later) == randomBytes(100000, 4));
    // A put as well, and the probe that settles it where nothing follows.
    settled.reset();
    EXPECT_TRUE(session.putBytes("probed.bin", "x").ok());
    EXPECT_FALSE(session.transferWaiting());
    EXPECT_TRUE(session.put("waits.bin", [](char *, size_t) -> ssize_t { return 0; }, 0, settles).ok());
    EXPECT_TRUE(session.transferWaiting());
    EXPECT_TRUE(session.confirm().ok());
    ASSERT_TRUE(settled.has_value());
    EXPECT_TRUE(settled->ok()) << settled->message;
    EXPECT_TRUE(session.quit().ok());
    EXPECT_FALSE(session.connected());
    EXPECT_EQ(zorvik::exitStatus(zorvik::ErrorKind::refused), 1);
}

// A peer that is not the server: a listener on 127.0.0.1 that accepts one
// client and answers its first line with reply and later ones with A, or
// never answers when reply is empty. Holds the connection until the client closes it. With a
// Transfer it plays D and one transfer instead, and then misbehaves.
struct Transfer {
    enum Play {
        dies,         // sends payload, then both connections close as at a process's exit
        stalls,       // sends payload, then nothing, holding both connections open
        stopsReading, // reads a little of a put, then nothing, holding both open
        resets,       // reads a little of a put, then resets the data connection
        // sends payload and closes the data connection as a whole get's end;
        // takes the next line and closes the control connection unanswered,
        // as a process that died after the data
        diesAfterData,
        resetsAtTheEnd,  // reads a put to its end, then resets the data connection
        // reads a put to its end and closes the data connection in order,
        // then dies as diesAfterData does
        storesThenDiesAfterData,
        oddReplyAfterData,  // as diesAfterData, but answers the next line with "Xbogus"
        silentAfterData,    // as diesAfterData, but holds the control connection unanswered
    };
    Play play;
    std::string payload;
};

struct DiesInGet {
    std::string payload;
};

class FakeServer {
  public:
    explicit FakeServer(std::string reply) : reply_(std::move(reply)) { start(); }
    explicit FakeServer(DiesInGet dies) : transfer_(Transfer{Transfer::dies, std::move(dies.payload)}) { start(); }
    explicit FakeServer(Transfer transfer) : transfer_(std::move(transfer)) { start(); }
    void start()
    {
        listen_ = listenLoopback(&port_);
        if (listen_ < 0)
            return;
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
    // True once a put's first bytes have arrived (stopsReading, resets).
    bool dataArrived() const { return dataArrived_; }
    // True once a line after the transfer's data has arrived (silentAfterData).
    bool lineAfterData() const { return lineAfterData_; }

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
        if (transfer_) {
            playTransfer(fd, deadline);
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
            // Later lines (the Q after a refusal) get a plain A.
            if (!reply_.empty())
                (void)!write(fd, answered ? "A\n" : reply_.data(), answered ? 2 : reply_.size());
            answered = true;
        }
        if (fd >= 0)
            close(fd);
    }

    bool readLine(int fd, Clock::time_point deadline)
    {
        char byte = 0;
        while (byte != '\n' && Clock::now() < deadline && !stop_) {
            struct pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, 50) > 0 && read(fd, &byte, 1) != 1)
                return false;
        }
        return byte == '\n';
    }

    // Holds fd open until the client closes it, the test ends or the deadline.
    void hold(int fd, Clock::time_point deadline)
    {
        while (!stop_ && Clock::now() < deadline) {
            struct pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, 50) > 0) {
                char buffer[512];
                if (read(fd, buffer, sizeof buffer) <= 0)
                    return;
            }
        }
    }

    // D, then the transfer's command answered with A, then the play. Both
    // connections close as at the exit of a process: the control connection
    // (the lower descriptor) first.
    void playTransfer(int control, Clock::time_point deadline)
    {
        int data = -1;
        int dataListen = -1, dataPort = 0;
        // A small window, so that a put's bytes cannot all sit in buffers.
        if (readLine(control, deadline) && (dataListen = listenLoopback(&dataPort, 1, 4096)) >= 0) {
            std::string announce = "A" + std::to_string(dataPort) + "\n";
            (void)!write(control, announce.data(), announce.size());
            struct pollfd q = {dataListen, POLLIN, 0};
            if (poll(&q, 1, millisLeft(deadline)) > 0)
                data = accept(dataListen, nullptr, nullptr);
            if (data >= 0 && readLine(control, deadline)) {
                (void)!write(control, "A\n", 2);
                (void)!write(data, transfer_->payload.data(), transfer_->payload.size());
                if (transfer_->play == Transfer::stopsReading || transfer_->play == Transfer::resets) {
                    char byte;
                    struct pollfd r = {data, POLLIN, 0};
                    if (poll(&r, 1, millisLeft(deadline)) > 0 && read(data, &byte, 1) == 1)
                        dataArrived_ = true;
                }
                if (transfer_->play == Transfer::resets) {
                    abortConnection(data);
                    data = -1;
                }
                if (transfer_->play == Transfer::storesThenDiesAfterData)
                    hold(data, deadline);
                Transfer::Play play = transfer_->play;
                if (play == Transfer::diesAfterData || play == Transfer::storesThenDiesAfterData ||
                    play == Transfer::oddReplyAfterData || play == Transfer::silentAfterData) {
                    close(data);
                    data = -1;
                    lineAfterData_ = readLine(control, deadline);
                    if (transfer_->play == Transfer::oddReplyAfterData)
                        (void)!write(control, "Xbogus\n", 7);
                }
                if (transfer_->play == Transfer::resetsAtTheEnd) {
                    hold(data, deadline);
                    abortConnection(data);
                    data = -1;
                }
                if (transfer_->play != Transfer::dies && transfer_->play != Transfer::diesAfterData &&
                    transfer_->play != Transfer::storesThenDiesAfterData)
                    hold(control, deadline);
            }
        }
        close(control);
        if (data >= 0)
            close(data);
        if (dataListen >= 0)
            close(dataListen);
    }

    std::string reply_;
    std::optional<Transfer> transfer_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dataArrived_{false};
    std::atomic<bool> lineAfterData_{false};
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

// A server process that dies after a transfer's data closes the control
// connection only later: the transfer is not known whole until a later line
// is answered, with A or E, and a lost reply or one that is neither fails it
// (a one-shot run's Q, a batch's next command). A get leaves no file; what
// was written to standard output or into a FIFO stays written, and still
// fails; a put says what the server may keep.
TEST(ClientProtocol, ATransferIsDoneOnlyWhenTheServerAnswersALaterLine)
{
    const std::string payload(5000, 'x');
    const std::string lost = "zorvik: get f: not confirmed by the server: connection closed by server\n";
    struct {
        const char *what;
        Transfer::Play play;
        std::vector<std::string> args;  // after the port
        std::string input;
        std::string err;
        std::string out;
        std::vector<std::string> left;  // the local directory's names afterwards
    } cases[] = {
        {"one-shot", Transfer::diesAfterData, {"127.0.0.1", "get", "f"}, "", lost, "", {"up.bin"}},
        {"batch", Transfer::diesAfterData, {"-b", "-", "127.0.0.1"}, "get f\ncd x\n",
         lost + "zorvik: cd x: connection closed by server\n", "", {"up.bin"}},
        // A lost connection ends a batch, on lines whose failure is passed over too.
        {"batch of lines passed over", Transfer::diesAfterData, {"-b", "-", "127.0.0.1"}, "-get f\n-cd x\n-ls\n",
         lost + "zorvik: cd x: connection closed by server\n", "", {"up.bin"}},
        {"an mget of a pattern passed over", Transfer::diesAfterData, {"-b", "-", "127.0.0.1"}, "-get f\n-mget f*\n",
         lost + "zorvik: mget f*: connection closed by server\n", "", {"up.bin"}},
        {"a reply that is neither A nor E", Transfer::oddReplyAfterData, {"127.0.0.1", "get", "f"}, "",
         "zorvik: get f: not confirmed by the server: unexpected reply \"Xbogus\"\n", "", {"up.bin"}},
        {"cat", Transfer::diesAfterData, {"127.0.0.1", "cat", "f"}, "",
         "zorvik: cat f: not confirmed by the server: connection closed by server\n", payload, {"up.bin"}},
        {"a get into a FIFO", Transfer::diesAfterData, {"127.0.0.1", "get", "f", "fifo"}, "",
         "zorvik: get f fifo: not confirmed by the server: connection closed by server\n", "", {"fifo", "up.bin"}},
        {"put", Transfer::storesThenDiesAfterData, {"127.0.0.1", "put", "up.bin"}, "",
         "zorvik: put up.bin: not confirmed by the server: connection closed by server; the server keeps what "
         "arrived of the 5000 bytes sent as up.bin, and cannot remove or replace it\n",
         "", {"up.bin"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer fake(Transfer{c.play, c.play == Transfer::storesThenDiesAfterData ? "" : payload});
        ASSERT_NE(fake.port(), 0);
        TempDir local;
        writeFile(local.path() + "/up.bin", payload);
        const std::string fifo = local.path() + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        // A reader from the start, so that the client's open does not wait
        // for one; the bytes fit the FIFO's buffer.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::vector<std::string> args = {"-p", std::to_string(fake.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.input = c.input;
        ClientRun run = runClient(args, local.path(), options);
        close(reader);
        if (std::find(c.left.begin(), c.left.end(), "fifo") == c.left.end())
            fs::remove(fifo);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(run.out == c.out) << run.out.size() << " bytes of output";
        EXPECT_EQ(entries(local.path()), c.left);
    }
    // The library's own get waits for the probe's reply.
    FakeServer fake(Transfer{Transfer::diesAfterData, payload});
    TempDir local;
    zorvik::Session session;
    ASSERT_TRUE(session.connect("127.0.0.1", fake.port()).ok());
    zorvik::Result r = session.getFile("f", local.path() + "/f");
    EXPECT_EQ(r.kind, zorvik::ErrorKind::connection);
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
}

// Ctrl-C while the prompt waits for the answer to its probe returns to the
// prompt; the get it would have confirmed is not kept.
TEST(ClientProtocol, CtrlCDuringTheProbeReturnsToThePrompt)
{
    FakeServer fake(Transfer{Transfer::silentAfterData, "the whole file"});
    ASSERT_NE(fake.port(), 0);
    TempDir local;
    Terminal terminal({"-q", "-p", std::to_string(fake.port()), "127.0.0.1"}, local.path());
    ASSERT_GT(terminal.pid(), 0);
    const std::string prompt = "zorvik> ";
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();
    terminal.type("get f\r");
    ASSERT_TRUE(eventually([&] { return fake.lineAfterData(); }, 10s)) << terminal.output();
    terminal.type("\x03");
    EXPECT_TRUE(terminal.expect("zorvik: get f: not confirmed by the server: interrupted\r\n")) << terminal.output();
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.output();
    EXPECT_EQ(entries(local.path()), std::vector<std::string>{});
    terminal.type("quit\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.output();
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

// The server's texts reach a terminal with their control characters shown,
// never obeyed: an escape sequence cannot set the window's title.
TEST(ClientProtocol, ServerTextIsShownWithControlCharactersVisible)
{
    struct {
        const char *reply;
        int status;
        const char *err;
    } cases[] = {
        {"E\033]0;owned\007No such file\n", 1, "zorvik: cd x: the server refused: \\x1b]0;owned\\x07No such file\n"},
        {"\033[2J\n", 2, "zorvik: cd x: unexpected reply \"\\x1b[2J\"\n"},
        {"E\xc2\x9b" "2Jr\xc3\xa4um\x9b\r\n", 1,
         "zorvik: cd x: the server refused: \\xc2\\x9b2Jr\xc3\xa4um\\x9b\\x0d\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        FakeServer fake(c.reply);
        ASSERT_NE(fake.port(), 0);
        TempDir local;
        ClientRun run = runClient({"-p", std::to_string(fake.port()), "127.0.0.1", "cd", "x"}, local.path());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
    }
    // The reply to Q too, DEL included: an empty batch sends only Q.
    FakeServer fake("E\033[31mbye\177\n");
    ASSERT_NE(fake.port(), 0);
    TempDir local;
    ClientRun run = runClient({"-p", std::to_string(fake.port()), "-b", "-", "127.0.0.1"}, local.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zorvik: quit: the server refused: \\x1b[31mbye\\x7f\n");
}

// With -t, a silent server and a data connection on which nothing arrives
// end the command with status 2 within about that time, instead of a wait
// for ever; a get leaves no file, a put tells what the server may keep.
TEST(ClientProtocol, StalledTransfersRunIntoTheTimeLimit)
{
    TempDir local;
    writeFile(local.path() + "/big.bin", randomBytes(16 * 1024 * 1024, 8));
    struct {
        const char *what;
        std::optional<Transfer> transfer;
        std::vector<std::string> command;
        std::string err;  // a regular expression
    } cases[] = {
        {"silent server", std::nullopt, {"ls"}, "zorvik: ls: no reply from server \\(timed out\\)\n"},
        {"get whose data stop", Transfer{Transfer::stalls, "the first part"}, {"get", "f"},
         "zorvik: get f: data connection: Connection timed out\n"},
        {"put whose data are not read", Transfer{Transfer::stopsReading, ""}, {"put", "big.bin"},
         "zorvik: put big.bin: data connection: Connection timed out; the server keeps what arrived of the "
         "[0-9]+ bytes sent as big.bin, and cannot remove or replace it\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<FakeServer> fake;
        if (c.transfer)
            fake.emplace(*c.transfer);
        else
            fake.emplace("");
        ASSERT_NE(fake->port(), 0);
        std::vector<std::string> args = {"-t", "1", "-p", std::to_string(fake->port()), "127.0.0.1"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        auto start = Clock::now();
        ClientRun run = runClient(args, local.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << run.err;
        EXPECT_LT(Clock::now() - start, 15s);
        EXPECT_EQ(entries(local.path()), std::vector<std::string>{"big.bin"});
    }
}

// The meter's clock moves on while nothing arrives, the stall is named (also
// one before the first byte), and on a narrow terminal every redraw fits one line.
TEST(ClientProtocol, TheMeterKeepsMovingThroughAStallAndFitsTheTerminal)
{
    for (const char *payload : {"the first part", ""}) {
        SCOPED_TRACE(payload);
        FakeServer fake(Transfer{Transfer::stalls, payload});
        ASSERT_NE(fake.port(), 0);
        TempDir local;
        RunOptions options;
        options.terminal = true;
        options.columns = 16;
        ClientRun run = runClient({"-t", "4", "-p", std::to_string(fake.port()), "127.0.0.1", "get", "f"},
                                  local.path(), options);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(std::to_string(std::strlen(payload)) + " B  stalled"), std::string::npos) << run.err;
        std::string meter = run.err.substr(0, run.err.rfind("\r\033[K"));
        for (size_t at = 0, end; at < meter.size(); at = end + 1) {
            end = std::min(meter.find('\r', at), meter.size());
            std::string drawn = meter.substr(at, end - at);
            if (drawn.size() >= 3 && drawn.compare(drawn.size() - 3, 3, "\033[K") == 0)
                drawn.resize(drawn.size() - 3);
            EXPECT_LT(drawn.size(), 16u) << drawn;
        }
    }
}

// A put cut short, by the server or by a signal, leaves a partial file on
// the server that the protocol can neither remove nor replace: the message
// says so, with the count of bytes sent.
TEST(ClientProtocol, APutCutShortReportsWhatTheServerKeeps)
{
    TempDir local;
    writeFile(local.path() + "/big.bin", randomBytes(16 * 1024 * 1024, 8));
    const std::string keeps =
        "; the server keeps what arrived of the [0-9]+ bytes sent as big.bin, and cannot remove or replace it\n";
    struct {
        const char *what;
        Transfer::Play play;
        int signal;  // sent once the first bytes arrived; 0 for none
        int status;
        std::string err;
    } cases[] = {
        {"reset by the server", Transfer::resets, 0, 2,
         "zorvik: put big.bin: data connection: (Connection reset by peer|Broken pipe)" + keeps},
        {"reset after the client's end of stream", Transfer::resetsAtTheEnd, 0, 2,
         "zorvik: put big.bin: data connection: Connection reset by peer" + keeps},
        {"interrupted", Transfer::stopsReading, SIGTERM, -1, "zorvik: put big.bin: interrupted" + keeps},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer fake(Transfer{c.play, ""});
        ASSERT_NE(fake.port(), 0);
        ClientProcess client({"-p", std::to_string(fake.port()), "127.0.0.1", "put", "big.bin"}, local.path());
        ASSERT_GT(client.pid(), 0);
        if (c.signal != 0) {
            EXPECT_TRUE(eventually([&] { return fake.dataArrived(); }, 10s));
            client.signal(c.signal);
        }
        ClientRun run = client.finish();
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.signal, c.signal);
        EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << run.err;
    }
}

}  // namespace
