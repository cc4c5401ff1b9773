// Several server hosts behind a real balancer, on one machine: HAProxy on a
// balancer host, two server hosts serving one directory, two client hosts
// that reach only the balancer (tests/support/cluster_hosts.sh builds the
// network namespaces). HAProxy runs the configuration of docs/operations.md
// as it stands, but for its admin socket's path and, as a plain proxy,
// without the transparent-source line. Each test runs with both: through a
// plain proxy every server sees the balancer's address; as a transparent
// proxy it sees each client's own.
//
// A client learns which server host served it by fetching /etc/hostname,
// which each host has of its own. Every test needs root and haproxy and skips
// without them.
#include "fail_io.h"
#include "harness.h"
#include "procfs.h"
#include "zorvik_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace zt;
using Clock = std::chrono::steady_clock;

const std::string balancer = "10.241.1.1";
constexpr int controlPort = 49999;
// The ports the balancer forwards, each server host's data ports.
const std::string dataPorts = "40000-40999";
const std::string docConfigSocket = "/run/haproxy/admin.sock";
const std::string transparentLine = "source 0.0.0.0 usesrc clientip";
// The user that the guide's GlusterFS block gives the volume's root, as whom
// the servers on the volume run.
constexpr uid_t volumeOwner = 5999;

enum class Mode { plain, transparent };

std::string modeName(const testing::TestParamInfo<Mode> &info)
{
    return info.param == Mode::plain ? "PlainProxy" : "TransparentProxy";
}
void PrintTo(Mode mode, std::ostream *out) { *out << (mode == Mode::plain ? "plain" : "transparent"); }

bool onPath(const std::string &program) { return runCommand({"sh", "-c", "command -v " + program}) == 0; }

