/*
 * Answers questions about processes, their descriptors, TCP sockets and users by parsing /proc
 * afresh on each call, with nothing cached. State, parent, children and CPU time come from
 * statFields(), and the scans over processes and descriptors from directoryNames(). Each answer is
 * a snapshot: a process may end between being listed and being read, so a file that cannot be read
 * counts as empty, gone or -1. listeningPort() joins two sources, the descriptors of a process and
 * the socket table, by inode. raiseDescriptorLimit() stands apart and changes this process's own
 * limit.
 */
#include "procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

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

std::vector<TcpSocket> tcpSockets(pid_t pid)
{
    std::vector<TcpSocket> sockets;
    // The table under a pid is that of its network namespace. If it cannot be opened, the reads
    // below fail and the list stays empty.
    std::ifstream table(pid > 0 ? "/proc/" + std::to_string(pid) + "/net/tcp" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column heads
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // A local address of 0100007F:1F90 has its colon at 8, and 1F90 is port 8080. A state of
        // 0A is 10, TCP_LISTEN, and queues of 00000010:00000000 mean 16 bytes to send and none to
        // read.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // Addresses are ADDRESS:PORT and the queues TX:RX, all in hexadecimal.
        size_t here = local.find(':'), there = remote.find(':'), queue = queues.find(':');
        // A line with too few columns leaves the stream failed and is passed over, so the
        // conversions below get complete text.
        if (!fields || here == std::string::npos || there == std::string::npos || queue == std::string::npos)
            continue;
        auto hex = [](const std::string &text) { return std::stol(text, nullptr, 16); };
        TcpSocket socket;
        socket.localPort = static_cast<int>(hex(local.substr(here + 1)));
        socket.remotePort = static_cast<int>(hex(remote.substr(there + 1)));
        socket.state = static_cast<int>(hex(state));
        socket.sendQueue = hex(queues.substr(0, queue));
        socket.receiveQueue = hex(queues.substr(queue + 1));
        socket.inode = inode;
        sockets.push_back(socket);
    }
    return sockets;
}

int socketsIn(int state, int port)
{
    int n = 0;
    for (auto &s : tcpSockets())
        n += s.state == state && (port == 0 || s.localPort == port);
    return n;
}

// The socket table covers the whole namespace and names no pid, so the inodes behind the process's
// descriptors are gathered first and the listening rows then matched against them. With port 0 the
// first match in the table's order is returned.
int listeningPort(pid_t pid, int port)
{
    std::set<std::string> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto &name : pid > 0 ? directoryNames(fdDir) : std::vector<std::string>{}) {
        char target[256];
        ssize_t n = readlink((fdDir + "/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        // readlink does not terminate the text, so its length comes from n.
        std::string t(target, static_cast<size_t>(n));
        // "socket:[12345]" has 14 characters: 8 before the number and 1 after it, so substr(8, 5)
        // gives "12345".
        if (t.rfind("socket:[", 0) == 0)
            inodes.insert(t.substr(8, t.size() - 9));
    }
    for (auto &s : tcpSockets(pid))
        if (s.state == TCP_LISTEN && (port == 0 || s.localPort == port) && (pid == 0 || inodes.count(s.inode)))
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
