// The D command: a listening socket on a data port, announced
// to the client, and the one connection accepted on it; and the end of that
// connection after its transfer.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_state.h"

// How long a child waits for the client to open the data connection it asked
// for. Test builds may shorten it; the server ships with a minute.
#ifndef DATA_CONNECTION_TIMEOUT_SECONDS
#define DATA_CONNECTION_TIMEOUT_SECONDS 60
#endif

int dataSocket = -1;
int clientIPAddress;

static long millisecondsLeft(const struct timespec *deadline)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = (deadline->tv_sec - now.tv_sec) * 1000 + (deadline->tv_nsec - now.tv_nsec) / 1000000;
    return left > 0 ? left : 0;
}

// Waits for the client's data connection and returns it. Only the control
// connection's peer may connect, and it must do so within the time limit, so
// that neither a stranger nor a client that never connects holds the child
// here. A refused connection does not restart the clock. Returns -1 with errno
// set when the wait ends without a connection.
static int acceptDataConnection(int dataListen, struct sockaddr_in *clientAddress, int my_PID)
{
    struct timespec deadline;

    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += DATA_CONNECTION_TIMEOUT_SECONDS;
    for (;;) {
        struct pollfd ready = {dataListen, POLLIN, 0};
        int events = poll(&ready, 1, (int)millisecondsLeft(&deadline));
        if (events == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (events < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        socklen_t servLength = sizeof *clientAddress;
        int connection = accept(dataListen, (struct sockaddr *)clientAddress, &servLength);
        if (connection < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
                continue;
            return -1;
        }
        if ((int)clientAddress->sin_addr.s_addr == clientIPAddress)
            return connection;
        if (debug) {
            char peer[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &clientAddress->sin_addr, peer, sizeof peer);
            printf("Child %i: Refused data connection from %s\n", my_PID, peer);
        }
        close(connection);
    }
}

// The protocol carries no length: a data connection that ends with a FIN is,
// to the client, the whole file or listing. From its accept on, the data
// connection is set to end with a reset (a zero linger), so that a session
// that dies in the middle of a transfer, by a signal or any exit, cannot end
// it as a whole one; only the close of a transfer that went whole, or of one
// that never began, takes that back. Only a bad descriptor fails this.
static void lingerDataSocket(int reset)
{
    struct linger option = {reset, 0};

    (void)setsockopt(dataSocket, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

// Makes the data connection for the next transfer and leaves it in
// dataSocket. The port announcement is the reply to D. Ends the process on
// every failure.
void createDataSocket(int controlSocket, char *responseBuffer)
{
    int my_PID = getpid();
    struct sockaddr_in clientAddress;
    char hostName[HOST_NAME_SIZE];
    int portNumber;

    if (debug)
        printf("Child %i: Establishing data connection\n", my_PID);
    int dataListen = listenOnDataPort(my_PID, &portNumber);
    if (dataListen < 0) {
        printf("Child %i: Error binding data socket -> %s\n", my_PID, strerror(errno));
        exit(-1);
    }
    snprintf(responseBuffer, RESPONSE_SIZE, "A%i\n", portNumber);
    sendResponse(responseBuffer, controlSocket);

    dataSocket = acceptDataConnection(dataListen, &clientAddress, my_PID);
    if (dataSocket < 0) {
        printf("Child %i: Error accepting a connection on the data socket -> %s\n", my_PID,
               strerror(errno));
        childExit();
    }
    lingerDataSocket(1);
    close(dataListen);

    if (debug) {
        int hostEntry = getnameinfo((struct sockaddr *)&clientAddress, sizeof clientAddress, hostName,
                                    sizeof hostName, nullptr, 0, NI_NUMERICSERV);
        if (hostEntry != 0) {
            printf("Child**** %i: Error translating host address for data socket -> %s\n", my_PID,
                   gai_strerror(hostEntry));
            printf("Child %i: Accepted connection on the data socket with descriptor %i\n", my_PID,
                   dataSocket);
        } else {
            printf("Child %i: Accepted connection from host %s on the data socket with descriptor %i\n",
                   my_PID, hostName, dataSocket);
        }
        printf("Child %i: Data socket port number on the client end is %i\n", my_PID,
               ntohs(clientAddress.sin_port));
    }
}

// Ends the data connection after its one transfer, so that the next needs a
// D of its own: with a FIN, for a transfer that went whole or was refused.
void closeDataSocket(void)
{
    lingerDataSocket(0);
    close(dataSocket);
    dataSocket = -1;
}

// Ends the data connection of a transfer cut short with a reset, so that no
// client can take the cut for the end.
void resetDataSocket(void)
{
    close(dataSocket);
    dataSocket = -1;
}

// D: a second data connection while one exists breaks the protocol.
void openDataConnection(int controlSocket, int my_PID, char *responseBuffer)
{
    if (dataSocket >= 0) {
        printf("Child %i: Client issued redundant D command, fatal error\n", my_PID);
        sendResponse("EUnexpected D command, data connection exists\n", controlSocket);
        childExit();
    }
    createDataSocket(controlSocket, responseBuffer);
}