// Moves the calling thread into the network namespace of a test host.
bool enterHost(const std::string &ns)
{
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

// Runs body on a thread of its own inside host ns and waits for it.
template <typename Body> void onHost(const std::string &ns, Body body)
{
    std::thread([&] {
        if (!enterHost(ns)) {
            ADD_FAILURE() << "cannot enter " << ns;
            return;
        }
        body();
    }).join();
}

// A process on a test host, started through ip netns exec (which execs it, so
// the pid is the program's), its output and errors in one file.
class HostProcess : public Process {
  public:
    bool start(const std::string &ns, const std::string &cwd, const std::vector<std::string> &argv,
               const std::string &logPath)
    {
        log_ = logPath;
        Launch launch;
        launch.argv = {"ip", "netns", "exec", ns};
        launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
        launch.dir = cwd;
        launch.out = Stream::toFile(logPath);
        launch.err = Stream::sameAsOutput();
        return Process::start(launch);
    }

    std::string log() const { return readFile(log_); }
    bool logHas(const std::string &part) const { return log().find(part) != std::string::npos; }
    bool waitForLog(const LineMatch &match, Millis timeout) const
    {
        return waitForFileLine(log_, match, timeout, [this] { return hasEnded(); });
    }

    // Ends the program and every child it has at once, as a host that stops
    // would: stopped first, so that it starts no child meanwhile.
    void stopHost()
    {
        if (!running())
            return;
        signal(SIGSTOP);
        for (const ChildProcess &child : childrenOf(pid())) {
            for (const ChildProcess &grandchild : childrenOf(child.pid))
                signalProcess(grandchild.pid, SIGKILL);
            signalProcess(child.pid, SIGKILL);
        }
        stopNow();
    }

  private:
    std::string log_;
};

// One address of a client host.
struct Client {
    std::string ns;       // the client host
    int host;             // 1 or 2
    std::string address;  // dotted
    std::string name;     // as the server hosts' hosts files name it
};

// The server host's name ("server1", "server2") that a session from client
// reaches, by fetching /etc/hostname; "" when the session fails.
std::string hostOf(zorvik::Session &session)
{
    std::string name;
    if (!session.get("/etc/hostname", name) || name.empty() || name.back() != '\n')
        return "";
    name.pop_back();
    return name;
}

zorvik::Result connect(zorvik::Session &session, const Client &client)
{
    session.setTimeout(10s);
    return session.connect(balancer, controlPort, client.address);
}

std::string hostOf(const Client &client)
{
    std::string name;
    onHost(client.ns, [&] {
        zorvik::Session session;
        if (connect(session, client))
            name = hostOf(session);
        session.quit();
    });
    return name;
}

class Cluster : public testing::TestWithParam<Mode> {
  protected:
    // The served directory on shared storage: each server host serves its
    // own mount of one volume instead of one local directory.
    virtual bool onStorage() const { return false; }
    // On a volume of one brick instead of the replicated one.
    virtual bool onOneBrick() const { return false; }
    // Why the storage cannot be had here, "" when it can; called as root.
    virtual std::string storageMissing() const { return ""; }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the test hosts are network namespaces, which need root";
        if (!onPath("haproxy") || !onPath("ip"))
            GTEST_SKIP() << "needs haproxy and ip (iproute2)";
        if (std::string missing = storageMissing(); !missing.empty())
            GTEST_SKIP() << missing;
        removeStaleClusters();
        name_ = "zc" + std::to_string(getpid());
        for (int host = 1; host <= 2; host++)
            for (int i = 1; i <= 9; i++)
                clients_.push_back({hostNs("c" + std::to_string(host)), host,
                                    "10.241.1." + std::to_string(host * 10 + i),
                                    "client" + std::to_string(host) + "-" + std::to_string(i)});
        std::vector<std::string> up = {script(), "up", name_};
        if (GetParam() == Mode::transparent)
            up.push_back("transparent");
        if (onStorage())
            up.push_back("storage");
        ASSERT_EQ(runCommand(up, ""), 0) << "cannot make the test hosts";
        made_ = true;

        // The served directory is a directory of the test's own, so that
        // its listing's ".." does not change with other tests' files.
        logs_ = std::make_unique<TempDir>();
        shared_ = logs_->path() + "/served";
        ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
        if (onStorage()) {
            ASSERT_NO_FATAL_FAILURE(mountStorage());
        }
        for (int s = 0; s < 2; s++)
            ASSERT_NO_FATAL_FAILURE(startServer(s));

        std::string config = balancerConfig();
        ASSERT_FALSE(config.empty());
        writeFile(logs_->path() + "/haproxy.cfg", config);
        // As its system unit runs it: a master process that a SIGUSR2
        // reloads, and a worker that serves.
        ASSERT_TRUE(haproxy_.start(hostNs("lb"), logs_->path(), {"haproxy", "-W", "-db", "-f", "haproxy.cfg"},
                                   logs_->path() + "/haproxy.log"));
        ASSERT_TRUE(eventually([&] { return !haproxy_.running() || balancerListens(); }, 10s));
        ASSERT_TRUE(haproxy_.running()) << haproxy_.log();
        // Both hosts up, each having answered one check.
        for (int s = 1; s <= 2; s++)
            ASSERT_TRUE(eventually([&] { return serverStat(s, "check_status") == "L7OK"; }, 10s))
                << "host" << s << " never passed its check:\n" << haproxy_.log();

        // Where source hashing sends each client address.
        for (const Client &client : clients_) {
            std::string host = hostOf(client);
            ASSERT_FALSE(host.empty()) << "no session from " << client.address;
            hostOf_[client.address] = host;
        }
    }

    void TearDown() override
    {
        haproxy_.stop();
        for (HostProcess &server : servers_)
            server.stopHost();
        if (mounted_)
            runCommand({storageScript(), "down", name_, logs_->path()}, "");
        // Each storage host's glusterd, bricks and self-heal daemon end with
        // the first process of its PID namespace.
        for (Process &host : storageHosts_)
            host.stopNow();
        if (made_)
            runCommand({script(), "down", name_}, "");
        if (HasFailure()) {
            for (int s = 0; s < 2; s++)
                std::cerr << "== server" << s + 1 << " log (last 4000 bytes)\n" << tail(servers_[s].log(), 4000);
            std::cerr << "== haproxy log\n" << tail(haproxy_.log(), 4000);
            for (int s = 1; onStorage() && s <= 2; s++)
                std::cerr << "== the FUSE client of host " << s << " (last 4000 bytes)\n"
                          << tail(readFile(logs_->path() + "/client-s" + std::to_string(s) + ".log"), 4000);
        }
    }

    // The hosts of a test that was killed before it could remove them: those
    // whose test process is gone.
    static void removeStaleClusters()
    {
        std::error_code error;
        const std::regex balancerHost("zc([0-9]+)-lb");
        for (const auto &entry : std::filesystem::directory_iterator("/run/netns", error)) {
            std::smatch match;
            std::string name = entry.path().filename().string();
            if (std::regex_match(name, match, balancerHost) && !std::filesystem::exists("/proc/" + match[1].str()))
                runCommand({script(), "down", "zc" + match[1].str()}, "");
        }
    }

    static std::string tail(const std::string &text, size_t size)
    {
        return text.size() <= size ? text : text.substr(text.size() - size);
    }

    // The mounts are made in a mount namespace of this test's own: a
    // network namespace entered elsewhere on the machine (ip netns exec)
    // copies the mounts of the machine's namespace, and would keep a copy of
    // these, and their FUSE clients, after this test unmounted them. The
    // test's copies end with the test, however it ends.
    void mountStorage()
    {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        for (int k = 0; k < 3; k++) {
            Launch host;
            host.argv = {storageScript(), "host", name_, logs_->path(), std::to_string(k + 1)};
            host.out = Stream::toFile(logs_->path() + "/storage" + std::to_string(k + 1) + ".log");
            host.err = Stream::sameAsOutput();
            ASSERT_TRUE(storageHosts_[k].start(host));
        }
        mounted_ = true;
        ASSERT_EQ(runCommand({storageScript(), "up", name_, logs_->path()}, ""), 0) << "cannot make the storage";
        if (onOneBrick()) {
            ASSERT_EQ(runCommand({storageScript(), "single", name_, logs_->path()}, ""), 0)
                << "cannot make the volume of one brick";
        }
        // The servers run as the user that owns the volume's root, from a
        // copy of the server that this user can reach.
        ASSERT_EQ(chmod(logs_->path().c_str(), 0711), 0);
        std::filesystem::copy_file(serverBinary(), serverCopy());
        struct stat root;
        ASSERT_EQ(stat(served(0).c_str(), &root), 0);
        ASSERT_EQ(root.st_uid, volumeOwner) << "the guide's block leaves the volume's root to another user";
    }
    std::string serverCopy() const { return logs_->path() + "/zorvikserve"; }

    // The server of host s (0 or 1) on its served directory, listening.
    void startServer(int s, const std::string &ports = dataPorts, const std::vector<std::string> &wrapper = {})
    {
        startServerAs(servers_[s], s, ports, wrapper);
    }
    // The same as a process of the test's own: a new server beside the
    // sessions of an old one, whose ends go only with its own Process.
    void startServerAs(HostProcess &server, int s, const std::string &ports = dataPorts,
                       const std::vector<std::string> &wrapper = {})
    {
        std::vector<std::string> argv = {serverBinary(), "-d", "--data-ports", ports};
        argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
        if (onStorage()) {
            std::string owner = std::to_string(volumeOwner);
            argv[wrapper.size()] = serverCopy();
            argv.insert(argv.begin(), {"setpriv", "--reuid=" + owner, "--regid=" + owner, "--clear-groups"});
        }
        ASSERT_TRUE(server.start(hostNs("s" + std::to_string(s + 1)), served(s), argv, serverLog(s)));
        ASSERT_TRUE(eventually([&] { return listeningPort(server.pid(), controlPort) > 0; }, 10s)) << server.log();
    }
    // What host s serves: its mount of the volume, or the one local directory.
    std::string served(int s) const
    {
        if (!onStorage())
            return shared_;
        return logs_->path() + (onOneBrick() ? "/single-s" : "/s") + std::to_string(s + 1);
    }

    static std::string script() { return std::string(ZORVIK_SOURCE_DIR) + "/tests/support/cluster_hosts.sh"; }
    static std::string storageScript()
    {
        return std::string(ZORVIK_SOURCE_DIR) + "/tests/support/cluster_storage.sh";
    }
    std::string hostNs(const std::string &host) const { return name_ + "-" + host; }
    std::string serverLog(int s) const { return logs_->path() + "/server" + std::to_string(s + 1) + ".log"; }
    HostProcess &server(const std::string &host) { return servers_[host == "server1" ? 0 : 1]; }

    // The block of docs/operations.md between its markers, with this run's
    // admin socket, and without the transparent source as a plain proxy.
    std::string balancerConfig()
    {
        std::string doc = readFile(std::string(ZORVIK_SOURCE_DIR) + "/docs/operations.md");
        size_t begin = doc.find("<!-- haproxy.cfg begin");
        size_t end = doc.find("<!-- haproxy.cfg end -->");
        size_t open = begin == std::string::npos ? begin : doc.find("```\n", begin);
        size_t close = open == std::string::npos ? open : doc.find("\n```", open + 4);
        if (end == std::string::npos || close == std::string::npos || close > end) {
            ADD_FAILURE() << "docs/operations.md has no haproxy.cfg block";
            return "";
        }
        std::string config = doc.substr(open + 4, close + 1 - (open + 4));
        size_t socketAt = config.find(docConfigSocket);
        size_t sourceAt = config.find("    " + transparentLine + "\n");
        if (socketAt == std::string::npos || sourceAt == std::string::npos) {
            ADD_FAILURE() << "the haproxy.cfg block lost its admin socket or its transparent source:\n" << config;
            return "";
        }
        config.replace(socketAt, docConfigSocket.size(), adminSocket());
        if (GetParam() == Mode::plain)
            config.erase(config.find("    " + transparentLine + "\n"), transparentLine.size() + 5);
        return config;
    }
    std::string adminSocket() const { return logs_->path() + "/admin.sock"; }

    bool balancerListens()
    {
        for (const ChildProcess &worker : childrenOf(haproxy_.pid()))
            if (listeningPort(worker.pid, controlPort) > 0)
                return true;
        return false;
    }
    // HAProxy reloads config as `systemctl reload haproxy` does: a SIGUSR2 to
    // its master, which starts a new worker on it; the old worker serves the
    // connections it has until they end.
    bool reloadBalancer(const std::string &config)
    {
        const std::string loaded = "Loading success.";
        writeFile(logs_->path() + "/haproxy.cfg", config);
        auto count = [&] {
            int n = 0;
            for (const std::string &line : splitLines(haproxy_.log()))
                n += line.find(loaded) != std::string::npos;
            return n;
        };
        int before = count();
        std::vector<ChildProcess> old = childrenOf(haproxy_.pid());
        // Then the old worker stops listening, leaving the ports, the admin
        // socket among them, to the new one.
        return haproxy_.signal(SIGUSR2) && eventually([&] { return count() > before; }, 10s) && eventually(
                   [&] {
                       for (const ChildProcess &worker : old)
                           if (listeningPort(worker.pid, controlPort) > 0)
                               return false;
                       return true;
                   },
                   10s);
    }
    // The guide's admin-socket command that adds host 2, as this run's
    // configuration has it.
    std::string addServerCommand()
    {
        std::string doc = readFile(std::string(ZORVIK_SOURCE_DIR) + "/docs/operations.md");
        size_t at = doc.find("echo \"add server zorvik/host2 ");
        if (at == std::string::npos) {
            ADD_FAILURE() << "the guide adds no host through the admin socket";
            return "";
        }
        at += 6;
        return doc.substr(at, doc.find('"', at) - at);
    }
    // The configuration without the second host.
    std::string oneHostConfig()
    {
        std::string config = balancerConfig();
        size_t at = config.find("    server host2 ");
        if (at != std::string::npos)
            config.erase(at, config.find('\n', at) + 1 - at);
        return config;
    }

    // One command on HAProxy's admin socket; its answer.
    std::string admin(const std::string &command)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        strncpy(where.sun_path, adminSocket().c_str(), sizeof where.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) < 0 ||
            !sendAll(fd, command + "\n")) {
            if (fd >= 0)
                close(fd);
            return "";
        }
        return readToEnd(fd, 10s).value_or("");
    }

    // Long sessions, one from each client address but the ninth, each
    // fetching a file over and over; where the file came from is the host
    // of the session, which it fetches at its start and at its end.
    class LongSessions {
      public:
        LongSessions(Cluster &cluster, const std::string &file, const std::string &bytes)
        {
            for (const Client &client : cluster.clients_) {
                if (client.address.back() == '9')
                    continue;
                auto one = std::make_unique<One>();
                one->client = &client;
                One *session = one.get();
                sessions_.push_back(std::move(one));
                threads_.emplace_back([session, file, bytes] {
                    if (!enterHost(session->client->ns)) {
                        session->fault = "cannot enter its host";
                        session->over = true;
                        return;
                    }
                    zorvik::Session zs;
                    zorvik::Result result = connect(zs, *session->client);
                    if (result) {
                        session->host = hostOf(zs);
                        if (session->host.empty())
                            result = zorvik::Result::failure(zorvik::ErrorKind::connection, "no first G");
                    }
                    auto deadline = Clock::now() + 120s;
                    for (int n = 0; result && !session->stop && n < 5000 && Clock::now() < deadline; n++) {
                        std::string got;
                        result = zs.get(file, got);
                        if (result && got != bytes)
                            result = zorvik::Result::failure(zorvik::ErrorKind::connection, "not whole");
                        session->rounds++;
                    }
                    if (result && hostOf(zs) != session->host)
                        result = zorvik::Result::failure(zorvik::ErrorKind::connection, "moved to another host");
                    if (result)
                        result = zs.quit();
                    if (!result)
                        session->fault = result.message.empty() ? "failed" : result.message;
                    session->over = true;
                });
            }
        }
        ~LongSessions() { stop([](const std::string &) { return true; }); }

        // Until every session still going has done rounds more fetches.
        bool go(int rounds, Millis timeout = 60s)
        {
            std::vector<int> from;
            for (auto &session : sessions_)
                from.push_back(session->rounds);
            return eventually(
                [&] {
                    for (size_t i = 0; i < sessions_.size(); i++)
                        if (!sessions_[i]->over && sessions_[i]->rounds < from[i] + rounds)
                            return false;
                    return true;
                },
                timeout);
        }
        // Ends the sessions whose host passes which, and waits for them.
        template <typename Which> void stop(Which which)
        {
            for (size_t i = 0; i < sessions_.size(); i++)
                if (threads_[i].joinable() && which(sessions_[i]->host)) {
                    sessions_[i]->stop = true;
                    threads_[i].join();
                }
        }
        // Each session that failed, or moved: its address and what happened.
        std::vector<std::string> faults() const
        {
            std::vector<std::string> faults;
            for (auto &session : sessions_)
                if (!session->fault.empty() || session->host.empty())
                    faults.push_back(session->client->address + " (" + session->host + "): " + session->fault);
            return faults;
        }
        int on(const std::string &host) const
        {
            int n = 0;
            for (auto &session : sessions_)
                n += session->host == host;
            return n;
        }

      private:
        struct One {
            const Client *client = nullptr;
            std::string host, fault;
            std::atomic<int> rounds{0};
            std::atomic<bool> stop{false}, over{false};
        };
        std::vector<std::unique_ptr<One>> sessions_;
        std::vector<std::thread> threads_;
    };

    // A field of host N's line in HAProxy's statistics ("status", "scur", ...).
    std::string serverStat(int host, const std::string &field)
    {
        std::istringstream stat(admin("show stat"));
        std::string line;
        std::vector<std::string> names;
        while (std::getline(stat, line)) {
            std::vector<std::string> cells;
            std::istringstream split(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
            for (std::string cell; std::getline(split, cell, ',');)
                cells.push_back(cell);
            if (line.rfind("# ", 0) == 0) {
                names = cells;
                continue;
            }
            if (cells.size() < 2 || cells[0] != "zorvik" || cells[1] != "host" + std::to_string(host))
                continue;
            for (size_t i = 0; i < names.size() && i < cells.size(); i++)
                if (names[i] == field)
                    return cells[i];
        }
        return "";
    }

    // A client address on client host clientHost that the balancer sends to
    // server host serverHost ("server1"), among the first eight.
    const Client *clientFor(int clientHost, const std::string &serverHost) const
    {
        for (const Client &client : clients_)
            if (client.host == clientHost && client.address.back() != '9' && hostOf_.at(client.address) == serverHost)
                return &client;
        return nullptr;
    }
#ifdef ZORVIK_CLIENT_BINARY
    // The two ways the real client reaches a server host here: through the
    // balancer from client host 1, whose first address it connects from, and
    // straight to the host that the balancer sends that address to, from the
    // balancer host.
    struct Path {
        std::string label, ns, host;
    };
    std::vector<Path> paths() const
    {
        const std::string &served = hostOf_.at(clients_[0].address);
        return {{"through the balancer", hostNs("c1"), balancer},
                {"straight to " + served, hostNs("lb"), served == "server1" ? "10.241.2.11" : "10.241.2.12"}};
    }
    // The real client on path's host, in directory dir, started.
    bool startZorvik(HostProcess &zorvik, const Path &path, const std::string &dir, std::vector<std::string> args)
    {
        args.insert(args.begin(), {ZORVIK_CLIENT_BINARY, "-t", "30", path.host});
        return zorvik.start(path.ns, dir, args, dir + "/zorvik.out");
    }
    // Its exit status, -1 past a minute.
    int runZorvik(const Path &path, const std::string &dir, const std::vector<std::string> &args,
                  std::string *output)
    {
        HostProcess zorvik;
        if (!startZorvik(zorvik, path, dir, args) || !zorvik.wait(60s))
            return -1;
        *output = zorvik.log();
        return zorvik.exitCode();
    }
#endif

    // The ninth address of each client host, which no session used yet.
    const Client &fresh(int clientHost) const { return clients_[static_cast<size_t>(clientHost - 1) * 9 + 8]; }

    std::string name_;
    bool made_ = false;
    bool mounted_ = false;
    std::vector<Client> clients_;
    std::map<std::string, std::string> hostOf_;
    std::string shared_;
    std::unique_ptr<TempDir> logs_;
    HostProcess servers_[2];
    HostProcess haproxy_;
    Process storageHosts_[3];
};

