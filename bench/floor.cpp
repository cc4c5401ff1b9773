// zorvik_floor: the session floor of bench/run. A minimal server of the same
// protocol under the same constraints as zorvikserve, and nothing more: a
// fork per client, the client's name looked up in its child, command lines
// read one byte at a time, the data port bound by number from the local range
// and announced, the data connection taken from the control peer only, files
// moved 512 bytes per read and write (G's connection corked), ls -al
// started by fork and a search of PATH for L, and the log lines that
// zorvikserve writes without -d. It has no time limits, no checks beyond
// what the sessions need and no C or P: it is the cost a session cannot go
// below, not a server to run.
//
//   zorvik_floor [--vfork-ls] PORT
//
// --vfork-ls finds ls once at start and starts it by vfork instead.
//
// What need not be done per session is done once, in the parent, before the
// first fork: the port range is read and one name is looked up, so that the
// children inherit a loaded name service and an initialised heap.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int portLow = 32768;
int portHigh = 60999;
bool vforkLs = false;
char lsPath[4096];

void readPortRange()
{
    FILE *file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (file == nullptr)
        return;
    if (fscanf(file, "%d %d", &portLow, &portHigh) != 2 || portLow < 1 || portHigh > 65535 || portLow > portHigh) {
        portLow = 32768;
        portHigh = 60999;
    }
    fclose(file);
}

// The first executable ls on PATH.
bool findLs()
{
    const char *path = getenv("PATH");
    for (const char *at = path ? path : "/usr/bin:/bin"; *at != '\0';) {
        const char *end = strchr(at, ':');
        size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
        if (length > 0 && at[0] == '/' && length + 4 < sizeof lsPath) {
            memcpy(lsPath, at, length);
            memcpy(lsPath + length, "/ls", 4);
            if (access(lsPath, X_OK) == 0)
                return true;
        }
        if (end == nullptr)
            break;
        at = end + 1;
    }
    return false;
}

void reply(int control, const char *text)
{
    if (write(control, text, strlen(text)) < 0)
        _exit(1);
}

// D: a port of the local range by number over any TIME_WAIT, announced; the
// first connection from the control peer is the data connection.
int openData(int control, in_addr_t peer)
{
    int one = 1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        _exit(1);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int width = portHigh - portLow + 1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int start = static_cast<int>((static_cast<unsigned>(now.tv_nsec) ^ static_cast<unsigned>(getpid()) * 2654435761u) %
                                 static_cast<unsigned>(width));
    int port = -1;
    for (int step = 0; step < width && port < 0; step++) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(portLow + (start + step) % width));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            if (listen(listener, 1) == 0) {
                port = portLow + (start + step) % width;
            } else {
                close(listener);
                listener = socket(AF_INET, SOCK_STREAM, 0);
                setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            }
        }
    }
    if (port < 0)
        _exit(1);
    char announcement[32];
    snprintf(announcement, sizeof announcement, "A%i\n", port);
    reply(control, announcement);
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        int data = accept(listener, reinterpret_cast<sockaddr *>(&from), &length);
        if (data < 0)
            _exit(1);
        if (from.sin_addr.s_addr == peer) {
            close(listener);
            return data;
        }
        close(data);
    }
}

void sendFile(int control, int my_PID, int data, const char *name)
{
    printf("Child %i: Reading file %s\n", my_PID, name);
    int file = open(name, O_RDONLY);
    struct stat status;
    if (file < 0 || fstat(file, &status) < 0 || S_ISDIR(status.st_mode)) {
        reply(control, "ECannot send that\n");
    } else {
        reply(control, "A\n");
        printf("Child %i: transmitting file %s to client\n", my_PID, name);
        // Corked as the server's G is, so that the 512-byte writes leave in
        // full segments and the floor pays no more packets than it.
        int on = 1;
        setsockopt(data, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        char buffer[512];
        ssize_t count;
        while ((count = read(file, buffer, sizeof buffer)) > 0)
            if (write(data, buffer, static_cast<size_t>(count)) < 0)
                break;
        on = 0;
        setsockopt(data, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
    if (file >= 0)
        close(file);
}

void sendListing(int control, int data)
{
    reply(control, "A\n");
    if (vforkLs) {
        pid_t lister = vfork();
        if (lister == 0) {
            dup2(data, STDOUT_FILENO);
            execl(lsPath, "ls", "-al", static_cast<char *>(nullptr));
            _exit(1);
        }
    } else {
        pid_t lister = fork();
        if (lister == 0) {
            dup2(data, STDOUT_FILENO);
            execlp("ls", "ls", "-al", static_cast<char *>(nullptr));
            _exit(1);
        }
    }
    int status;
    wait(&status);
}

[[noreturn]] void serve(int control, const sockaddr_in &client)
{
    int my_PID = getpid();
    char hostName[1025];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&client), sizeof client, hostName, sizeof hostName, nullptr,
                    0, NI_NUMERICSERV) != 0)
        inet_ntop(AF_INET, &client.sin_addr, hostName, sizeof hostName);
    printf("Child %i: Connection accepted from host %s\n", my_PID, hostName);
    int data = -1;
    char line[512];
    for (;;) {
        size_t cursor = 0;
        for (;;) {
            if (cursor == sizeof line || read(control, &line[cursor], 1) != 1) {
                printf("Child %i: Control Socket EOF detected, exiting\n", my_PID);
                _exit(1);
            }
            if (line[cursor] == '\n')
                break;
            cursor++;
        }
        line[cursor] = '\0';
        switch (line[0]) {
        case 'D':
            data = openData(control, client.sin_addr.s_addr);
            continue;
        case 'G':
        case 'L':
            if (data < 0) {
                reply(control, "ENo data connection established\n");
                continue;
            }
            if (line[0] == 'G')
                sendFile(control, my_PID, data, line + 1);
            else
                sendListing(control, data);
            close(data);
            data = -1;
            continue;
        case 'Q':
            printf("Child %i: Quitting\n", my_PID);
            reply(control, "A\n");
            _exit(0);
        default:
            reply(control, "EUnknown command detected by server\n");
        }
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "--vfork-ls") == 0) {
        vforkLs = true;
        arg++;
    }
    if (arg + 1 != argc) {
        fprintf(stderr, "usage: zorvik_floor [--vfork-ls] PORT\n");
        return 2;
    }
    if (vforkLs && !findLs()) {
        fprintf(stderr, "zorvik_floor: no ls on PATH\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    readPortRange();
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[1025];
    getnameinfo(reinterpret_cast<sockaddr *>(&loopback), sizeof loopback, name, sizeof name, nullptr, 0,
                NI_NUMERICSERV);

    int one = 1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(argv[arg])));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 || listen(listener, SOMAXCONN) < 0) {
        fprintf(stderr, "zorvik_floor: cannot listen on port %s: %s\n", argv[arg], strerror(errno));
        return 2;
    }
    for (;;) {
        sockaddr_in client{};
        socklen_t length = sizeof client;
        int control = accept(listener, reinterpret_cast<sockaddr *>(&client), &length);
        if (control < 0)
            continue;
        if (fork() == 0) {
            close(listener);
            serve(control, client);
        }
        close(control);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}
