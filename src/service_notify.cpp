// The readiness message to a service manager that started the server as a
// notify service: the manager names a datagram socket in NOTIFY_SOCKET and
// counts the service as started only once READY=1 arrives there, so a server
// that cannot bind its port fails its start instead of passing for running.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "server_state.h"

// Sends READY=1 when NOTIFY_SOCKET names a socket: a path, or an abstract
// name written with a leading '@'. Without the variable it does nothing. A
// message that cannot be sent is logged and the server goes on; the manager
// then ends the start on its own timeout. The variable is removed so that no
// child or listing program inherits it.
void notifyReady(void)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr)
        return;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strlen(name);
    int error = 0;
    if ((name[0] != '/' && name[0] != '@') || length < 2 || length >= sizeof address.sun_path) {
        error = EINVAL;
    } else {
        memcpy(address.sun_path, name, length);
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        socklen_t addressLength = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
        static const char ready[] = "READY=1";
        int notifySocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (notifySocket < 0 || sendto(notifySocket, ready, sizeof ready - 1, 0,
                                       (const struct sockaddr *)&address, addressLength) < 0)
            error = errno;
        if (notifySocket >= 0)
            close(notifySocket);
    }
    if (error != 0)
        printf("Parent: Error notifying the service manager at %s -> %s\n", name, strerror(error));
    unsetenv("NOTIFY_SOCKET");
}