INSTANTIATE_TEST_SUITE_P(Balancer, Cluster, testing::Values(Mode::plain, Mode::transparent), modeName);

// The network is production's: a client host reaches the balancer and no
// server host.
TEST_P(Cluster, ClientHostsReachOnlyTheBalancer)
{
    for (int c = 1; c <= 2; c++) {
        onHost(hostNs("c" + std::to_string(c)), [&] {
            for (const char *serverHost : {"10.241.2.11", "10.241.2.12"}) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(fd, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(controlPort);
                inet_pton(AF_INET, serverHost, &to.sin_addr);
                EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << serverHost;
                EXPECT_EQ(errno, ENETUNREACH) << serverHost;
                close(fd);
            }
            std::string source = "10.241.1." + std::to_string(c * 10 + 1);
            int fd = connectTcp(controlPort, ConnectOptions().to(balancer).from(source));
            EXPECT_GE(fd, 0) << "the balancer";
            if (fd >= 0)
                close(fd);
        });
    }
}

// Every client address's sessions: the files fetched, one stored and fetched
// back, each through the balancer; every data connection of a session reaches
// the host of its first one. Sessions of both client hosts land on both
// server hosts, and each host logs the peer it saw.
TEST_P(Cluster, EveryTransferThroughTheBalancerIsByteExact)
{
    for (int c = 1; c <= 2; c++)
        for (const char *host : {"server1", "server2"})
            ASSERT_NE(clientFor(c, host), nullptr) << "source hashing sends no address of client host " << c
                                                   << " to " << host;

    const std::map<std::string, std::string> files = {
        {"empty", ""},
        {"one", "x"},
        {"page", randomBytes(4096, 1)},
        {"odd", randomBytes(300001, 2)},
        {"large", randomBytes(3 << 20, 3)},
    };
    for (const auto &[name, bytes] : files)
        writeFile(shared_ + "/" + name, bytes);

    struct Outcome {
        std::vector<std::string> faults;
        std::string stored;  // what the session stored under its own name
    };
    std::map<std::string, Outcome> outcomes;
    std::mutex lock;
    std::vector<std::thread> hosts;
    for (int c = 1; c <= 2; c++) {
        hosts.emplace_back([&, c] {
            if (!enterHost(hostNs("c" + std::to_string(c)))) {
                ADD_FAILURE() << "cannot enter client host " << c;
                return;
            }
            for (const Client &client : clients_) {
                if (client.host != c || client.address.back() == '9')
                    continue;
                Outcome outcome;
                auto fault = [&](const std::string &what) { outcome.faults.push_back(what); };
                std::string expectedHost = hostOf_[client.address];
                zorvik::Session session;
                if (!connect(session, client)) {
                    fault("cannot connect");
                } else {
                    for (const auto &[name, bytes] : files) {
                        std::string got;
                        zorvik::Result result = session.get(name, got);
                        if (!result || got != bytes)
                            fault("G " + name + ": " + result.message + " (" + std::to_string(got.size()) + " bytes)");
                    }
                    std::string mine = "stored-by-" + client.name;
                    outcome.stored = randomBytes(100000 + client.address.back() * 97, client.address.back());
                    zorvik::Result put = session.putBytes(mine, outcome.stored);
                    std::string back;
                    if (!put || !session.get(mine, back) || back != outcome.stored)
                        fault("P and G of " + mine + ": " + put.message);
                    std::string last = hostOf(session);
                    if (last != expectedHost)
                        fault("the last data connection reached " + last + ", the first " + expectedHost);
                    if (!session.quit())
                        fault("Q");
                }
                std::lock_guard<std::mutex> hold(lock);
                outcomes[client.address] = outcome;
            }
        });
    }
    for (std::thread &host : hosts)
        host.join();

    std::map<std::pair<int, std::string>, int> served;
    for (const Client &client : clients_) {
        if (client.address.back() == '9')
            continue;
        const Outcome &outcome = outcomes[client.address];
        EXPECT_TRUE(outcome.faults.empty()) << client.address << ": " << testing::PrintToString(outcome.faults);
        EXPECT_EQ(readFile(shared_ + "/stored-by-" + client.name), outcome.stored) << client.address;
        served[{client.host, hostOf_[client.address]}]++;
        // The host saw the balancer, or as a transparent proxy the client.
        std::string peer = GetParam() == Mode::plain ? "balancer" : client.name;
        EXPECT_TRUE(server(hostOf_[client.address]).logHas("Connection accepted from host " + peer + "\n"))
            << client.address << " as " << peer;
    }
    EXPECT_EQ(served.size(), 4u) << "sessions of both client hosts on both server hosts";

    // A listing through either host is the directory's own, byte for byte.
    std::string direct;
    {
        FILE *ls = popen(("cd '" + shared_ + "' && ls -al").c_str(), "r");
        ASSERT_NE(ls, nullptr);
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, ls)) > 0;)
            direct.append(chunk, n);
        ASSERT_EQ(pclose(ls), 0);
    }
    for (const char *host : {"server1", "server2"}) {
        const Client *client = clientFor(1, host);
        onHost(client->ns, [&] {
            zorvik::Session session;
            std::string listing;
            ASSERT_TRUE(connect(session, *client));
            ASSERT_TRUE(session.list(listing));
            EXPECT_EQ(listing, direct) << "through " << host;
            EXPECT_TRUE(session.quit());
        });
    }
}

// Two clients storing one name at once, through different server hosts on
// one directory: one file, and one "EFile exists".
TEST_P(Cluster, OneNameStoredAtOnceThroughTwoHostsMakesOneFile)
{
    const Client *first = clientFor(1, "server1");
    const Client *second = clientFor(2, "server2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (int round = 0; round < 8; round++) {
        std::string name = "race-" + std::to_string(round);
        const Client *racers[2] = {first, second};
        std::string bytes[2] = {randomBytes(200000, 10 + round), randomBytes(200000, 20 + round)};
        zorvik::Result results[2];
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; i++) {
            threads.emplace_back([&, i] {
                zorvik::Session session;
                if (!enterHost(racers[i]->ns) || !connect(session, *racers[i])) {
                    results[i] = zorvik::Result::failure(zorvik::ErrorKind::connection, "no session");
                    ready++;
                    return;
                }
                ready++;
                eventually([&] { return ready.load() == 2; }, 10s);
                results[i] = session.putBytes(name, bytes[i]);
                session.quit();
            });
        }
        for (std::thread &t : threads)
            t.join();
        int stored = results[0].ok() ? 0 : 1;
        ASSERT_TRUE(results[0].ok() != results[1].ok())
            << name << ": " << results[0].message << " / " << results[1].message;
        EXPECT_EQ(results[1 - stored].kind, zorvik::ErrorKind::refused);
        EXPECT_EQ(results[1 - stored].message, "File exists");
        EXPECT_EQ(readFile(shared_ + "/" + name), bytes[stored]) << name;
    }
}

