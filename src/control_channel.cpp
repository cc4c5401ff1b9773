// The control connection of a child: reading command lines, writing replies,
// and the one way a child gives up.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_state.h"

// When an idle connection's peer is first probed, how often, and after how
// many unanswered probes it counts as gone: about two minutes in all. Test
// builds may shorten them.
#ifndef KEEPALIVE_IDLE_SECONDS
#define KEEPALIVE_IDLE_SECONDS 60
#endif
#ifndef KEEPALIVE_INTERVAL_SECONDS
#define KEEPALIVE_INTERVAL_SECONDS 10
#endif
#ifndef KEEPALIVE_PROBES
#define KEEPALIVE_PROBES 6
#endif

int debug = 0;
char command[COMMAND_SIZE];

// Writes all of buffer, completing short writes and retrying EINTR. Returns
// length, or -1 with errno set by the write that failed.
ssize_t writeAll(int descriptor, const void *buffer, size_t length)
{
    const char *next = static_cast<const char *>(buffer);
    size_t left = length;

    while (left > 0) {
        ssize_t written = write(descriptor, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        next += written;
        left -= (size_t)written;
    }
    return (ssize_t)length;
}

// Reads as read does, retrying a read that a signal interrupted before any
// byte arrived.
ssize_t readSome(int descriptor, void *buffer, size_t length)
{
    ssize_t count;

    do
        count = read(descriptor, buffer, length);
    while (count < 0 && errno == EINTR);
    return count;
}

// A peer that vanishes without a word (power lost, a cable pulled) sends
// neither FIN nor RST, and a read on its connection would wait for ever.
// Keepalive probes an idle connection, so that a dead peer ends the read with
// an error; a live peer answers the probes and is never cut off. Set on a
// listening socket, they pass to every connection accepted on it. Each option
// fails only on a value outside its bounds (TCP_KEEPIDLE and TCP_KEEPINTVL 1
// to 32767 seconds, TCP_KEEPCNT 1 to 127), which these constants keep, so
// their results are not examined.
void keepAlive(int socket)
{
    int on = 1;
    int idle = KEEPALIVE_IDLE_SECONDS;
    int interval = KEEPALIVE_INTERVAL_SECONDS;
    int probes = KEEPALIVE_PROBES;

    (void)setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Returns the next command line, its newline replaced by a NUL. Bytes are
// read one at a time so that nothing after the newline is consumed. Ends the
// process on end of stream, a read error or a line that does not fit.
char *getCommand(int controlSocket, int my_PID)
{
    int cursor = 0;

    for (;;) {
        if (cursor > COMMAND_SIZE - 1) {
            printf("Child %i: Command buffer overflow error\n", my_PID);
            childExit();
        }
        ssize_t count = readSome(controlSocket, &command[cursor], 1);
        if (count == 1) {
            if (command[cursor] == '\n') {
                command[cursor] = '\0';
                return command;
            }
            cursor++;
        } else if (count == 0) {
            printf("Child %i: Control Socket EOF detected, exiting\n", my_PID);
            childExit();
        } else {
            printf("Child %i: Error reading command from control socket -> %s\n", getpid(),
                   strerror(errno));
            childExit();
        }
    }
}

// Writes a reply whole; ends the process if it cannot.
static void writeReply(const char *reply, size_t length, int socket)
{
    if (writeAll(socket, reply, length) < 0) {
        printf("Child %i: error sending acknowledgement -> %s\n", getpid(), strerror(errno));
        childExit();
    }
}

// Writes a reply; ends the process if it cannot.
void sendResponse(const char *string, int socket)
{
    writeReply(string, strlen(string), socket);
    if (debug)
        printf("Child %i: Sending acknowledgement -> %s", getpid(), string);
}

// Writes the positive acknowledgement; ends the process if it cannot.
void sendAck(int socket)
{
    writeReply("A\n", 2, socket);
    if (debug)
        printf("Child %i: Sending positive acknowledgement\n", getpid());
}

// Returns 0 when descriptor is a data connection. Otherwise tells the client
// there is none and returns 1; ends the process if that reply fails.
int noSocket(int descriptor, int controlSocket)
{
    static const char reply[] = "ENo data connection established\n";

    if (descriptor >= 0)
        return 0;
    if (writeAll(controlSocket, reply, sizeof reply - 1) < 0) {
        printf("Child %i: unable to write to control socket -> %s\n", getpid(), strerror(errno));
        childExit();
    }
    return 1;
}

// Ends the calling process with status 1, after a line with the id of the
// process that ends, asked for at that moment.
void childExit(void)
{
    printf(FATAL_EXIT_LINE, getpid());
    exit(1);
}
