// The readiness message to a service manager that started the server as a
// notify service: the manager names a datagram socket in NOTIFY_SOCKET and
// counts the service as started only once READY=1 arrives there, so a server
// that cannot bind its port fails its start instead of passing for running.
// The STATUS= line beside it is what the manager shows as the service's
// state, so that its status says where the server listens.
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "server_state.h"

// Sends READY=1 and the listening address of listenSocket when NOTIFY_SOCKET
// names a socket: a path, or an abstract name written with a leading '@',
// either as long as the socket address holds (a name that fills it needs no
// terminating NUL). Without the variable it does nothing. The send never
// waits: a manager whose queue is full must not hold up the accepting. A
// message that cannot be sent is logged and the server goes on; the manager
// then ends the start on its own timeout. The variable is removed so that no
// child or listing program inherits it.
void notifyReady(int listenSocket)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr)
        return;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strlen(name);
    int error = 0;
    if ((name[0] != '/' && name[0] != '@') || length < 2 || length > sizeof address.sun_path) {
        error = EINVAL;
    } else {
        memcpy(address.sun_path, name, length);
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        socklen_t addressLength = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
        struct sockaddr_in listening;
        socklen_t listeningLength = sizeof listening;
        char listeningText[INET_ADDRSTRLEN] = "";
        memset(&listening, 0, sizeof listening);
        (void)getsockname(listenSocket, (struct sockaddr *)&listening, &listeningLength);
        (void)inet_ntop(AF_INET, &listening.sin_addr, listeningText, sizeof listeningText);
        char message[96];
        int messageLength = snprintf(message, sizeof message, "READY=1\nSTATUS=listening on %s port %u",
                                     listeningText, (unsigned)ntohs(listening.sin_port));
        int notifySocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (notifySocket < 0 || sendto(notifySocket, message, (size_t)messageLength, MSG_DONTWAIT,
                                       (const struct sockaddr *)&address, addressLength) < 0)
            error = errno;
        if (notifySocket >= 0)
            close(notifySocket);
    }
    if (error != 0)
        printf("Parent: Error notifying the service manager at %s -> %s\n", name, strerror(error));
    unsetenv("NOTIFY_SOCKET");
}