// One data port announced by both server hosts at once, each to its own
// client: each client's data connection reaches the host that announced the
// port to it, and no other.
TEST_P(Cluster, ADataConnectionReachesTheHostThatAnnouncedItsPort)
{
    const Client *clients[2] = {clientFor(1, "server1"), clientFor(2, "server2")};
    ASSERT_NE(clients[0], nullptr);
    ASSERT_NE(clients[1], nullptr);
    zorvik::Session sessions[2];
    int port = -1;
    for (int i = 0; i < 2; i++) {
        onHost(clients[i]->ns, [&] {
            ASSERT_TRUE(connect(sessions[i], *clients[i]));
            std::string reply;
            ASSERT_TRUE(sessions[i].request("D", &reply));
            ASSERT_EQ(reply.substr(0, 1), "A");
            int announced = std::stoi(reply.substr(1));
            if (i == 0)
                port = announced;
            else
                EXPECT_EQ(announced, port) << "the second host was to have no other port to give";
        });
        ASSERT_FALSE(HasFailure());
        // The second host may give only the port the first one announced:
        // it starts again with that port as its only data port.
        if (i == 0) {
            servers_[1].stopHost();
            ASSERT_NO_FATAL_FAILURE(startServer(1, std::to_string(port) + "-" + std::to_string(port)));
        }
    }
    for (int i = 0; i < 2; i++) {
        onHost(clients[i]->ns, [&] {
            int data = connectTcp(port, ConnectOptions().to(balancer).from(clients[i]->address));
            ASSERT_GE(data, 0);
            std::string reply;
            ASSERT_TRUE(sessions[i].request("G/etc/hostname", &reply));
            EXPECT_EQ(readToEnd(data, 10s).value_or("(nothing)"), "server" + std::to_string(i + 1) + "\n");
            EXPECT_TRUE(sessions[i].quit());
        });
    }
}

// A connection to a session's data port from another client host. As a
// transparent proxy the server sees the stranger's own address and closes
// it, and the session's client still gets its data connection. Through a
// plain proxy every connection comes from the balancer's address, so the
// server takes the stranger's connection for its client's: behind a plain
// proxy the check only says that the connection came through the balancer.
TEST_P(Cluster, ADataConnectionFromAnotherClientHost)
{
    const Client *owner = clientFor(1, "server1");
    const Client *stranger = clientFor(2, "server1");
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(stranger, nullptr);
    writeFile(shared_ + "/secret", "the owner's file\n");

    zorvik::Session session;
    int port = -1;
    onHost(owner->ns, [&] {
        ASSERT_TRUE(connect(session, *owner));
        std::string reply;
        ASSERT_TRUE(session.request("D", &reply));
        port = std::stoi(reply.substr(1));
    });
    ASSERT_GT(port, 0);

    int strangers = -1;
    onHost(stranger->ns, [&] { strangers = connectTcp(port, ConnectOptions().to(balancer).from(stranger->address)); });
    ASSERT_GE(strangers, 0) << "the balancer takes every connection to a forwarded port";
    if (GetParam() == Mode::transparent) {
        // Closed by the server; the balancer then closes its side.
        EXPECT_EQ(readToEnd(strangers, 10s).value_or("(no close)"), "");
        EXPECT_TRUE(
            server("server1").waitForLog(lineEndingWith("Refused data connection from " + stranger->address), 10s));
        onHost(owner->ns, [&] {
            int mine = connectTcp(port, ConnectOptions().to(balancer).from(owner->address));
            ASSERT_GE(mine, 0);
            std::string reply;
            ASSERT_TRUE(session.request("Gsecret", &reply));
            EXPECT_EQ(readToEnd(mine, 10s).value_or("(nothing)"), "the owner's file\n");
            EXPECT_TRUE(session.quit());
        });
    } else {
        onHost(owner->ns, [&] {
            std::string reply;
            ASSERT_TRUE(session.request("Gsecret", &reply));
            EXPECT_EQ(readToEnd(strangers, 10s).value_or("(nothing)"), "the owner's file\n")
                << "the stranger's connection was the session's data connection";
            EXPECT_TRUE(session.quit());
        });
    }
}

// A server host that stops in the middle of a load of sessions from both
// client hosts: the sessions that fail are its own; the balancer marks it
// down within its check interval and sends every later session to the other
// host; every stored file is whole, or a part of what its client sent whose
// session did not go on. A put that ends well only says that the bytes left
// the client, here for the balancer: the host may be gone before they reach
// it. A later command answered in the same session shows that the host read
// the upload to its end.
TEST_P(Cluster, AStoppedHostFailsOnlyItsOwnSessions)
{
    writeFile(shared_ + "/page", randomBytes(4096, 7));
    const std::string page = randomBytes(4096, 7);
    constexpr int threadsPerHost = 2;
    constexpr int sessionsBeforeStop = 40;
    constexpr int sessionsAfterDown = 60;
    constexpr int sessionCap = 600;
    struct Record {
        std::string address;
        std::string hashedTo;  // where the balancer sent this address while both hosts were up
        std::string servedBy;  // what the session's first fetch said, "" if it never got that far
        bool ok = false;
        bool afterDown = false;  // started after the balancer marked host1 down
        std::string name;
        std::string bytes;
        std::string fault;
    };
    std::mutex lock;
    std::vector<Record> records;
    std::atomic<int> finished{0};
    std::atomic<int> finishedAfterDown{0};
    std::atomic<bool> down{false};
    std::atomic<bool> stop{false};
    auto deadline = Clock::now() + 60s;

    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * threadsPerHost; t++) {
        threads.emplace_back([&, t] {
            int c = t % 2 + 1;
            if (!enterHost(hostNs("c" + std::to_string(c))))
                return;
            for (int n = 0; !stop && Clock::now() < deadline && finished < sessionCap; n++) {
                const Client &client = clients_[static_cast<size_t>(c - 1) * 9 + static_cast<size_t>(n + t) % 8];
                Record r;
                r.address = client.address;
                r.hashedTo = hostOf_[client.address];
                r.afterDown = down;
                r.name = "load-" + std::to_string(t) + "-" + std::to_string(n);
                r.bytes = randomBytes(65536 + static_cast<size_t>(n), static_cast<unsigned>(t * 100000 + n));
                zorvik::Session session;
                std::string got;
                zorvik::Result result = connect(session, client);
                if (result) {
                    r.servedBy = hostOf(session);
                    if (r.servedBy.empty())
                        result = zorvik::Result::failure(zorvik::ErrorKind::connection, "G /etc/hostname");
                }
                if (result)
                    result = session.putBytes(r.name, r.bytes);
                if (result)
                    result = session.get("page", got);
                if (result && got != page)
                    result = zorvik::Result::failure(zorvik::ErrorKind::connection, "page differs");
                if (result)
                    result = session.quit();
                r.ok = result.ok();
                r.fault = result.message;
                finished++;
                if (r.afterDown)
                    finishedAfterDown++;
                std::lock_guard<std::mutex> hold(lock);
                records.push_back(std::move(r));
            }
        });
    }

    bool loaded = eventually([&] { return finished >= sessionsBeforeStop; }, 30s);
    auto stoppedAt = Clock::now();
    servers_[0].stopHost();
    bool marked = loaded && haproxy_.waitForLog(lineHolding("Server zorvik/host1 is DOWN"), 15s);
    double secondsToDown = std::chrono::duration<double>(Clock::now() - stoppedAt).count();
    down = true;
    if (marked)
        eventually([&] { return finishedAfterDown >= sessionsAfterDown; }, 30s);
    stop = true;
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(loaded) << "the load did not get going";
    ASSERT_TRUE(marked) << "the balancer did not mark the stopped host down";
    std::cout << "the balancer marked the stopped host down after " << secondsToDown << " s\n";
    RecordProperty("seconds_to_down", std::to_string(secondsToDown));

    int failed = 0, afterDown = 0, onHost1 = 0;
    for (const Record &r : records) {
        std::string host = r.servedBy.empty() ? r.hashedTo : r.servedBy;
        if (!r.ok) {
            failed++;
            EXPECT_EQ(host, "server1") << r.address << " failed on the host that went on: " << r.fault;
        }
        if (host == "server1" && !r.afterDown)
            onHost1++;
        if (r.afterDown) {
            afterDown++;
            EXPECT_TRUE(r.ok) << r.address << " after the host was marked down: " << r.fault;
            EXPECT_EQ(r.servedBy, "server2") << r.address;
        }
        // Whole if the session went on; else at most a beginning of what was sent.
        std::string onDisk = readFile(shared_ + "/" + r.name);
        if (r.ok)
            EXPECT_EQ(onDisk, r.bytes) << r.name;
        else
            EXPECT_EQ(r.bytes.compare(0, onDisk.size(), onDisk), 0) << r.name << " holds what its client did not send";
    }
    EXPECT_GT(onHost1, 0) << "no session reached the host that stopped";
    EXPECT_GE(afterDown, sessionsAfterDown);
    std::cout << records.size() << " sessions, " << failed << " failed (all on the stopped host)\n";
}

