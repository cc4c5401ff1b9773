// The port of a data connection, chosen by number: from the operator's data
// port range where one was given, or else from the system's local range less
// its reserved ports; never the server's own listening port.
//
// A port-0 bind would never hand out a port that any socket holds, and every
// transfer leaves its port in TIME_WAIT for a minute, so the kernel's search
// for a free one grows with the traffic of the last minute and fails once the
// range is full. A bind by number with SO_REUSEADDR takes a port over its
// TIME_WAIT at once, so every D costs the same however busy the server was.
// The host pays for it: a port that a data connection left in TIME_WAIT is
// not handed to any outgoing connection of the host until that minute is
// over, so a busy server that shares its range with the host's own
// connections can starve them. A data range reserved in
// ip_local_reserved_ports keeps the two apart.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "server_state.h"

// The address of -b, in network byte order: data ports listen where the
// control port does, so that a server bound to one address opens nothing on
// the others.
in_addr_t listenAddress = INADDR_ANY;

#define PORT_COUNT 65536

static const char portRangeTable[] = "/proc/sys/net/ipv4/ip_local_port_range";
static const char reservedPortsTable[] = "/proc/sys/net/ipv4/ip_local_reserved_ports";
static const char unprivilegedPortTable[] = "/proc/sys/net/ipv4/ip_unprivileged_port_start";

// The ports every D may try, fixed at start: dataPortLow to dataPortHigh, less
// those marked in skippedPorts. A dataPortLow of 0 leaves the choice to the
// system (a port-0 bind).
static int dataPortLow;
static int dataPortHigh;
static unsigned char skippedPorts[PORT_COUNT / 8];

static void skipPort(long port)
{
    if (port >= 0 && port < PORT_COUNT)
        skippedPorts[port / 8] |= (unsigned char)(1u << (port % 8));
}

static int isSkipped(int port)
{
    return (skippedPorts[port / 8] >> (port % 8)) & 1;
}

// The ports that the system hands out. Returns 0, or -1 with errno set: the
// error of a read that failed, EINVAL for a table that says no range.
static int readPortRange(void)
{
    FILE *file = fopen(portRangeTable, "r");

    if (file == nullptr)
        return -1;
    int count = fscanf(file, "%d %d", &dataPortLow, &dataPortHigh);
    int error = ferror(file) ? errno : EINVAL;
    fclose(file);
    if (count != 2 || dataPortLow < 1 || dataPortHigh >= PORT_COUNT || dataPortLow > dataPortHigh) {
        errno = error;
        return -1;
    }
    return 0;
}

// Skips the ports of ip_local_reserved_ports, a comma-separated list of ports
// and ranges of any length. Returns 0, or -1 with errno set: a table that
// opens but cannot be read (a directory, say) is not taken for an empty list.
static int readReservedPorts(void)
{
    FILE *file = fopen(reservedPortsTable, "r");
    long low;
    long high;

    if (file == nullptr)
        return -1;
    while (fscanf(file, "%ld", &low) == 1) {
        int separator = fgetc(file);
        high = low;
        if (separator == '-') {
            if (fscanf(file, "%ld", &high) != 1)
                break;
            separator = fgetc(file);
        }
        for (long port = low < 0 ? 0 : low; port <= high && port < PORT_COUNT; port++)
            skipPort(port);
        if (separator != ',')
            break;
    }
    int failed = ferror(file);
    int error = errno;
    fclose(file);
    errno = error;
    return failed ? -1 : 0;
}

// The lowest port that a process without CAP_NET_BIND_SERVICE may bind in
// this network namespace; the kernel's default where the table cannot be
// read.
static int unprivilegedPortStart(void)
{
    FILE *file = fopen(unprivilegedPortTable, "r");
    int start = 1024;

    if (file != nullptr) {
        if (fscanf(file, "%d", &start) != 1)
            start = 1024;
        fclose(file);
    }
    return start;
}

// Whether CAP_NET_BIND_SERVICE is in effect, asked of the kernel directly so
// that the server needs no capability library.
static int mayBindPrivilegedPorts(void)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3];

    if (syscall(SYS_capget, &header, capabilities) < 0)
        return 0;
    return (capabilities[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective & CAP_TO_MASK(CAP_NET_BIND_SERVICE)) != 0;
}

// Refuses, before any socket, an operator's data port range that no D could
// use, or only some D: one reaching below the ports that this process may
// bind (each D on such a port would fail with "Permission denied"), or one
// that holds nothing but the listening port, which is never a data port.
// Ends the process with the refusal's line; low 0 (no range) passes.
void checkDataPorts(int low, int high, int listenPort)
{
    if (low == 0)
        return;
    int start = unprivilegedPortStart();
    if (low < start && !mayBindPrivilegedPorts()) {
        printf("Error getting data port range from command line -> %i-%i reaches below port %i, which this process may not bind\n",
               low, high, start);
        exit(-1);
    }
    if (low == high && low == listenPort) {
        printf("Error getting data port range from command line -> %i-%i holds nothing but the listening port\n",
               low, high);
        exit(-1);
    }
}

