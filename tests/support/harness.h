// Test helpers: the real server in a scratch directory on a free loopback
// port, and a raw client that sends exact bytes and reads reply lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zt {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Polls cond every few milliseconds until it holds or timeout has passed.
template <typename Cond> bool eventually(Cond cond, Millis timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(5));
    }
    return true;
}

// The one way a test signals a process. kill() takes 0 and negative pids as
// process groups, and -1 as every process the caller may signal (as root,
// the whole machine), so a pid <= 0 fails the test and sends nothing.
bool signalProcess(pid_t pid, int sig);

// Sends SIGCONT to pid when it goes out of scope, so that a process a test
// stopped never outlives a failed assertion in the stopped state.
struct ResumeGuard {
    pid_t pid;
    ~ResumeGuard();
};

// A child's log line: "Child PID: text".
std::string childLine(pid_t pid, const std::string &text);
// The parent's debug line for a child it has collected.
std::string collectedLine(pid_t pid, int code);
// The name the server finds for a peer on 127.0.0.1, looked up as it does.
std::string loopbackName();

// The server under test: the one built next to the tests (the build passes
// its path in), or the one the environment variable ZORVIKSERVE names, such
// as an installed copy.
std::string serverBinary();
// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();
// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
// Bytes that differ from run to run but are the same for one seed.
std::string randomBytes(size_t size, unsigned seed);

// A directory under TMPDIR, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// One server process. Its working directory is a fresh TempDir, its standard
// output goes to server.log there and its standard error to server.err.
class ServerProcess {
  public:
    struct Options {
        std::vector<std::string> args;  // after the program name; "-p PORT" is added unless withPort is false
        bool withPort = true;
        std::string binary;             // defaults to serverBinary()
        std::vector<std::string> wrapper; // a command that runs the server, e.g. {"prlimit", "--fsize=4096"}
        int port = 0;                     // with withPort: this port instead of a free one
    };

    // Options with -d, for the debug lines.
    static Options debug(std::string binary = "");

    ServerProcess();  // default options: no -d
    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts the server and waits until it listens or exits. False (with the
    // log in the test output) when it did not come up.
    bool start(Millis timeout = 10s);
    // Starts it and waits for it to exit; returns its exit status, -1 on timeout.
    int runToExit(Millis timeout = 10s);

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &dir() const { return dir_.path(); }
    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

    std::string log() const;
    std::vector<std::string> logLines() const;
    std::string errors() const;  // the server's standard error
    // Waits for a whole log line equal to line, or containing part.
    bool waitForLine(const std::string &line, Millis timeout = 10s) const;
    bool waitForLineContaining(const std::string &part, Millis timeout = 10s) const;
    // How many whole log lines equal line.
    int countLines(const std::string &line) const;
    // The pids of the children in the order their clients were accepted,
    // read from the always-written "Connection accepted" lines.
    std::vector<pid_t> childPids() const;
    // Waits until n clients have been accepted; returns the n-th child's pid or -1.
    pid_t waitForChild(size_t n, Millis timeout = 10s) const;

    // Sends SIGTERM and reaps the server; SIGKILL if it does not go.
    void stop();
    // Waits for the server to exit on its own; exit status, or -1 on timeout.
    int waitForExit(Millis timeout = 10s);
    bool running();

  private:
    bool spawn();

    Options options_;
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The client side of a control connection, byte-exact.
class RawClient {
  public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connect(int port, const char *source = "127.0.0.1", Millis timeout = 10s, int sourcePort = 0);
    bool send(const std::string &bytes);
    // The next reply line, its newline included; nullopt on end of stream or timeout.
    std::optional<std::string> readLine(Millis timeout = 10s);
    // Sends one line and reads one reply.
    std::optional<std::string> request(const std::string &line, Millis timeout = 10s);
    // True when the server closes the connection within timeout.
    bool waitForClose(Millis timeout = 10s);
    void close();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string pending_;
};

// Moves this process (and what it starts later) into a fresh network
// namespace with its loopback up. False where that is not allowed.
bool privateLoopback();
// True while something listens on port (any local address), per /proc/net/tcp.
bool listeningOn(int port);
// Sends all of bytes on fd; false when the peer is gone.
bool sendAll(int fd, const std::string &bytes);

// Opens a data connection to port on 127.0.0.1, from source (and sourcePort,
// where the system must not choose one). -1 on failure.
int connectData(int port, const char *source = "127.0.0.1", Millis timeout = 10s, int sourcePort = 0);
// A data connection with a small receive window, so that a large file cannot
// be wholly in flight in the socket buffers while the test holds it. -1 on failure.
int connectSmallWindow(int port);
// Reads fd to its end and closes it; nullopt on timeout or error.
std::optional<std::string> readToEnd(int fd, Millis timeout = 30s);
// Writes all bytes to fd and closes it.
bool writeAndClose(int fd, const std::string &bytes);
// Port of an "A%i\n" announcement, or -1.
int announcedPort(const std::optional<std::string> &reply);

// Runs D and connects; returns the data connection or -1.
int openData(RawClient &client);
// Fetches name with D and G; nullopt unless the reply is "A\n" and the data arrive.
std::optional<std::string> fetch(RawClient &client, const std::string &name);
// Stores bytes as name with D and P; the reply to P.
std::optional<std::string> store(RawClient &client, const std::string &name, const std::string &bytes);
// Lists the session's directory with D and L.
std::optional<std::string> list(RawClient &client);

// Waits for a whole line in a file (a log), with a deadline.
bool waitForFileLine(const std::string &path, const std::string &line, Millis timeout);

}  // namespace zt