#ifdef ZORVIK_CLIENT_BINARY
// A transfer that the server cut short on its own side fails the real client
// through the balancer as it does straight to the host: a put whose close
// fails, a put past the server's file-size limit, a get whose read fails.
// A balancer passes the server's reset of the data connection on as an
// ordinary close; the session's end is what reaches the client.
TEST_P(Cluster, ATransferCutShortOnTheServerFailsTheClient)
{
    std::vector<std::string> wrapper = failingIoWrapper();
    wrapper.insert(wrapper.end(), {"prlimit", "--fsize=" + std::to_string(1 << 20), "--"});
    for (int s = 0; s < 2; s++) {
        servers_[s].stopHost();
        ASSERT_NO_FATAL_FAILURE(startServer(s, dataPorts, wrapper));
    }
    ASSERT_TRUE(eventually([&] { return serverStat(1, "status") == "UP" && serverStat(2, "status") == "UP"; }, 15s));
    writeFile(shared_ + "/source.read-fails", randomBytes(5000, 95));
    TempDir local;
    writeFile(local.path() + "/quota.close-fails", randomBytes(300000, 96));
    writeFile(local.path() + "/large.bin", randomBytes((1 << 20) + 4096, 97));
    std::vector<Path> ways = paths();
    for (size_t i = 0; i < ways.size(); i++) {
        const Path &path = ways[i];
        std::string tag = std::to_string(i);
        std::string output;
        EXPECT_NE(runZorvik(path, local.path(), {"put", "quota.close-fails", tag + ".close-fails"}, &output), 0)
            << "a put whose close failed, " << path.label << ": " << output;
        EXPECT_NE(runZorvik(path, local.path(), {"put", "large.bin", tag + "-large.bin"}, &output), 0)
            << "a put past the file-size limit, " << path.label << ": " << output;
        EXPECT_EQ(readFile(shared_ + "/" + tag + "-large.bin").size(), 1u << 20);
        EXPECT_NE(runZorvik(path, local.path(), {"get", "source.read-fails", tag + "-fetched"}, &output), 0)
            << "a get whose read failed, " << path.label << ": " << output;
        struct stat st;
        EXPECT_NE(stat((local.path() + "/" + tag + "-fetched").c_str(), &st), 0)
            << "a get whose read failed left a local file, " << path.label;
    }
}

// A session killed in the middle of a get (as a stop of its host or an
// out-of-memory kill would) fails the real client through the balancer as it
// does straight to the host, and leaves no local file. The file is a FIFO
// that the test fills, so that the get is surely under way when its session
// dies.
TEST_P(Cluster, ASessionKilledInTheMiddleOfAGetFailsTheClient)
{
    TempDir local;
    std::vector<Path> ways = paths();
    for (size_t i = 0; i < ways.size(); i++) {
        const Path &path = ways[i];
        std::string fifo = "slow-" + std::to_string(i) + ".fifo";
        ASSERT_EQ(mkfifo((shared_ + "/" + fifo).c_str(), 0644), 0);
        // Held open for writing, so that the server's reads wait for data.
        int pipe = open((shared_ + "/" + fifo).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(pipe, 0);
        HostProcess zorvik;
        ASSERT_TRUE(startZorvik(zorvik, path, local.path(), {"get", fifo, "fetched-" + std::to_string(i)}));
        pid_t session = 0;
        const std::string sending = " transmitting file " + fifo + " to client";
        ASSERT_TRUE(eventually(
            [&] {
                for (HostProcess &server : servers_)
                    for (const std::string &line : splitLines(server.log()))
                        if (line.rfind("Child ", 0) == 0 && line.find(sending) != std::string::npos)
                            session = std::stoi(line.substr(6));
                return session > 0;
            },
            20s))
            << path.label << ": the get did not begin";
        // 60,000 bytes, less than the pipe holds, all taken by the session
        // before it dies.
        std::string bytes = randomBytes(60000, 98);
        ASSERT_EQ(write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(eventually(
            [&] {
                int unread = -1;
                return ioctl(pipe, FIONREAD, &unread) == 0 && unread == 0;
            },
            20s));
        ASSERT_TRUE(signalProcess(session, SIGKILL));
        ASSERT_TRUE(zorvik.wait(60s)) << path.label << ": the client did not end";
        close(pipe);
        EXPECT_NE(zorvik.exitCode(), 0) << path.label << ": " << zorvik.log();
        struct stat st;
        EXPECT_NE(stat((local.path() + "/fetched-" + std::to_string(i)).c_str(), &st), 0)
            << path.label << ": the cut get left a local file";
    }
}
#endif

// A host's server restarted in the middle of a get and a put through the
// balancer, as the guide restarts it: a SIGHUP to the parent, which stops
// accepting and ends while its sessions go on, and at once a new server on
// the same port. Both transfers end whole, their sessions go on to their
// end, and new sessions reach the new server.
TEST_P(Cluster, ARestartByAHangupToTheParentKeepsTransfersInFlight)
{
    const Client *client = clientFor(1, "server1");
    ASSERT_NE(client, nullptr);
    const std::string large = randomBytes(32 << 20, 33);
    writeFile(shared_ + "/large", large);
    const std::string upload = randomBytes(6 << 20, 34);
    constexpr size_t pause = 1 << 20;
    std::atomic<int> paused{0};
    std::atomic<bool> restarted{false};
    zorvik::Result got, put, after[2];
    std::string fetched;
    std::thread getter([&] {
        zorvik::Session session;
        if (!enterHost(client->ns) || !connect(session, *client))
            return;
        session.setTimeout(60s);
        got = session.get("large", [&](const char *data, size_t size) {
            if (fetched.size() < pause && fetched.size() + size >= pause) {
                paused++;
                eventually([&] { return restarted.load(); }, 60s);
            }
            fetched.append(data, size);
            return true;
        });
        after[0] = session.request("C.");
        session.quit();
    });
    std::thread putter([&] {
        zorvik::Session session;
        if (!enterHost(client->ns) || !connect(session, *client))
            return;
        session.setTimeout(60s);
        size_t sent = 0;
        put = session.put("restarted", [&](char *data, size_t size) -> ssize_t {
            if (sent == pause) {
                paused++;
                eventually([&] { return restarted.load(); }, 60s);
            }
            size_t n = std::min(size, (sent < pause ? pause : upload.size()) - sent);
            memcpy(data, upload.data() + sent, n);
            sent += n;
            return static_cast<ssize_t>(n);
        });
        after[1] = session.request("C.");
        session.quit();
    });
    bool inFlight = eventually([&] { return paused.load() == 2; }, 30s);
    bool ended = inFlight && servers_[0].signal(SIGHUP) && servers_[0].wait(10s);
    // The old server's sessions are still its Process's: started again, it
    // would end them.
    HostProcess renewed;
    if (ended)
        startServerAs(renewed, 0);
    restarted = true;
    getter.join();
    putter.join();
    ASSERT_TRUE(inFlight) << "the transfers did not get under way";
    ASSERT_TRUE(ended) << "the parent did not end on SIGHUP";
    EXPECT_TRUE(got) << got.message;
    EXPECT_TRUE(fetched == large) << fetched.size() << " bytes of " << large.size();
    EXPECT_TRUE(put) << put.message;
    EXPECT_TRUE(after[0]) << after[0].message;
    EXPECT_TRUE(after[1]) << after[1].message;
    EXPECT_EQ(readFile(shared_ + "/restarted"), upload);
    EXPECT_EQ(hostOf(*client), "server1") << "no new session reached the new server";
}

// Draining a host: its sessions in progress keep their host (the balancer's
// stick table holds their clients), and so do new sessions of the clients it
// has served; new clients go to the other host. Once the drained host has no
// connection left it can go into maintenance, and its clients' next sessions
// start on the other host.
TEST_P(Cluster, ADrainedHostKeepsItsSessionsAndTakesNoNewClients)
{
    const Client *client = clientFor(1, "server1");
    ASSERT_NE(client, nullptr);
    zorvik::Session session;
    onHost(client->ns, [&] {
        ASSERT_TRUE(connect(session, *client));
        ASSERT_EQ(hostOf(session), "server1");
    });
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(admin("set server zorvik/host1 state drain"), "\n");
    ASSERT_TRUE(eventually([&] { return serverStat(1, "status") == "DRAIN"; }, 10s));

    onHost(client->ns, [&] { EXPECT_EQ(hostOf(session), "server1") << "a session in progress moved"; });
    for (int c = 1; c <= 2; c++)
        EXPECT_EQ(hostOf(fresh(c)), "server2") << "a new client reached the drained host";
    EXPECT_EQ(hostOf(*client), "server1") << "a known client's new session left the drained host";
    onHost(client->ns, [&] { EXPECT_TRUE(session.quit()); });

    ASSERT_TRUE(eventually([&] { return serverStat(1, "scur") == "0"; }, 10s));
    ASSERT_EQ(admin("set server zorvik/host1 state maint"), "\n");
    EXPECT_EQ(hostOf(*client), "server2");
}

// A host added while sessions fetch a file over and over, as the guide adds
// one, by a reload or through the admin socket: each session keeps its host,
// and none breaks. By a reload the host's line comes in disabled, and is
// enabled through the admin socket once the new worker has taken the stick
// table of the one before it (through the peers section): for a moment
// after a reload the new worker serves with an empty table, and its hashing
// must then give every client the host it had.
TEST_P(Cluster, AHostAddedByAReloadOrTheAdminSocketBreaksNoSession)
{
    const std::string bytes = randomBytes(65536, 30);
    writeFile(shared_ + "/page", bytes);
    for (const char *way : {"reload", "admin socket"}) {
        SCOPED_TRACE(way);
        ASSERT_TRUE(reloadBalancer(oneHostConfig()));
        ASSERT_EQ(admin("clear table zorvik"), "\n");
        LongSessions sessions(*this, "page", bytes);
        ASSERT_TRUE(sessions.go(5));
        EXPECT_EQ(sessions.on("server1"), 16) << testing::PrintToString(sessions.faults());
        if (std::string(way) == "reload") {
            std::string config = balancerConfig();
            size_t line = config.find("    server host2 10.241.2.12\n");
            ASSERT_NE(line, std::string::npos);
            config.insert(line + std::string("    server host2 10.241.2.12").size(), " disabled");
            ASSERT_TRUE(reloadBalancer(config));
            ASSERT_TRUE(sessions.go(5));
            EXPECT_EQ(admin("set server zorvik/host2 state ready"), "\n");
        } else {
            std::string added = admin(addServerCommand());
            EXPECT_NE(added.find("New server registered."), std::string::npos) << added;
            EXPECT_EQ(admin("enable health zorvik/host2"), "\n");
            EXPECT_EQ(admin("enable server zorvik/host2"), "\n");
        }
        ASSERT_TRUE(eventually([&] { return serverStat(2, "status") == "UP"; }, 10s)) << haproxy_.log();
        EXPECT_TRUE(sessions.go(10));
        sessions.stop([](const std::string &) { return true; });
        EXPECT_TRUE(sessions.faults().empty()) << testing::PrintToString(sessions.faults());
    }
}

// A host drained while sessions on both hosts fetch a file over and over:
// every session keeps its host, and none breaks; once the drained host's
// sessions have ended by themselves (its scur is 0) it goes into
// maintenance, and its clients' new sessions go to the other host.
TEST_P(Cluster, DrainThenMaintenanceBreaksNoSession)
{
    const std::string bytes = randomBytes(65536, 31);
    writeFile(shared_ + "/page", bytes);
    LongSessions sessions(*this, "page", bytes);
    ASSERT_TRUE(sessions.go(5));
    ASSERT_GT(sessions.on("server1"), 0);
    ASSERT_GT(sessions.on("server2"), 0);
    ASSERT_EQ(admin("set server zorvik/host1 state drain"), "\n");
    ASSERT_TRUE(eventually([&] { return serverStat(1, "status") == "DRAIN"; }, 10s));
    EXPECT_TRUE(sessions.go(10));
    EXPECT_NE(serverStat(1, "scur"), "0") << "the drained host's sessions are to go on";
    sessions.stop([](const std::string &host) { return host == "server1"; });
    ASSERT_TRUE(eventually([&] { return serverStat(1, "scur") == "0"; }, 10s));
    ASSERT_EQ(admin("set server zorvik/host1 state maint"), "\n");
    EXPECT_TRUE(sessions.go(5));
    const Client *client = clientFor(1, "server1");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(hostOf(*client), "server2");
    sessions.stop([](const std::string &) { return true; });
    EXPECT_TRUE(sessions.faults().empty()) << testing::PrintToString(sessions.faults());
}

// A host added while sessions run: their clients stay where their sessions
// are, so the data connections of those sessions still reach the hosts that
// announce their ports, although source hashing alone would now send some of
// those clients to the new host; new clients do reach it.
TEST_P(Cluster, AHostAddedInTheMiddleOfASessionTakesOnlyNewClients)
{
    const Client *moved = clientFor(1, "server2");
    const Client *later = clientFor(2, "server2");
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(later, nullptr);
    // The balancer forgets its clients and has host1 alone.
    ASSERT_EQ(admin("clear table zorvik"), "\n");
    ASSERT_EQ(admin("set server zorvik/host2 state maint"), "\n");
    zorvik::Session session;
    onHost(moved->ns, [&] {
        ASSERT_TRUE(connect(session, *moved));
        ASSERT_EQ(hostOf(session), "server1");
    });
    ASSERT_FALSE(HasFailure());

    ASSERT_EQ(admin("set server zorvik/host2 state ready"), "\n");
    ASSERT_TRUE(eventually([&] { return serverStat(2, "status") == "UP"; }, 10s));
    onHost(moved->ns, [&] {
        EXPECT_EQ(hostOf(session), "server1") << "the session's data connection went to the added host";
        EXPECT_TRUE(session.quit());
    });
    EXPECT_EQ(hostOf(*later), "server2");
}

}  // namespace

// ---- The served directory on shared storage ----

// The size that an "ls -l" listing gives name, -1 when it lists no such name.
long long listedSize(const std::string &listing, const std::string &name)
{
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
        if (field.size() == 9 && field[8] == name)
            return std::stoll(field[4]);
    }
    return -1;
}

