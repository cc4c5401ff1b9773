#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace zt {

namespace {

using Clock = std::chrono::steady_clock;

int millisLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, millisLeft(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

sockaddr_in loopback(int port, const char *address)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

}  // namespace

std::string serverBinary()
{
    const char *chosen = getenv("ZORVIKSERVE");
    if (!chosen || !*chosen)
        return ZORVIKSERVE_BINARY;
    // The server runs in its scratch directory, so a relative path is made
    // absolute here, where it was meant.
    std::string path = std::filesystem::absolute(chosen).string();
    if (access(path.c_str(), X_OK) != 0)
        ADD_FAILURE() << "ZORVIKSERVE=" << chosen << " is not an executable file";
    return path;
}

bool signalProcess(pid_t pid, int sig)
{
    if (pid <= 0) {
        ADD_FAILURE() << "refused to send signal " << sig << " to pid " << pid;
        return false;
    }
    return kill(pid, sig) == 0;
}

ResumeGuard::~ResumeGuard()
{
    if (pid > 0)
        signalProcess(pid, SIGCONT);
}

std::string childLine(pid_t pid, const std::string &text) { return "Child " + std::to_string(pid) + ": " + text; }

std::string collectedLine(pid_t pid, int code)
{
    return "Parent detected termination of child process " + std::to_string(pid) +
           ", exit code: " + std::to_string(code);
}

std::string loopbackName()
{
    sockaddr_in a = loopback(0, "127.0.0.1");
    char name[1025];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&a), sizeof a, name, sizeof name, nullptr, 0, NI_NUMERICSERV) != 0)
        return "127.0.0.1";
    return name;
}

ServerProcess::Options ServerProcess::debug(std::string binary)
{
    Options options;
    options.args = {"-d"};
    options.binary = std::move(binary);
    return options;
}

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0, "127.0.0.1");
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        perror("freePort");
        std::abort();
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto &b : bytes)
        b = static_cast<char>(gen() & 0xff);
    return bytes;
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zorviktest.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        std::abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) : options_(std::move(options))
{
    if (options_.binary.empty())
        options_.binary = serverBinary();
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::spawn()
{
    std::vector<std::string> argv = options_.wrapper;
    argv.push_back(options_.binary);
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    if (options_.withPort) {
        port_ = options_.port > 0 ? options_.port : freePort();
        argv.push_back("-p");
        argv.push_back(std::to_string(port_));
    }
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::string logPath = path("server.log");
    std::string errPath = path("server.err");
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(dir().c_str()) < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close_range(3, ~0U, 0);
        // A test that dies (a CTest timeout) takes its server with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGPIPE, SIG_DFL);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    return true;
}

bool privateLoopback()
{
    if (unshare(CLONE_NEWNET) < 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq lo {};
    strncpy(lo.ifr_name, "lo", sizeof lo.ifr_name - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    if (fd >= 0)
        close(fd);
    return up;
}

bool listeningOn(int port)
{
    char want[16];
    snprintf(want, sizeof want, ":%04X", port);
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return true;
    }
    return false;
}

bool ServerProcess::start(Millis timeout)
{
    bool up = false;
    // A port found free can be taken by another process's socket before the
    // server binds it, more often while other tests load the machine; when
    // the port was ours to choose, choose again.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (!spawn())
            return false;
        up = eventually([&] { return !running() || listeningOn(port_); }, timeout) && running();
        if (up || !options_.withPort || options_.port > 0 ||
            log().find("Parent: Fatal error binding socket to port") == std::string::npos)
            break;
    }
    if (!up)
        std::cerr << "server did not come up; log:\n" << log() << "\nstderr:\n" << errors() << "\n";
    return up;
}

int ServerProcess::runToExit(Millis timeout)
{
    if (!spawn())
        return -1;
    return waitForExit(timeout);
}

bool ServerProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return r == 0;
}

int ServerProcess::waitForExit(Millis timeout)
{
    if (!eventually([&] { return !running(); }, timeout))
        return -1;
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    return 128 + WTERMSIG(status_);
}

void ServerProcess::stop()
{
    if (!running())
        return;
    signalProcess(pid_, SIGTERM);
    if (waitForExit(5s) < 0 && pid_ > 0) {
        signalProcess(pid_, SIGKILL);
        waitForExit(5s);
    }
}

std::string ServerProcess::log() const { return readFile(path("server.log")); }
std::string ServerProcess::errors() const { return readFile(path("server.err")); }
std::vector<std::string> ServerProcess::logLines() const { return splitLines(log()); }

