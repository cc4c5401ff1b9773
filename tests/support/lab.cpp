#include "lab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "procfs.h"

namespace zt {

namespace {

using Clock = std::chrono::steady_clock;

// The hosts file of a program's own network: the loopback's names only, so
// that every peer a server looks up is named here or not found at once.
const char *const ownHosts = "127.0.0.1\tlocalhost\n::1\tip6-localhost ip6-loopback\n";

std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The command name and the fields after it of /proc/PID/stat.
bool statOf(pid_t pid, std::string &comm, std::vector<std::string> &fields)
{
    std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return false;
    comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    fields.clear();
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields.size() > 19;
}

// The run this program belongs to: the nearest ctest above it, named by its
// pid and start time (a pid alone could be reused), or this program.
std::string runName()
{
    pid_t pid = getpid();
    std::string comm, first;
    std::vector<std::string> fields;
    for (int depth = 0; depth < 32 && pid > 1 && statOf(pid, comm, fields); depth++) {
        // fields[1] is the parent, fields[19] the start time (fields 4 and 22).
        std::string name = std::to_string(pid) + "." + fields[19];
        if (first.empty())
            first = name;
        if (comm == "ctest")
            return name;
        pid = static_cast<pid_t>(std::atol(fields[1].c_str()));
    }
    return first;
}

// Whether the program was started only to list its tests (CTest's test
// discovery at build time), which needs no room.
bool onlyListing()
{
    std::string cmdline = readText("/proc/self/cmdline");
    return cmdline.find("--gtest_list_tests") != std::string::npos;
}

bool loopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq lo {};
    strncpy(lo.ifr_name, "lo", sizeof lo.ifr_name - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    if (fd >= 0)
        close(fd);
    return up;
}

// Puts a hosts file of this mount namespace's own over /etc/hosts. It lives
// on a tmpfs that is detached once the file is mounted: nothing is left to
// remove, however the program ends, and the file stays a linked one, on
// which a test may mount a hosts file of its own in turn.
bool ownHostsFile()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zorviktest-hosts.XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data()))
        return false;
    std::string file = std::string(dir.data()) + "/hosts";
    bool made = mount("tmpfs", dir.data(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") == 0;
    if (made) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        made = fd >= 0 && write(fd, ownHosts, strlen(ownHosts)) == static_cast<ssize_t>(strlen(ownHosts));
        if (fd >= 0)
            close(fd);
        made = made && mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        int error = errno;
        umount2(dir.data(), MNT_DETACH);
        errno = error;
    }
    int error = errno;
    rmdir(dir.data());
    errno = error;
    return made;
}

// The cgroup2 file system's mount point and this process's cgroup in it.
std::string ownCgroup()
{
    std::string mountPoint;
    std::istringstream mounts(readText("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        mountPoint = point;
        break;
    }
    std::istringstream groups(readText("/proc/self/cgroup"));
    for (std::string line; std::getline(groups, line);)
        if (!mountPoint.empty() && line.rfind("0::", 0) == 0)
            return mountPoint + (line.size() > 4 ? line.substr(3) : "");
    return "";
}

struct Room {
    bool network = false;
    std::string cgroups;  // this program's cgroup of process groups, "" for none
    std::atomic<unsigned> groups{0};
    pid_t owner = getpid();  // a forked body that calls exit() is not the program

    Room()
    {
        if (!getenv(runVariable))
            setenv(runVariable, runName().c_str(), 1);
        if (onlyListing())
            return;
        if (geteuid() == 0 && unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) {
            // Mounts of the machine still reach this program; its own
            // (the hosts file, what its tests mount) stay its own.
            mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr);
            network = loopbackUp();
            if (!ownHostsFile())
                std::cerr << "lab: no hosts file of its own: " << strerror(errno) << "\n";
        }
        std::string own = geteuid() == 0 ? ownCgroup() : "";
        std::string mine = own + "/zorviktest." + std::to_string(getpid());
        if (!own.empty() && mkdir(mine.c_str(), 0755) == 0)
            cgroups = mine;
        // Without cgroups, what a server leaves (its sessions, once it has
        // gone) comes to this program instead of to init, to be ended at its
        // end.
        if (cgroups.empty())
            prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    // Anything a test left is ended with the program: the cgroups, or
    // without them the orphans that the program, as their subreaper, took in.
    ~Room()
    {
        if (getpid() != owner || onlyListing())
            return;
        if (!cgroups.empty())
            endCgroup(cgroups, 10s);
        else
            endOrphans(10s);
    }

    static void endCgroup(const std::string &dir, Millis idleWait);
};

Room room;

std::vector<std::string> subgroups(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *entry = readdir(d))
        if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
            names.push_back(dir + "/" + entry->d_name);
    closedir(d);
    return names;
}

std::vector<pid_t> procsOf(const std::string &dir)
{
    std::vector<pid_t> pids;
    std::istringstream procs(readText(dir + "/cgroup.procs"));
    for (pid_t pid; procs >> pid;)
        pids.push_back(pid);
    for (auto &sub : subgroups(dir))
        for (pid_t pid : procsOf(sub))
            pids.push_back(pid);
    return pids;
}

bool populated(const std::string &dir)
{
    return readText(dir + "/cgroup.events").find("populated 1") != std::string::npos;
}

void Room::endCgroup(const std::string &dir, Millis idleWait)
{
    auto deadline = Clock::now() + idleWait;
    for (int calm = 0; populated(dir) && calm < 2 && Clock::now() < deadline;) {
        bool all = true;
        for (pid_t pid : procsOf(dir))
            all = all && processIdle(pid);
        calm = all ? calm + 1 : 0;
        std::this_thread::sleep_for(all ? 50ms : 10ms);
    }
    if (populated(dir)) {
        std::ofstream ending(dir + "/cgroup.kill");
        ending << "1\n";
    }
    if (!eventually([&] { return !populated(dir); }, 30s))
        std::cerr << "lab: processes of " << dir << " outlived SIGKILL by half a minute\n";
    // Groups a member made for itself go first.
    for (auto &sub : subgroups(dir))
        endCgroup(sub, 0s);
    if (rmdir(dir.c_str()) != 0 && errno != ENOENT)
        std::cerr << "lab: cannot remove " << dir << ": " << strerror(errno) << "\n";
}

}  // namespace

bool ownNetwork() { return room.network; }

bool ProcessGroup::make()
{
    end();
    if (room.cgroups.empty())
        return false;
    std::string dir = room.cgroups + "/p" + std::to_string(room.groups++);
    if (mkdir(dir.c_str(), 0755) != 0)
        return false;
    dir_ = dir;
    join_ = dir + "/cgroup.procs";
    return true;
}

std::vector<pid_t> ProcessGroup::members() const { return dir_.empty() ? std::vector<pid_t>{} : procsOf(dir_); }

void ProcessGroup::release()
{
    dir_.clear();
    join_.clear();
}

void ProcessGroup::end(Millis idleWait)
{
    if (dir_.empty())
        return;
    Room::endCgroup(dir_, idleWait);
    dir_.clear();
    join_.clear();
}

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        perror("freePort");
        std::abort();
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool privateLoopback() { return unshare(CLONE_NEWNET) == 0 && loopbackUp(); }

}  // namespace zt