// The cluster on one GlusterFS volume, replicated on three storage hosts:
// tests/support/cluster_storage.sh makes it with the commands of
// docs/operations.md, each storage host's glusterd in namespaces of its own,
// and each server host serves its own FUSE mount of it, as the user that the
// commands give the volume's root. What one host shows right after another
// stored a file is what shared storage is for, and what a cache on a host
// breaks.
class ClusterStorage : public Cluster {
  protected:
    bool onStorage() const override { return true; }
    std::string storageMissing() const override
    {
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            return "the hosts' GlusterFS clients need /dev/fuse";
        for (const char *program :
             {"glusterd", "gluster", "mount.glusterfs", "nsenter", "unshare", "setpriv", "nft", "vde_switch", "wirefilter"})
            if (!onPath(program))
                return std::string("needs ") + program +
                       " (glusterfs-server, glusterfs-client, util-linux, nftables and vde2)";
        return "";
    }

    // A session straight to server host s (0 or 1), for a thread on the
    // balancer host, the one host that reaches the server hosts.
    zorvik::Result direct(zorvik::Session &session, int s)
    {
        session.setTimeout(30s);
        return session.connect("10.241.2.1" + std::to_string(s + 1), controlPort);
    }
    std::string balancerHost() const { return hostNs("lb"); }

    // Storage host k's brick ends at once, as a crash would ("stop"), or
    // starts again ("start").
    int brick(int k, const std::string &what) { return brick(std::to_string(k), what); }
    int brick(const std::string &which, const std::string &what)
    {
        return runCommand({storageScript(), "brick", name_, logs_->path(), which, what}, "");
    }
    // The entries the volume has yet to heal, -1 when it cannot say.
    int unhealed()
    {
        Launch heal;
        heal.argv = {storageScript(), "heal", name_, logs_->path()};
        std::string count;
        if (Process::run(heal, 60s, &count) != 0 || count.empty())
            return -1;
        return std::stoi(count);
    }

    // A put, and a command answered after it: the server answers it only
    // once it has closed the stored file, when the put has ended for every
    // host. The put's own result says only that the bytes left the client.
    static zorvik::Result putToTheEnd(zorvik::Session &session, const std::string &name, const std::string &bytes)
    {
        zorvik::Result put = session.putBytes(name, bytes);
        std::string reply;
        zorvik::Result after = session.request("C.", &reply);
        if (!after)
            return after;
        return put;
    }

    // Host 1's FUSE client loses its storage: on host 1, each packet to a
    // storage host's brick is answered with a reset (cut) or goes through again.
    bool cutStorageOfHost1(bool cut)
    {
        std::vector<std::string> nft = {"ip", "netns", "exec", hostNs("s1"), "nft"};
        if (!cut) {
            nft.insert(nft.end(), {"delete", "table", "ip", "zorvikcut"});
            return runCommand(nft, "") == 0;
        }
        nft.insert(nft.end(), {"add table ip zorvikcut;",
                               "add chain ip zorvikcut out { type filter hook output priority 0; };",
                               "add rule ip zorvikcut out ip daddr 10.241.2.21-10.241.2.23 tcp dport != 24007 reject with tcp reset"});
        return runCommand(nft, "") == 0;
    }
};

INSTANTIATE_TEST_SUITE_P(Storage, ClusterStorage, testing::Values(Mode::transparent), modeName);

// A file stored through one host is listed with its whole size and fetched
// whole through each host, the other one first, as soon as the put has
// ended: no host serves what its cache held from before. The largest file
// is written into host 1's mount by the test itself, since a put on the
// mount runs at a few MiB/s (a FUSE round trip for each 512-byte write); the
// other hosts' view of it is the same question.
TEST_P(ClusterStorage, AFileStoredThroughOneHostIsWholeThroughEveryHostRightAfter)
{
    const std::vector<size_t> sizes = {0, 1, 65537, (4 << 20) + 3, 64 << 20};
    const size_t largest = sizes.back();
    onHost(balancerHost(), [&] {
        zorvik::Session sessions[2];
        for (int s = 0; s < 2; s++)
            ASSERT_TRUE(direct(sessions[s], s));
        for (size_t i = 0; i < sizes.size(); i++) {
            int from = static_cast<int>(i % 2);
            std::string name = "sized-" + std::to_string(sizes[i]);
            std::string bytes = randomBytes(sizes[i], 40 + static_cast<unsigned>(i));
            if (sizes[i] == largest) {
                writeFile(served(from) + "/" + name, bytes);
            } else {
                zorvik::Result put = putToTheEnd(sessions[from], name, bytes);
                ASSERT_TRUE(put) << name << ": " << put.message;
            }
            for (int s : {1 - from, from}) {
                std::string listing, got;
                ASSERT_TRUE(sessions[s].list(listing));
                EXPECT_EQ(listedSize(listing, name), static_cast<long long>(sizes[i]))
                    << name << " through host " << s + 1 << ":\n" << listing;
                zorvik::Result get = sessions[s].get(name, got);
                EXPECT_TRUE(get) << get.message;
                EXPECT_EQ(got.size(), bytes.size()) << name << " through host " << s + 1;
                EXPECT_TRUE(got == bytes) << name << " through host " << s + 1;
            }
        }
        for (zorvik::Session &session : sessions)
            EXPECT_TRUE(session.quit());
    });
}

