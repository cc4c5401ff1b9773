#include "procfs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace zt {

namespace {

// The fields of /proc/PID/stat after the command name, which may itself hold
// spaces and parentheses: field 3 (the state) comes first. Empty when the
// process is gone. Read with one read(): a process that ends between open
// and read fails the read with ESRCH, which a stream would throw.
std::vector<std::string> statFields(pid_t pid)
{
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char line[4096];
        ssize_t n = read(fd, line, sizeof line);
        if (n > 0)
            text.assign(line, static_cast<size_t>(n));
        close(fd);
    }
    std::vector<std::string> fields;
    // The last parenthesis ends the name, whatever the name holds: "42 (a) b) S 1 ..." gives "S"
    // and "1" as the first two fields. Field n of the whole line is therefore at index n - 3.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

std::vector<std::string> directoryNames(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return names;
    // Leaves out "." and "..", and hidden names with them.
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

bool allDigits(const std::string &s)
{
    // The empty string is refused separately, as the search finds no wrong character in it either.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// ---- Processes ----

char processState(pid_t pid)
{
    auto fields = statFields(pid);
    return fields.empty() || fields[0].empty() ? 0 : fields[0][0];
}

pid_t parentOf(pid_t pid)
{
    // fields[1] is the parent pid (field 4 of the whole line).
    auto fields = statFields(pid);
    return fields.size() > 1 ? std::atoi(fields[1].c_str()) : 0;
}

bool processEnded(pid_t pid)
{
    char state = processState(pid);
    // 0 stands for a process whose entry is gone; 'Z' and 'X' are ended ones that still have an
    // entry.
    return state == 0 || state == 'Z' || state == 'X';
}

bool waitForState(pid_t pid, char state, Millis timeout)
{
    return eventually([&] { return processState(pid) == state; }, timeout);
}

bool waitForEnd(pid_t pid, Millis timeout)
{
    return eventually([&] { return processEnded(pid); }, timeout);
}

bool processIdle(pid_t pid)
{
    char state = processState(pid);
    if (state == 0 || state == 'Z' || state == 'X')
        return true;
    if (state != 'S' && state != 'T')
        return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0)
            return std::atol(line.c_str() + 10) == 0;
    return true;
}

std::vector<ChildProcess> childrenOf(pid_t parent)
{
    std::vector<ChildProcess> children;
    for (auto &name : directoryNames("/proc")) {
        if (!allDigits(name))
            continue;
        // A process that ended since the listing has no fields and is skipped. More than one field
        // also means that fields[0] exists and is not empty, as the extraction yields no empty
        // words.
        auto fields = statFields(std::atoi(name.c_str()));
        // fields[1] is the parent pid (field 4 of the whole line).
        if (fields.size() > 1 && std::atoi(fields[1].c_str()) == parent)
            children.push_back({std::atoi(name.c_str()), fields[0][0]});
    }
    return children;
}

std::vector<int> openDescriptors(pid_t pid)
{
    // When pid is this process, the list includes the descriptor that was reading the directory,
    // which is closed again on return.
    std::vector<int> fds;
    for (auto &name : directoryNames("/proc/" + std::to_string(pid) + "/fd"))
        if (allDigits(name))
            fds.push_back(std::atoi(name.c_str()));
    return fds;
}

long cpuTicks(pid_t pid)
{
    // Index 11 is field 14 and index 12 is field 15, hence at least 13 entries. The time of its
    // children is in other fields and not counted.
    auto fields = statFields(pid);
    // utime and stime are fields 14 and 15 of the whole line.
    if (fields.size() < 13)
        return -1;
    return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

// ---- Sockets ----

// The kernel's own answer through sock_diag: only the sockets in the states
// asked for, and on port where one is given, cross the netlink socket, so
// that a question about one listener costs the same however many thousand
// TIME_WAIT sockets the namespace holds. The socket is made in the network
// namespace of pid (by a thread that enters it), or of this process for 0.
namespace {

int diagSocket(pid_t pid)
{
    auto make = [] { return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); };
    if (pid <= 0)
        return make();
    struct stat own, theirs;
    std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
    if (stat("/proc/self/ns/net", &own) == 0 && stat(ns.c_str(), &theirs) == 0 && own.st_ino == theirs.st_ino &&
        own.st_dev == theirs.st_dev)
        return make();
    int fd = -1;
    std::thread([&] {
        int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0)
            fd = make();
        if (nsfd >= 0)
            close(nsfd);
    }).join();
    return fd;
}

std::vector<TcpSocket> diagSockets(pid_t pid, unsigned states, int port)
{
    std::vector<TcpSocket> sockets;
    int fd = diagSocket(pid);
    if (fd < 0)
        return sockets;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
        nlattr filter;
        inet_diag_bc_op ops[2];
    } message{};
    // The filter: source port equal to port, then accept; else reject.
    const unsigned short filterSize = sizeof message.ops;
    message.header.nlmsg_len = port > 0 ? sizeof message : offsetof(decltype(message), filter);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    message.filter.nla_type = INET_DIAG_REQ_BYTECODE;
    message.filter.nla_len = static_cast<unsigned short>(sizeof message.filter + filterSize);
    message.ops[0] = {INET_DIAG_BC_S_EQ, filterSize, static_cast<unsigned short>(filterSize + 4)};
    message.ops[1] = {0, 0, static_cast<unsigned short>(port)};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool done = sendto(fd, &message, message.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                       sizeof kernel) < 0;
    alignas(nlmsghdr) char buffer[32768];
    while (!done) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        size_t left = static_cast<size_t>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto *m = reinterpret_cast<inet_diag_msg *>(NLMSG_DATA(h));
            TcpSocket socket;
            socket.localPort = ntohs(m->id.idiag_sport);
            socket.remotePort = ntohs(m->id.idiag_dport);
            socket.state = m->idiag_state;
            socket.sendQueue = m->idiag_wqueue;
            socket.receiveQueue = m->idiag_rqueue;
            socket.inode = std::to_string(m->idiag_inode);
            if (port == 0 || socket.localPort == port)
                sockets.push_back(socket);
        }
    }
    close(fd);
    return sockets;
}

}  // namespace