// Returns the path of the system's port table that could not be read, with
// errno set, or nullptr when both were.
static const char *readPortTables(void)
{
    if (readPortRange() < 0)
        return portRangeTable;
    if (readReservedPorts() < 0)
        return reservedPortsTable;
    return nullptr;
}

// Fixes the ports that the D commands of every child may try, once, in the
// parent at start: low to high where the operator gave a range (reserved
// ports are not skipped there, since reserving the data range is how an
// operator keeps the host's own connections out of it), else the system's
// tables as they are now, so that a change to them needs a restart. A D of a
// session that outlives its parent could otherwise hold the listening port
// when a new server starts, so that port is skipped either way. Where the
// tables cannot be read (a sandbox without /proc/sys), D leaves the choice to
// the system, which knows its range; that is logged here, once.
void setDataPorts(int low, int high, int listenPort)
{
    dataPortLow = low;
    dataPortHigh = high;
    if (low == 0) {
        const char *unread = readPortTables();
        if (unread != nullptr) {
            printf("Parent: Error reading %s, data ports are chosen by the system -> %s\n", unread,
                   strerror(errno));
            dataPortLow = dataPortHigh = 0;
        }
    }
    skipPort(listenPort);
}

// A stream socket whose address can be bound again while an earlier data
// connection on the same port lingers in TIME_WAIT. It does not block, so that
// a connection reset between poll and accept cannot hold the child past its
// deadline. The connection accepted on it inherits its keepalive. Ends the
// process if no socket can be had.
static int newDataSocket(int my_PID)
{
    int one = 1;
    int dataListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);

    if (dataListen < 0) {
        printf("Child %i: Error creating data socket -> %s\n", my_PID, strerror(errno));
        exit(-1);
    }
    if (debug)
        printf("Child %i: data socket created with descriptor %i\n", my_PID, dataListen);
    (void)setsockopt(dataListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    keepAlive(dataListen);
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

// Listens on dataListen, bound to port. Returns 0, or -1 with errno EADDRINUSE
// when another socket that was bound to the same port listened first. Ends the
// process on any other failure.
static int listenOnPort(int dataListen, int port, int my_PID)
{
    if (debug)
        printf("Child %i: data socket bound to port %i\n", my_PID, port);
    if (listen(dataListen, 1) < 0) {
        if (errno == EADDRINUSE)
            return -1;
        printf("Child %i: Error listening to data socket -> %s\n", my_PID, strerror(errno));
        childExit();
    }
    if (debug)
        printf("Child %i: listening on data socket\n", my_PID);
    return 0;
}

// Closes a socket that the D could not use and returns -1, errno untouched.
static int giveUp(int dataListen)
{
    int error = errno;

    close(dataListen);
    errno = error;
    return -1;
}

// The port-0 bind, where the system's tables could not be read.
static int listenOnSystemPort(int my_PID, int *portNumber)
{
    struct sockaddr_in myAddress;
    socklen_t servLength = sizeof myAddress;
    int dataListen = newDataSocket(my_PID);

    if (bindPort(dataListen, 0) < 0)
        return giveUp(dataListen);
    memset(&myAddress, 0, sizeof myAddress);
    if (getsockname(dataListen, (struct sockaddr *)&myAddress, &servLength) < 0) {
        printf("Child %i: Error getting socket name -> %s\n", my_PID, strerror(errno));
        childExit();
    }
    *portNumber = ntohs(myAddress.sin_port);
    if (listenOnPort(dataListen, *portNumber, my_PID) < 0)
        return giveUp(dataListen);
    return dataListen;
}

// Children of one parent start within microseconds of each other, so the
// clock alone would send them to the same port; the pid sets them apart.
static int randomStart(int width)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int)(((unsigned)now.tv_nsec ^ ((unsigned)getpid() * 2654435761u)) % (unsigned)width);
}

// Returns a socket listening on a data port, whose number goes to
// *portNumber, or -1 with errno set by the bind that failed (EADDRINUSE once
// every port has been tried). The walk starts at a random port of the data
// ports and goes on through them; a port held by a listener, or by a socket
// that allows no reuse, fails at the bind. Two children may bind the same
// port, since neither listens yet, and then only the first to listen keeps it:
// the other moves on with a new socket, as a bound socket cannot be bound
// again. Ends the process if a socket cannot be had or a listen fails for
// another reason.
int listenOnDataPort(int my_PID, int *portNumber)
{
    if (dataPortLow == 0)
        return listenOnSystemPort(my_PID, portNumber);
    int width = dataPortHigh - dataPortLow + 1;
    int start = randomStart(width);
    int dataListen = newDataSocket(my_PID);

    for (int step = 0; step < width; step++) {
        int port = dataPortLow + (start + step) % width;
        if (isSkipped(port))
            continue;
        if (bindPort(dataListen, port) < 0) {
            if (errno != EADDRINUSE)
                return giveUp(dataListen);
            continue;
        }
        if (listenOnPort(dataListen, port, my_PID) == 0) {
            *portNumber = port;
            return dataListen;
        }
        close(dataListen);
        dataListen = newDataSocket(my_PID);
    }
    errno = EADDRINUSE;
    return giveUp(dataListen);
}