// Two clients storing one name at once, through the balancer to different
// hosts: one file and one "EFile exists", and right after the winner's put
// a G through each host gives the winner's bytes. The replies alone are no
// proof: a host with a cache in front of the volume answers them right and
// still serves a stale, short copy of what the other host just stored.
TEST_P(ClusterStorage, OneNameStoredAtOnceThroughTwoHostsIsTheWinnersOnEveryHost)
{
    const Client *racers[2] = {clientFor(1, "server1"), clientFor(2, "server2")};
    ASSERT_NE(racers[0], nullptr);
    ASSERT_NE(racers[1], nullptr);
    constexpr int rounds = 50;
    for (int round = 0; round < rounds; round++) {
        std::string name = "race-" + std::to_string(round);
        std::string bytes[2] = {randomBytes(65536, 100 + round), randomBytes(65536, 200 + round)};
        zorvik::Result results[2];
        std::string fetched[2];
        std::atomic<int> ready{0}, stored{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; i++) {
            threads.emplace_back([&, i] {
                zorvik::Session session;
                bool connected = enterHost(racers[i]->ns) && connect(session, *racers[i]);
                ready++;
                if (!connected) {
                    results[i] = zorvik::Result::failure(zorvik::ErrorKind::connection, "no session");
                    stored++;
                    return;
                }
                eventually([&] { return ready.load() == 2; }, 10s);
                results[i] = putToTheEnd(session, name, bytes[i]);
                stored++;
                eventually([&] { return stored.load() == 2; }, 30s);
                zorvik::Result get = session.get(name, fetched[i]);
                if (!get)
                    fetched[i] = "(G failed: " + get.message + ")";
                session.quit();
            });
        }
        for (std::thread &t : threads)
            t.join();
        ASSERT_TRUE(results[0].ok() != results[1].ok())
            << name << ": " << results[0].message << " / " << results[1].message;
        int winner = results[0].ok() ? 0 : 1;
        EXPECT_EQ(results[1 - winner].message, "File exists") << name;
        for (int i = 0; i < 2; i++)
            EXPECT_TRUE(fetched[i] == bytes[winner])
                << name << " through server" << i + 1 << ": " << fetched[i].size() << " bytes, "
                << (fetched[i] == bytes[1 - winner] ? "the loser's" : "not the winner's");
        ASSERT_FALSE(HasFailure()) << "round " << round;
    }
}

// A host that stops in the middle of a put: what reached the storage stays,
// visible through every host, and its name stays taken, so that no client
// mistakes the beginning for the file and no later put replaces it.
TEST_P(ClusterStorage, AHostKilledInTheMiddleOfAPutLeavesItsPrefixTakenOnEveryHost)
{
    constexpr size_t prefix = 100000;
    const std::string bytes = randomBytes(1 << 20, 60);
    std::atomic<bool> stopped{false};
    std::thread put([&] {
        zorvik::Session session;
        if (!enterHost(balancerHost()) || !direct(session, 0))
            return;
        size_t sent = 0;
        session.put("cut", [&](char *data, size_t size) -> ssize_t {
            if (sent == prefix) {
                eventually([&] { return stopped.load(); }, 30s);
                return -1;
            }
            size_t n = std::min(size, prefix - sent);
            memcpy(data, bytes.data() + sent, n);
            sent += n;
            return static_cast<ssize_t>(n);
        });
    });
    // Seen through host 2's mount.
    const std::string other = served(1) + "/cut";
    bool arrived = eventually(
        [&] {
            struct stat st;
            return stat(other.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(prefix);
        },
        30s);
    servers_[0].stopHost();
    stopped = true;
    put.join();
    ASSERT_TRUE(arrived) << "the put's beginning never reached the storage";

    ASSERT_NO_FATAL_FAILURE(startServer(0));
    for (int s = 0; s < 2; s++) {
        onHost(balancerHost(), [&] {
            zorvik::Session session;
            std::string listing, got;
            ASSERT_TRUE(direct(session, s));
            ASSERT_TRUE(session.list(listing));
            EXPECT_EQ(listedSize(listing, "cut"), static_cast<long long>(prefix)) << "host " << s + 1;
            ASSERT_TRUE(session.get("cut", got));
            EXPECT_TRUE(got == bytes.substr(0, prefix)) << "host " << s + 1 << ": " << got.size() << " bytes";
            zorvik::Result again = session.putBytes("cut", "another");
            EXPECT_EQ(again.message, "File exists") << "host " << s + 1;
            EXPECT_TRUE(session.quit());
        });
    }
}

// The storage crashes (its brick ends at once) and comes back: meanwhile
// each host answers P and G with the storage's error, the put leaves no
// file, and the balancer takes the hosts out of its pool; afterwards the
// same server processes serve again, with nothing done on the hosts.
TEST_P(ClusterStorage, AStorageCrashGivesClearErrorsAndHealsWithoutTouchingTheHosts)
{
    const std::string before = randomBytes(70000, 70);
    onHost(balancerHost(), [&] {
        zorvik::Session session;
        ASSERT_TRUE(direct(session, 0));
        ASSERT_TRUE(putToTheEnd(session, "before", before));
        EXPECT_TRUE(session.quit());
    });
    ASSERT_FALSE(HasFailure());
    pid_t pids[2] = {servers_[0].pid(), servers_[1].pid()};

    for (int k = 1; k <= 3; k++)
        ASSERT_EQ(brick(k, "stop"), 0);
    const std::string gone = "Transport endpoint is not connected";
    for (int s = 0; s < 2; s++) {
        onHost(balancerHost(), [&] {
            zorvik::Session session;
            std::string got;
            ASSERT_TRUE(direct(session, s));
            zorvik::Result put = session.putBytes("during", "x");
            EXPECT_EQ(put.kind, zorvik::ErrorKind::refused) << "host " << s + 1 << ": " << put.message;
            EXPECT_EQ(put.message, gone) << "host " << s + 1;
            zorvik::Result get = session.get("before", got);
            EXPECT_EQ(get.kind, zorvik::ErrorKind::refused) << "host " << s + 1 << ": " << get.message;
            EXPECT_EQ(get.message, gone) << "host " << s + 1;
            EXPECT_TRUE(session.quit());
        });
    }
    EXPECT_TRUE(eventually([&] { return serverStat(1, "status") == "DOWN" && serverStat(2, "status") == "DOWN"; },
                           10s))
        << "the balancer kept hosts whose storage is gone";

    for (int k = 1; k <= 3; k++)
        ASSERT_EQ(brick(k, "start"), 0);
    for (int s = 0; s < 2; s++) {
        onHost(balancerHost(), [&] {
            std::string got;
            bool back = eventually(
                [&] {
                    zorvik::Session session;
                    got.clear();
                    return direct(session, s) && session.get("before", got) && session.quit();
                },
                30s);
            EXPECT_TRUE(back) << "host " << s + 1 << " did not serve again";
            EXPECT_TRUE(got == before) << "host " << s + 1 << ": " << got.size() << " bytes";
            zorvik::Session session;
            ASSERT_TRUE(direct(session, s));
            EXPECT_EQ(session.get("during", got).message, "No such file or directory") << "host " << s + 1;
            zorvik::Result put = putToTheEnd(session, "after-" + std::to_string(s + 1), "again\n");
            EXPECT_TRUE(put) << "host " << s + 1 << ": " << put.message;
            EXPECT_TRUE(session.quit());
        });
    }
    EXPECT_TRUE(eventually([&] { return serverStat(1, "status") == "UP" && serverStat(2, "status") == "UP"; }, 15s));
    EXPECT_EQ(servers_[0].pid(), pids[0]);
    EXPECT_EQ(servers_[1].pid(), pids[1]);
    EXPECT_TRUE(servers_[0].running() && servers_[1].running());
}

// One storage host's brick crashes in the middle of puts and gets through
// the balancer and starts again: the other two keep the volume going, so
// every transfer ends well and whole, none is reported wrongly, both hosts
// stay in the pool, every file is whole through both hosts afterwards, and
// the volume heals the brick that was away.
TEST_P(ClusterStorage, ABrickKilledDuringTransfersLosesNothingAndHeals)
{
    const std::string fetched = randomBytes(1 << 20, 80);
    writeFile(served(0) + "/fetched", fetched);
    struct Record {
        std::string name, bytes, fault;
        bool ok = false;
    };
    std::mutex lock;
    std::vector<Record> records;
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    const auto deadline = Clock::now() + 100s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            int c = t % 2 + 1;
            if (!enterHost(hostNs("c" + std::to_string(c))))
                return;
            for (int n = 0; !stop && Clock::now() < deadline && n < 200; n++) {
                const Client &client = clients_[static_cast<size_t>(c - 1) * 9 + static_cast<size_t>(n + t) % 8];
                Record r;
                r.name = "kept-" + std::to_string(t) + "-" + std::to_string(n);
                r.bytes = randomBytes(131072 + static_cast<size_t>(n), static_cast<unsigned>(t * 1000 + n));
                zorvik::Session session;
                std::string got, back;
                zorvik::Result result = connect(session, client);
                if (result)
                    result = putToTheEnd(session, r.name, r.bytes);
                if (result)
                    result = session.get("fetched", got);
                if (result && got != fetched)
                    result = zorvik::Result::failure(zorvik::ErrorKind::connection, "G of fetched: not whole");
                if (result)
                    result = session.get(r.name, back);
                if (result && back != r.bytes)
                    result = zorvik::Result::failure(zorvik::ErrorKind::connection, "G of its own: not whole");
                if (result)
                    result = session.quit();
                r.ok = result.ok();
                r.fault = result.message;
                finished++;
                std::lock_guard<std::mutex> hold(lock);
                records.push_back(std::move(r));
            }
        });
    }
    // Ten sessions before, during and after the crash each.
    bool before = eventually([&] { return finished >= 10; }, 30s);
    bool killed = before && brick(2, "stop") == 0;
    int atKill = finished;
    auto killedAt = Clock::now();
    bool during = killed && eventually([&] { return finished >= atKill + 10 && Clock::now() - killedAt >= 5s; }, 60s);
    bool started = killed && brick(2, "start") == 0;
    int atStart = finished;
    bool after = started && eventually([&] { return finished >= atStart + 10; }, 60s);
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_TRUE(before && killed && during && started && after)
        << "sessions before, during and after the crash: " << before << during << after;

    for (const Record &r : records) {
        EXPECT_TRUE(r.ok) << r.name << ": " << r.fault;
        for (int s = 0; s < 2; s++)
            EXPECT_TRUE(readFile(served(s) + "/" + r.name) == r.bytes) << r.name << " through host " << s + 1;
    }
    std::cout << records.size() << " sessions of a put and two gets, " << finished - atKill
              << " after the brick was killed\n";
    EXPECT_FALSE(haproxy_.logHas(" is DOWN")) << "the balancer took a host out while two bricks served";
    int left = -1;
    EXPECT_TRUE(eventually([&] { return (left = unhealed()) == 0; }, 60s))
        << "the volume still has " << left << " entries to heal";
}

