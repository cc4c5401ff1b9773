// The D command: a listening socket on a port of the system's choosing,
// announced to the client, and the one connection accepted on it.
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

// A stream socket whose address can be bound again while an earlier data
// connection on the same port lingers in TIME_WAIT. It does not block, so that
// a connection reset between poll and accept cannot hold the child past its
// deadline. Ends the process if no socket can be had.
static int newDataSocket(int my_PID)
{
    int one = 1;
    int dataListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);

    if (dataListen < 0) {
        printf("Child %i: Error creating data socket -> %s\n", my_PID, strerror(errno));
        exit(-1);
    }
    (void)setsockopt(dataListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return dataListen;
}

static int bindPort(int dataListen, int port)
{
    struct sockaddr_in myAddress;

    memset(&myAddress, 0, sizeof myAddress);
    myAddress.sin_family = AF_INET;
    myAddress.sin_port = htons((uint16_t)port);
    myAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(dataListen, (struct sockaddr *)&myAddress, sizeof myAddress);
}

// The ports that the system hands out, from ip_local_port_range.
static void readPortRange(int *low, int *high)
{
    FILE *file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");

    if (file == nullptr)
        return;
    if (fscanf(file, "%d %d", low, high) != 2)
        *low = *high = 0;
    fclose(file);
}

// Marks the ports of ip_local_reserved_ports, a comma-separated list of ports
// and ranges of any length, in a bitmap of all ports.
static void readReservedPorts(unsigned char *reserved)
{
    FILE *file = fopen("/proc/sys/net/ipv4/ip_local_reserved_ports", "r");
    long low;
    long high;

    if (file == nullptr)
        return;
    while (fscanf(file, "%ld", &low) == 1) {
        int separator = fgetc(file);
        high = low;
        if (separator == '-') {
            if (fscanf(file, "%ld", &high) != 1)
                break;
            separator = fgetc(file);
        }
        for (long port = low < 0 ? 0 : low; port <= high && port <= 65535; port++)
            reserved[port / 8] |= (unsigned char)(1u << (port % 8));
        if (separator != ',')
            break;
    }
    fclose(file);
}

// A port-0 bind never hands out a port that any socket holds, TIME_WAIT
// included, so under sustained transfers the system's range runs dry. Then
// walk the range from a random start and bind by number, which SO_REUSEADDR
// allows over TIME_WAIT. Listening at once claims the port: another child may
// bind the same one in the meantime, and only one of us can listen on it.
// Returns 0 with *dataListen bound, or -1 with errno set by the bind that
// failed (EADDRINUSE once the whole range is taken).
static int bindChosenPort(int *dataListen, int my_PID)
{
    static unsigned char reserved[65536 / 8];
    int low = 32768;
    int high = 60999;
    struct timespec now;

    readPortRange(&low, &high);
    memset(reserved, 0, sizeof reserved);
    readReservedPorts(reserved);
    if (low < 1 || high > 65535 || low > high) {
        errno = EADDRINUSE;
        return -1;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    int width = high - low + 1;
    int start = (int)(((unsigned)now.tv_nsec ^ ((unsigned)getpid() * 2654435761u)) % (unsigned)width);

    for (int step = 0; step < width; step++) {
        int port = low + (start + step) % width;
        if (reserved[port / 8] & (1u << (port % 8)))
            continue;
        if (bindPort(*dataListen, port) < 0) {
            if (errno != EADDRINUSE)
                return -1;
            continue;
        }
        // Any other listen failure is the caller's to report, at its own
        // listen, which then fails the same way.
        if (listen(*dataListen, 1) == 0 || errno != EADDRINUSE)
            return 0;
        close(*dataListen);
        *dataListen = newDataSocket(my_PID);
    }
    errno = EADDRINUSE;
    return -1;
}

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

// Makes the data connection for the next transfer and leaves it in
// dataSocket. The port announcement is the reply to D. Ends the process on
// every failure.
void createDataSocket(int controlSocket, char *responseBuffer)
{
    int my_PID = getpid();
    struct sockaddr_in myAddress;
    struct sockaddr_in clientAddress;
    socklen_t servLength;
    char hostName[HOST_NAME_SIZE];

    if (debug)
        printf("Child %i: Establishing data connection\n", my_PID);
    int dataListen = newDataSocket(my_PID);
    if (debug)
        printf("Child %i: data socket created with descriptor %i\n", my_PID, dataListen);
    if (bindPort(dataListen, 0) < 0 &&
        (errno != EADDRINUSE || bindChosenPort(&dataListen, my_PID) < 0)) {
        printf("Child %i: Error binding data socket -> %s\n", my_PID, strerror(errno));
        exit(-1);
    }
    memset(&myAddress, 0, sizeof myAddress);
    servLength = sizeof myAddress;
    if (getsockname(dataListen, (struct sockaddr *)&myAddress, &servLength) < 0) {
        printf("Child %i: Error getting socket name -> %s\n", my_PID, strerror(errno));
        childExit();
    }
    int portNumber = ntohs(myAddress.sin_port);
    if (debug)
        printf("Child %i: data socket bound to port %i\n", my_PID, portNumber);
    // Harmless on a socket that bindChosenPort already set listening.
    if (listen(dataListen, 1) < 0) {
        printf("Child %i: Error listening to data socket -> %s\n", my_PID, strerror(errno));
        childExit();
    }
    if (debug)
        printf("Child %i: listening on data socket\n", my_PID);
    snprintf(responseBuffer, RESPONSE_SIZE, "A%i\n", portNumber);
    sendResponse(responseBuffer, controlSocket);

    dataSocket = acceptDataConnection(dataListen, &clientAddress, my_PID);
    if (dataSocket < 0) {
        printf("Child %i: Error accepting a connection on the data socket -> %s\n", my_PID,
               strerror(errno));
        childExit();
    }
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
