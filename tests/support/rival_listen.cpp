// Linked into a test build of the server with -Wl,--wrap=listen: in every
// process, the first socket that is about to listen on a port of the local
// range loses that port to a rival socket of the same process, which binds it
// too (the two allow reuse and neither listens yet) and listens first. That
// is what another child does when both pick the same port at once; here it
// happens every time, so that a test can show what the server does then. The
// rival stays open, holding the port, for the life of the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

extern "C" int __real_listen(int fd, int backlog);
extern "C" int __wrap_listen(int fd, int backlog);

namespace {

bool inLocalRange(int port)
{
    int low = 0, high = -1;
    FILE *file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (file == nullptr)
        return false;
    if (fscanf(file, "%d %d", &low, &high) != 2)
        high = -1;
    fclose(file);
    return port >= low && port <= high;
}

bool taken = false;

}  // namespace

extern "C" int __wrap_listen(int fd, int backlog)
{
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (!taken && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && !listening &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        inLocalRange(ntohs(address.sin_port))) {
        taken = true;
        int rival = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        if (rival < 0 || setsockopt(rival, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
            bind(rival, reinterpret_cast<sockaddr *>(&address), length) < 0 || __real_listen(rival, 1) < 0)
            fprintf(stderr, "rival listener for port %d failed\n", ntohs(address.sin_port));
    }
    return __real_listen(fd, backlog);
}
