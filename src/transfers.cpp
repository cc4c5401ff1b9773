// The transfers over a data connection: G sends a file, P receives one, L
// sends a listing. Each uses the connection once and closes it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server_state.h"

#define PROGRAM_PATH_SIZE 4096 // a directory of PATH with "/ls" after it, NUL included

// G: sends the file at parameter, any path the process may open, over the
// data connection. Ends the process if the file's status cannot be read or a
// reply cannot be written; errors of the copy itself are only logged, since
// the client already has its acknowledgement.
void sendFile(int controlSocket, int my_PID, const char *parameter, char *responseBuffer)
{
    char buffer[CHUNK_SIZE];
    struct stat fileStatus;
    ssize_t count;

    if (noSocket(dataSocket, controlSocket))
        return;
    printf("Child %i: Reading file %s\n", my_PID, parameter);
    // Without a writer, a FIFO's open would wait for one for ever, holding
    // the child past its client; opened without blocking it reads as empty.
    // The copy itself blocks as for any file.
    int file = open(parameter, O_RDONLY | O_NONBLOCK);
    if (file < 0) {
        int error = errno;
        snprintf(responseBuffer, RESPONSE_SIZE, "E%s\n", strerror(error));
        sendResponse(responseBuffer, controlSocket);
        if (debug)
            printf("Child %i: open of %s failed: %s\n", my_PID, parameter, strerror(error));
    } else {
        if (fstat(file, &fileStatus) < 0) {
            printf("Child %i: fstat of server file %s failed -> %s\n", my_PID, parameter,
                   strerror(errno));
            childExit();
        }
        if (fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK) < 0) {
            printf("Child %i: fcntl of server file %s failed -> %s\n", my_PID, parameter,
                   strerror(errno));
            childExit();
        }
        if (S_ISDIR(fileStatus.st_mode)) {
            sendResponse("EFile is a directory\n", controlSocket);
            if (debug)
                printf("Child %i: attempt to read directory %s\n", my_PID, parameter);
            close(file);
            closeDataSocket();
            return;
        }
        sendAck(controlSocket);
        printf("Child %i: transmitting file %s to client\n", my_PID, parameter);
        while ((count = readSome(file, buffer, sizeof buffer)) > 0) {
            if (writeAll(dataSocket, buffer, (size_t)count) < 0) {
                printf("Child %i: Error transmitting data to client -> %s\n", my_PID, strerror(errno));
                break;
            }
        }
        if (count < 0)
            printf("Child %i: Error reading file %s -> %s\n", my_PID, parameter, strerror(errno));
        close(file);
    }
    closeDataSocket();
    if (debug)
        printf("Child %i: Done transmitting file to client.\n", my_PID);
}

// P: stores what the client sends on the data connection as a new file in
// the working directory. Only a base name is taken, and an existing file is
// never opened. Ends the process if a reply cannot be written; a transfer cut
// short keeps what arrived.
void receiveFile(int controlSocket, int my_PID, const char *parameter, char *responseBuffer)
{
    char buffer[CHUNK_SIZE];
    ssize_t count;

    if (noSocket(dataSocket, controlSocket))
        return;
    printf("Child %i: Writing file %s\n", my_PID, parameter);
    if (strchr(parameter, '/') != nullptr) {
        sendResponse("EError, server was sent a pathname.  Base file name expected.\n", controlSocket);
        closeDataSocket();
        return;
    }
    int file = open(parameter, O_WRONLY | O_CREAT | O_EXCL, 0744);
    if (file < 0) {
        snprintf(responseBuffer, RESPONSE_SIZE, "E%s\n", strerror(errno));
        sendResponse(responseBuffer, controlSocket);
    } else {
        sendAck(controlSocket);
        printf("Child %i: receiving file %s from client\n", my_PID, parameter);
        while ((count = readSome(dataSocket, buffer, sizeof buffer)) > 0) {
            if (writeAll(file, buffer, (size_t)count) < 0) {
                printf("Child %i: Error writing data to file -> %s\n", my_PID, strerror(errno));
                break;
            }
        }
        if (count < 0)
            printf("Child %i: Error reading data from client -> %s\n", my_PID, strerror(errno));
        close(file);
    }
    closeDataSocket();
    if (debug)
        printf("Child %i: Done receiving file.\n", my_PID);
}

// Runs ls -al from the first absolute directory of PATH that has one, or
// from the system's default path where PATH is not set. An empty or relative
// entry names the working directory, where any client may store a file
// called ls, so such entries are skipped. Returns only if no ls could be
// started, with errno set as execvp would.
static void execListing(void)
{
    static char *const arguments[] = {const_cast<char *>("ls"), const_cast<char *>("-al"), nullptr};
    char program[PROGRAM_PATH_SIZE];
    const char *path = getenv("PATH");
    int denied = 0;

    if (path == nullptr)
        path = "/bin:/usr/bin";
    const char *entry = path;
    for (;;) {
        const char *end = strchr(entry, ':');
        int length = end != nullptr ? (int)(end - entry) : (int)strlen(entry);
        if (entry[0] == '/' &&
            snprintf(program, sizeof program, "%.*s/ls", length, entry) < (int)sizeof program) {
            execv(program, arguments);
            denied |= errno == EACCES;
        }
        if (end == nullptr)
            break;
        entry = end + 1;
    }
    errno = denied ? EACCES : ENOENT;
}

// The listing process: ls writes straight to the data connection. The server
// ignores SIGPIPE and SIGXFSZ, and an ignored signal survives exec, so ls gets
// the defaults back.
[[noreturn]] static void runListing(int controlSocket, int my_PID)
{
    dup2(dataSocket, STDOUT_FILENO);
    close(dataSocket);
    close(controlSocket);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    execListing();
    printf("Child %i: Execution of ls command failed -> %s\n", my_PID, strerror(errno));
    childExit();
}

// L: sends ls -al of the working directory over the data connection, written
// there by a listing process of its own. Ends the process if the
// acknowledgement cannot be written.
void sendListing(int controlSocket, int my_PID)
{
    int status;

    if (noSocket(dataSocket, controlSocket))
        return;
    sendAck(controlSocket);
    if (debug)
        printf("Child %i: forking ls process\n", my_PID);
    fflush(stdout);
    pid_t listingPID = fork();
    if (listingPID == 0)
        runListing(controlSocket, my_PID);
    if (listingPID < 0)
        printf("Child %i: Error creating listing process -> %s\n", my_PID, strerror(errno));
    while (wait(&status) < 0 && errno == EINTR)
        continue;
    closeDataSocket();
    if (debug)
        printf("Child %i: ls command completed\n", my_PID);
}