// A G through host 2 of a file that a P through host 1 is still writing
// waits for the upload to end, then sends the whole file: the upload's lock
// reaches across the hosts' mounts.
TEST_P(ClusterStorage, AGetThroughAnotherHostWaitsForTheUploadToEnd)
{
    constexpr size_t half = 256 * 1024;
    const std::string bytes = randomBytes(2 * half, 90);
    std::atomic<bool> release{false}, fetchedAll{false};
    zorvik::Result put;
    std::thread upload([&] {
        zorvik::Session session;
        if (!enterHost(balancerHost()) || !direct(session, 0))
            return;
        size_t sent = 0;
        put = session.put("growing", [&](char *data, size_t size) -> ssize_t {
            if (sent == half)
                eventually([&] { return release.load(); }, 60s);
            size_t n = std::min(size, (sent < half ? half : bytes.size()) - sent);
            memcpy(data, bytes.data() + sent, n);
            sent += n;
            return static_cast<ssize_t>(n);
        });
        std::string reply;
        if (put)
            put = session.request("C.", &reply);
        session.quit();
    });
    const std::string seen = served(1) + "/growing";
    bool begun = eventually(
        [&] {
            struct stat st;
            return stat(seen.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(half);
        },
        30s);
    std::string got;
    zorvik::Result get;
    std::thread download([&] {
        zorvik::Session session;
        if (!enterHost(balancerHost()) || !direct(session, 1))
            return;
        get = session.get("growing", got);
        fetchedAll = true;
        session.quit();
    });
    // The G has begun on host 2 and is to wait there.
    bool asked = begun && servers_[1].waitForLog(lineHolding("Reading file growing"), 10s);
    bool waited = asked && !eventually([&] { return fetchedAll.load(); }, 2s);
    release = true;
    upload.join();
    download.join();
    ASSERT_TRUE(begun) << "the upload's first half never reached host 2's mount";
    ASSERT_TRUE(asked) << servers_[1].log();
    EXPECT_TRUE(waited) << "the G ended while the upload went on, with " << got.size() << " bytes";
    EXPECT_TRUE(put) << put.message;
    EXPECT_TRUE(get) << get.message;
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
}

// The balancer's check goes through the served directory (a C to it), so a
// host whose storage is gone leaves the pool within the check's interval,
// although it still answers Q, and comes back once its storage does.
TEST_P(ClusterStorage, AHostWhoseStorageIsGoneLeavesThePoolAndComesBack)
{
    const Client *client = clientFor(1, "server1");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(cutStorageOfHost1(true));
    auto cutAt = Clock::now();
    bool down = haproxy_.waitForLog(lineHolding("Server zorvik/host1 is DOWN"), 15s);
    double secondsToDown = std::chrono::duration<double>(Clock::now() - cutAt).count();
    if (down) {
        std::cout << "the balancer took host 1 out " << secondsToDown << " s after its storage went\n";
        RecordProperty("seconds_to_down", std::to_string(secondsToDown));
        EXPECT_EQ(hostOf(*client), "server2") << "a client of host 1 was not sent to host 2";
    }
    bool restored = cutStorageOfHost1(false);
    ASSERT_TRUE(down) << "the balancer kept a host whose storage is gone";
    // Two failed checks a second apart, each waiting out its timeout of four
    // seconds: the FUSE client holds a request while it tries to reconnect.
    EXPECT_LT(secondsToDown, 11.0);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(haproxy_.waitForLog(lineHolding("Server zorvik/host1 is UP"), 15s)) << "host 1 did not come back";
}

// Storage that answers slowly (600 ms more each way on every storage host's
// link, as a distant or overloaded storage would) is still storage: the
// balancer keeps every host in the pool, whose check waits for its C.
TEST_P(ClusterStorage, SlowStorageKeepsEveryHostInThePool)
{
    ASSERT_EQ(runCommand({script(), "delay", name_, "600"}, ""), 0);
    double seconds = -1;
    onHost(balancerHost(), [&] {
        zorvik::Session session;
        ASSERT_TRUE(direct(session, 0));
        auto start = Clock::now();
        EXPECT_TRUE(session.request("C."));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_TRUE(session.quit());
    });
    std::cout << "a C. on the slowed storage took " << seconds << " s\n";
    RecordProperty("check_seconds", std::to_string(seconds));
    // Some ten rounds of checks.
    bool down = haproxy_.waitForLog(lineHolding(" is DOWN"), 12s);
    EXPECT_EQ(runCommand({script(), "delay", name_, "0"}, ""), 0);
    EXPECT_FALSE(down) << "the balancer took a host with slow storage out of the pool";
}

#ifdef ZORVIK_CLIENT_BINARY
// The storage cut in the middle of a put, through a plain and a transparent
// proxy alike. A replicated volume rides out a brick that ends (the test
// above), so the hosts serve a volume of one brick.
class ClusterStorageCut : public ClusterStorage {
  protected:
    bool onOneBrick() const override { return true; }
};
INSTANTIATE_TEST_SUITE_P(Storage, ClusterStorageCut, testing::Values(Mode::plain, Mode::transparent), modeName);

// The brick of the volume ends in the middle of a put of the real client and
// starts again: through the balancer as straight to the host, the client
// fails, or ends well with the whole file stored. (GlusterFS holds the
// host's writes while the brick is away and carries them out once it is
// back, so the put ends whole here; a put whose write failed would have to
// fail the client, as the tests above show for other failed writes.)
TEST_P(ClusterStorageCut, ABrickKilledInTheMiddleOfAPutFailsTheClientOrStoresTheWholeFile)
{
    TempDir local;
    const std::string bytes = randomBytes(8 << 20, 99);
    writeFile(local.path() + "/large.bin", bytes);
    std::vector<Path> ways = paths();
    for (size_t i = 0; i < ways.size(); i++) {
        const Path &path = ways[i];
        std::string name = std::to_string(i) + "-large.bin";
        HostProcess zorvik;
        ASSERT_TRUE(startZorvik(zorvik, path, local.path(), {"put", "large.bin", name}));
        const std::string seen = served(0) + "/" + name;
        bool begun = eventually(
            [&] {
                struct stat st;
                return stat(seen.c_str(), &st) == 0 && st.st_size >= 256 * 1024;
            },
            30s);
        EXPECT_EQ(brick("single", "stop"), 0);
        EXPECT_EQ(brick("single", "start"), 0);
        ASSERT_TRUE(zorvik.wait(90s)) << path.label << ": the client did not end";
        EXPECT_TRUE(begun) << path.label << ": the put never reached the storage";
        // The host may still be writing what the balancer took, when the
        // client has stopped at the end of its sending.
        if (zorvik.exitCode() == 0) {
            EXPECT_TRUE(eventually([&] { return readFile(seen) == bytes; }, 60s))
                << path.label << ": a put reported stored is not whole";
        }
        for (int s = 0; s < 2; s++)
            ASSERT_TRUE(eventually(
                [&] {
                    struct stat st;
                    return stat(served(s).c_str(), &st) == 0;
                },
                30s))
                << "host " << s + 1 << "'s mount did not come back";
    }
}
#endif

// The same cluster on NFS needs a kernel with an NFS client on the server
// hosts and an NFS server on the storage host; where the kernel has both,
// this is the place for the NFS form of the storage above.
TEST(StorageOnNfs, NeedsTheKernelsNfs)
{
    std::string filesystems = readFile("/proc/filesystems");
    auto has = [&](const std::string &name) { return filesystems.find("\t" + name + "\n") != std::string::npos; };
    if (!has("nfs") && !has("nfs4"))
        GTEST_SKIP() << "the kernel has no NFS client: no nfs or nfs4 in /proc/filesystems";
    if (!has("nfsd"))
        GTEST_SKIP() << "the kernel has no NFS server: no nfsd in /proc/filesystems";
    GTEST_SKIP() << "the kernel has NFS, but the cluster has no NFS storage host yet";
}
