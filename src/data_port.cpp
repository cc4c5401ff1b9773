// The port of a data connection: any port of the system's local range that
// is not reserved, chosen by number.
//
// A port-0 bind would never hand out a port that any socket holds, and every
// transfer leaves its port in TIME_WAIT for a minute, so the kernel's search
// for a free one grows with the traffic of the last minute and fails once the
// range is full. A bind by number with SO_REUSEADDR takes a port over its
// TIME_WAIT at once, so every D costs the same however busy the server was.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_state.h"

// The address of -b, in network byte order: data ports listen where the
// control port does, so that a server bound to one address opens nothing on
// the others.
in_addr_t listenAddress = INADDR_ANY;

#define PORT_COUNT 65536

// A stream socket whose address can be bound again while an earlier data
// connection on the same port lingers in TIME_WAIT. It does not block, so that
// a connection reset between poll and accept cannot hold the child past its
// deadline. Ends the process if no socket can be had.
int newDataSocket(int my_PID)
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
    myAddress.sin_addr.s_addr = listenAddress;
    return bind(dataListen, (struct sockaddr *)&myAddress, sizeof myAddress);
}

// The ports that the system hands out, from ip_local_port_range; the values
// stay as they are where the file cannot be read.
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
        for (long port = low < 0 ? 0 : low; port <= high && port < PORT_COUNT; port++)
            reserved[port / 8] |= (unsigned char)(1u << (port % 8));
        if (separator != ',')
            break;
    }
    fclose(file);
}

// Children of one parent start within microseconds of each other, so the
// clock alone would send them to the same port; the pid sets them apart.
static int randomStart(int width)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int)(((unsigned)now.tv_nsec ^ ((unsigned)getpid() * 2654435761u)) % (unsigned)width);
}

// Binds dataListen, a socket from newDataSocket, to a port of the local range
// and listens on it. The walk starts at a random port and goes on through the
// range; a port held by a listener, or by a socket that allows no reuse,
// fails at the bind. Two children may bind the same port, since neither
// listens yet, and then only the first to listen keeps it: the other moves
// on, with a new socket, as a bound socket cannot be bound again.
// Returns the listening socket, which replaces dataListen where a port was
// lost at the listen, or -1 with errno set by the bind that failed
// (EADDRINUSE once every port has been tried). A listen that fails for
// another reason than a taken port leaves the socket bound but not
// listening, for the caller's own listen to report. Ends the process if a
// replacement socket cannot be had.
int listenOnDataPort(int dataListen, int my_PID)
{
    static unsigned char reserved[PORT_COUNT / 8];
    int low = 32768;
    int high = 60999;

    readPortRange(&low, &high);
    memset(reserved, 0, sizeof reserved);
    readReservedPorts(reserved);
    if (low < 1 || high >= PORT_COUNT || low > high) {
        errno = EADDRINUSE;
        return -1;
    }
    int width = high - low + 1;
    int start = randomStart(width);

    for (int step = 0; step < width; step++) {
        int port = low + (start + step) % width;
        if (reserved[port / 8] & (1u << (port % 8)))
            continue;
        if (bindPort(dataListen, port) < 0) {
            if (errno != EADDRINUSE)
                return -1;
            continue;
        }
        if (listen(dataListen, 1) == 0 || errno != EADDRINUSE)
            return dataListen;
        close(dataListen);
        dataListen = newDataSocket(my_PID);
    }
    errno = EADDRINUSE;
    return -1;
}