std::vector<TcpSocket> tcpSockets(pid_t pid) { return diagSockets(pid, ~0u, 0); }

int socketsIn(int state, int port) { return static_cast<int>(diagSockets(0, 1u << state, port).size()); }

int listeningPort(pid_t pid, int port)
{
    std::set<std::string> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto &name : pid > 0 ? directoryNames(fdDir) : std::vector<std::string>{}) {
        char target[256];
        ssize_t n = readlink((fdDir + "/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string t(target, static_cast<size_t>(n));
        if (t.rfind("socket:[", 0) == 0)
            inodes.insert(t.substr(8, t.size() - 9));
    }
    if (pid > 0 && inodes.empty())
        return 0;
    for (auto &s : diagSockets(pid, 1u << TCP_LISTEN, port))
        if (pid == 0 || inodes.count(s.inode))
            return s.localPort;
    return 0;
}

// From sockstat's "tw" count: walking /proc/net/tcp instead would take
// seconds with tens of thousands of sockets, and slow the server down.
long timeWaitCount(pid_t pid)
{
    std::ifstream sockstat("/proc/" + std::to_string(pid) + "/net/sockstat");
    for (std::string line; std::getline(sockstat, line);) {
        if (line.rfind("TCP:", 0) != 0)
            continue;
        // The rest of the line is pairs of a name and a number, as in "inuse 5 orphan 0 tw 3",
        // which gives 3. Lines for other protocols do not begin with "TCP:".
        std::istringstream fields(line.substr(4));
        std::string name;
        long value;
        while (fields >> name >> value)
            if (name == "tw")
                return value;
    }
    return -1;
}

// ---- Users ----

int processesOf(uid_t uid)
{
    int n = 0;
    for (auto &name : directoryNames("/proc")) {
        if (!allDigits(name))
            continue;
        // A process that has ended since the listing gives no lines and adds nothing. Threads are
        // not listed in /proc itself, so a process counts once however many it has.
        std::ifstream status("/proc/" + name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0) {
                // The line holds the real, effective, saved and file system uid in that order; the
                // first is the one compared.
                std::istringstream f(line.substr(4));
                uid_t real;
                f >> real;
                n += f && real == uid;
                break;
            }
    }
    return n;
}

uid_t unusedUid()
{
    // Above any range that useradd or systemd hand out, below (uid_t)-1.
    constexpr uid_t base = 3000000000u, step = 1u << 22;  // pid_max is at most 2^22
    // Pid 1234 tries 3000001234, then 3004195538. Pids stay below the step, so the series of two
    // pids have no number in common however far each goes.
    for (uid_t uid = base + static_cast<uid_t>(getpid());; uid += step)
        if (!getpwuid(uid) && !getgrgid(static_cast<gid_t>(uid)) && processesOf(uid) == 0)
            return uid;
}

// ---- Limits ----

long raiseDescriptorLimit(long want)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < static_cast<rlim_t>(want)) {
        // Wanting 4096 with a soft limit of 1024 gives 4096 under a hard limit of 524288, but 2048
        // under one of 2048. A soft limit that is already high enough is left alone, so this does
        // not lower it.
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(want)
                             ? static_cast<rlim_t>(want)
                             : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back, so that the result is the limit in force even if setrlimit was refused.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

}  // namespace zt
