#include "procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

bool allDigits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

char processState(pid_t pid)
{
    auto fields = statFields(pid);
    return fields.empty() || fields[0].empty() ? 0 : fields[0][0];
}

std::vector<ChildProcess> childrenOf(pid_t parent)
{
    std::vector<ChildProcess> children;
    for (auto &name : directoryNames("/proc")) {
        if (!allDigits(name))
            continue;
        auto fields = statFields(std::atoi(name.c_str()));
        // fields[1] is the parent pid (field 4 of the whole line).
        if (fields.size() > 1 && std::atoi(fields[1].c_str()) == parent)
            children.push_back({std::atoi(name.c_str()), fields[0][0]});
    }
    return children;
}

std::vector<int> openDescriptors(pid_t pid)
{
    std::vector<int> fds;
    for (auto &name : directoryNames("/proc/" + std::to_string(pid) + "/fd"))
        if (allDigits(name))
            fds.push_back(std::atoi(name.c_str()));
    return fds;
}

long cpuTicks(pid_t pid)
{
    auto fields = statFields(pid);
    // utime and stime are fields 14 and 15 of the whole line.
    if (fields.size() < 13)
        return -1;
    return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

long raiseDescriptorLimit(long want)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < static_cast<rlim_t>(want)) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(want)
                             ? static_cast<rlim_t>(want)
                             : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

std::vector<TcpSocket> tcpSockets()
{
    std::vector<TcpSocket> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned localPort, remotePort, state;
        unsigned long sendQueue, receiveQueue;
        if (sscanf(line.c_str(), " %*u: %*8X:%X %*8X:%X %X %lX:%lX", &localPort, &remotePort, &state, &sendQueue,
                   &receiveQueue) == 5)
            sockets.push_back({static_cast<int>(localPort), static_cast<int>(remotePort), static_cast<int>(state),
                               static_cast<long>(sendQueue), static_cast<long>(receiveQueue)});
    }
    return sockets;
}

}  // namespace zt