bool ServerProcess::waitForLine(const std::string &line, Millis timeout) const
{
    return eventually([&] { return countLines(line) > 0; }, timeout);
}

bool ServerProcess::waitForLineContaining(const std::string &part, Millis timeout) const
{
    return eventually(
        [&] {
            for (auto &l : logLines())
                if (l.find(part) != std::string::npos)
                    return true;
            return false;
        },
        timeout);
}

int ServerProcess::countLines(const std::string &line) const
{
    int n = 0;
    for (auto &l : logLines())
        n += l == line;
    return n;
}

std::vector<pid_t> ServerProcess::childPids() const
{
    static const std::regex accepted(R"(^Child (\d+): Connection accepted from host .*$)");
    std::vector<pid_t> pids;
    std::smatch m;
    for (auto &l : logLines())
        if (std::regex_match(l, m, accepted))
            pids.push_back(std::stoi(m[1]));
    return pids;
}

pid_t ServerProcess::waitForChild(size_t n, Millis timeout) const
{
    std::vector<pid_t> pids;
    if (!eventually([&] { return (pids = childPids()).size() >= n; }, timeout))
        return -1;
    return pids[n - 1];
}

RawClient::~RawClient() { close(); }

bool RawClient::connect(int port, const char *source, Millis timeout, int sourcePort)
{
    close();
    fd_ = connectData(port, source, timeout, sourcePort);
    return fd_ >= 0;
}

bool RawClient::send(const std::string &bytes) { return sendAll(fd_, bytes); }

std::optional<std::string> RawClient::readLine(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl + 1);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (fd_ < 0 || !waitReadable(fd_, deadline))
            return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::string> RawClient::request(const std::string &line, Millis timeout)
{
    if (!send(line))
        return std::nullopt;
    return readLine(timeout);
}

bool RawClient::waitForClose(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (fd_ < 0 || !waitReadable(fd_, deadline))
            return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void RawClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

int connectData(int port, const char *source, Millis timeout, int sourcePort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from = loopback(sourcePort, source);
    sockaddr_in to = loopback(port, "127.0.0.1");
    // Without a source port, it is chosen at the connect, where it may be one
    // that only TIME_WAIT connections to other peers hold: under sustained
    // load a bind to port 0 runs out of ports long before connect does.
    int one = 1;
    if (sourcePort == 0)
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    else
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) < 0) {
        ::close(fd);
        return -1;
    }
    // Loopback connects complete at once or are refused; the timeout only
    // bounds a full listen queue.
    struct timeval tv = {static_cast<time_t>(timeout.count() / 1000),
                         static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectSmallWindow(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int size = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in to = loopback(port, "127.0.0.1");
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> readToEnd(int fd, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string data;
    for (;;) {
        if (!waitReadable(fd, deadline)) {
            ::close(fd);
            return std::nullopt;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAndClose(int fd, const std::string &bytes)
{
    bool sent = sendAll(fd, bytes);
    ::close(fd);
    return sent;
}

int announcedPort(const std::optional<std::string> &reply)
{
    static const std::regex announcement(R"(^A(\d+)\n$)");
    std::smatch m;
    if (!reply || !std::regex_match(*reply, m, announcement))
        return -1;
    return std::stoi(m[1]);
}

int openData(RawClient &client)
{
    int port = announcedPort(client.request("D\n"));
    return port < 0 ? -1 : connectData(port);
}

std::optional<std::string> fetch(RawClient &client, const std::string &name)
{
    int data = openData(client);
    if (data < 0)
        return std::nullopt;
    auto reply = client.request("G" + name + "\n");
    if (reply != "A\n") {
        ::close(data);
        return std::nullopt;
    }
    return readToEnd(data);
}

std::optional<std::string> store(RawClient &client, const std::string &name, const std::string &bytes)
{
    int data = openData(client);
    if (data < 0)
        return std::nullopt;
    auto reply = client.request("P" + name + "\n");
    if (reply == "A\n")
        writeAndClose(data, bytes);
    else
        ::close(data);
    return reply;
}

std::optional<std::string> list(RawClient &client)
{
    int data = openData(client);
    if (data < 0)
        return std::nullopt;
    if (client.request("L\n") != "A\n") {
        ::close(data);
        return std::nullopt;
    }
    return readToEnd(data);
}

bool waitForFileLine(const std::string &path, const std::string &line, Millis timeout)
{
    return eventually(
        [&] {
            for (auto &l : splitLines(readFile(path)))
                if (l == line)
                    return true;
            return false;
        },
        timeout);
}

}  // namespace zt
