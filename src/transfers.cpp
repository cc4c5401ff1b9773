// The transfers over a data connection: G sends a file, P receives one, L
// sends a listing. Each uses the connection once and closes it, or, cut
// short by the server's own side, resets it and ends the session.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server_state.h"

#define PROGRAM_PATH_SIZE 4096 // a directory of PATH with "/ls" after it, NUL included
#define LISTING_FAILURE_SIZE 1024 // the listing process's two failure lines

// The listing program, found once at start; empty when none was found, and
// then listingMissing is the error that its start reports.
static char listingProgram[PROGRAM_PATH_SIZE];
static int listingMissing = ENOENT;
// Set by a listing process whose program did not start. It shares the
// session's memory until then (vfork), so the session reads it at once.
static int listingStartError;

// Ends a transfer that the server's own side cut short: a file it could not
// read or store, a data connection it could not write for a reason of its
// own, a listing that failed. The data connection ends with a reset, which
// tells a client connected directly; a proxy between them may pass the
// reset on as an ordinary close, so the session ends as well: the end of the
// control connection reaches the client through any proxy. Ends the process.
[[noreturn]] static void abandonTransfer(void)
{
    resetDataSocket();
    childExit();
}

// A session that stores a file holds a write lock on it until the file is
// closed, and one that sends a file first waits for a read lock on it, so
// that a G of a file still being uploaded, through this host or another of
// a shared file system, waits for the upload to end and then sends the
// whole file. The locks belong to the open file, not to the process, and go
// with its close or the process's end, however it ends. A file system that
// keeps no locks fails the call, and the file is then served as it stands:
// the result is not examined.
static void lockFile(int file, short type)
{
    struct flock lock;

    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET; // from the start, to the end however far it grows
    while (fcntl(file, F_OFD_SETLKW, &lock) < 0 && errno == EINTR)
        continue;
}

// TCP_CORK packs the 512-byte writes of a G into full segments; releasing it
// sends what is held at once. Only the packing depends on it, so its result
// is not examined.
static void corkDataSocket(int on)
{
    (void)setsockopt(dataSocket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// Opens the file that G sends. Without a writer, a FIFO's open would wait
// for one for ever, holding the child past its client; opened without
// blocking it reads as empty. A file with a lease (or delegation) held by
// another process refuses that open with EWOULDBLOCK at once, where a
// blocking open waits for the lease to be broken: anything but a FIFO is
// opened again, blocking.
static int openToSend(const char *parameter)
{
    struct stat fileStatus;

    int file = open(parameter, O_RDONLY | O_NONBLOCK);
    if (file >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return file;
    int error = errno;
    if (stat(parameter, &fileStatus) < 0 || S_ISFIFO(fileStatus.st_mode)) {
        errno = error;
        return -1;
    }
    return open(parameter, O_RDONLY);
}

// G: sends the file at parameter, any path the process may open, over the
// data connection, once no upload holds it. Ends the process if the file's
// status cannot be read, its descriptor cannot be made blocking, or a reply
// cannot be written. Errors of the copy itself are only logged, since the
// client already has its acknowledgement: one of the server's own (a failed
// read, a write that failed but for the client's having gone) ends the
// transfer with a reset and then the process; a client that closed or reset
// its data connection keeps its session.
void sendFile(int controlSocket, int my_PID, const char *parameter, char *responseBuffer)
{
    char buffer[CHUNK_SIZE];
    struct stat fileStatus;
    ssize_t count;

    if (noSocket(dataSocket, controlSocket))
        return;
    printf("Child %i: Reading file %s\n", my_PID, parameter);
    int file = openToSend(parameter);
    if (file < 0) {
        int error = errno;
        snprintf(responseBuffer, RESPONSE_SIZE, "E%s\n", strerror(error));
        sendResponse(responseBuffer, controlSocket);
        if (debug)
            printf("Child %i: open of %s failed: %s\n", my_PID, parameter, strerror(error));
        closeDataSocket();
    } else {
        if (fstat(file, &fileStatus) < 0) {
            printf("Child %i: fstat of server file %s failed -> %s\n", my_PID, parameter,
                   strerror(errno));
            childExit();
        }
        // The copy itself blocks, as for any file.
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
        lockFile(file, F_RDLCK);
        sendAck(controlSocket);
        printf("Child %i: transmitting file %s to client\n", my_PID, parameter);
        corkDataSocket(1);
        while ((count = readSome(file, buffer, sizeof buffer)) > 0) {
            if (writeAll(dataSocket, buffer, (size_t)count) < 0) {
                int error = errno;
                printf("Child %i: Error transmitting data to client -> %s\n", my_PID, strerror(error));
                if (error != EPIPE && error != ECONNRESET)
                    abandonTransfer();
                break;
            }
        }
        if (count < 0) {
            printf("Child %i: Error reading file %s -> %s\n", my_PID, parameter, strerror(errno));
            abandonTransfer();
        }
        close(file);
        // Whole only where the read reached the end of the file.
        if (count == 0) {
            corkDataSocket(0);
            closeDataSocket();
        } else {
            resetDataSocket();
        }
    }
    if (debug)
        printf("Child %i: Done transmitting file to client.\n", my_PID);
}

// P: stores what the client sends on the data connection as a new file in
// the working directory, locked against readers until it is closed. Only a
// base name is taken, and an existing file is never opened. Ends the process
// if a reply cannot be written. A transfer that the client cut short keeps
// what arrived, and the session goes on; one that the file system refused
// ends the connection with a reset at once, so that the client learns of it,
// and then the process.
void receiveFile(int controlSocket, int my_PID, const char *parameter, char *responseBuffer)
{
    char buffer[CHUNK_SIZE];
    ssize_t count;
    int writeError = 0;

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
        // Only a G that opened the new file before this lock can hold one on
        // it, and only while it sends the file, empty; the wait is for that.
        lockFile(file, F_WRLCK);
        sendAck(controlSocket);
        printf("Child %i: receiving file %s from client\n", my_PID, parameter);
        while ((count = readSome(dataSocket, buffer, sizeof buffer)) > 0) {
            if (writeAll(file, buffer, (size_t)count) < 0) {
                writeError = errno;
                break;
            }
        }
        if (count < 0)
            printf("Child %i: Error reading data from client -> %s\n", my_PID, strerror(errno));
        // A network file system may report a full volume or a quota only
        // when the file is closed, for data that the writes took.
        if (close(file) < 0 && count == 0)
            writeError = errno;
        if (writeError != 0) {
            printf("Child %i: Error writing data to file -> %s\n", my_PID, strerror(writeError));
            abandonTransfer();
        }
    }
    closeDataSocket();
    if (debug)
        printf("Child %i: Done receiving file.\n", my_PID);
}

// Finds ls once, for every listing to come: the first ls that may be run in
// the absolute directories of PATH, or of the system's default path where
// PATH is not set. An empty or relative entry names the working directory,
// where any client may store a file called ls, so such entries are skipped.
// When none is found, the listing reports the last error that was not "not
// found", as execvp would.
void findListingProgram(void)
{
    char program[PROGRAM_PATH_SIZE];
    struct stat programStatus;
    const char *path = getenv("PATH");

    if (path == nullptr)
        path = "/bin:/usr/bin";
    const char *entry = path;
    for (;;) {
        const char *end = strchr(entry, ':');
        int length = end != nullptr ? (int)(end - entry) : (int)strlen(entry);
        if (entry[0] == '/' &&
            snprintf(program, sizeof program, "%.*s/ls", length, entry) < (int)sizeof program) {
            // exec refuses anything but a regular file with EACCES.
            int error = access(program, X_OK) < 0          ? errno
                        : stat(program, &programStatus) < 0 ? errno
                        : S_ISREG(programStatus.st_mode)    ? 0
                                                            : EACCES;
            if (error == 0) {
                memcpy(listingProgram, program, sizeof listingProgram);
                return;
            }
            if (error != ENOENT && error != ENOTDIR)
                listingMissing = error;
        }
        if (end == nullptr)
            return;
        entry = end + 1;
    }
}

// Appends format to line from used on, with %i replaced by number (a process
// id) and %s by text, without the C library's buffered output: the listing
// process shares the session's memory, its output buffer included. Returns
// the new length; what does not fit is left out.
static size_t appendLine(char *line, size_t used, const char *format, int number, const char *text)
{
    char digits[16];

    for (const char *next = format; *next != '\0' && used < LISTING_FAILURE_SIZE; next++) {
        const char *insert = text;
        if (next[0] == '%' && next[1] == 'i') {
            char *digit = digits + sizeof digits;
            *--digit = '\0';
            do
                *--digit = (char)('0' + number % 10);
            while ((number /= 10) > 0);
            insert = digit;
        } else if (next[0] != '%' || next[1] != 's') {
            line[used++] = *next;
            continue;
        }
        for (; *insert != '\0' && used < LISTING_FAILURE_SIZE; insert++)
            line[used++] = *insert;
        next++;
    }
    return used;
}

// The listing process, started by vfork: ls writes straight to the data
// connection. Until ls runs, this process shares the session's memory: it
// writes only its own stack, errno and listingStartError, uses no buffered
// output, and ends with _exit. The server ignores SIGPIPE and SIGXFSZ, and an ignored
// signal survives exec, so ls gets the defaults back. It ends with the
// session, so that a session that dies mid-listing ends its data connection
// at once, with the reset that the session set on it.
[[noreturn]] static void runListing(int controlSocket, int my_PID)
{
    static char *const arguments[] = {const_cast<char *>("ls"), const_cast<char *>("-al"), nullptr};
    char line[LISTING_FAILURE_SIZE];

    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(dataSocket, STDOUT_FILENO);
    close(dataSocket);
    close(controlSocket);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    int error = listingMissing;
    if (listingProgram[0] != '\0') {
        execv(listingProgram, arguments);
        error = errno;
    }
    listingStartError = error;
    size_t length = appendLine(line, 0, "Child %i: Execution of ls command failed -> %s\n", my_PID,
                               strerror(error));
    length = appendLine(line, length, FATAL_EXIT_LINE, getpid(), "");
    (void)writeAll(STDOUT_FILENO, line, length);
    _exit(1);
}

// L: sends ls -al of the working directory over the data connection, written
// there by a listing process of its own. Ends the process if the
// acknowledgement cannot be written. A listing that could not be created or
// did not start, or whose ls met serious trouble (status 2; 1 means minor
// problems such as a file that vanished while listed) or was killed, ends the
// connection with a reset and then the process; an ls killed by SIGPIPE met
// a client that stopped reading, which keeps its session.
void sendListing(int controlSocket, int my_PID)
{
    int status = 0;

    if (noSocket(dataSocket, controlSocket))
        return;
    sendAck(controlSocket);
    if (debug)
        printf("Child %i: forking ls process\n", my_PID);
    listingStartError = 0;
    // vfork spares the copy of the session's page tables that fork makes for
    // a process that only starts ls; runListing keeps to what a process that
    // shares its parent's memory may do.
    pid_t listingPID = vfork(); // NOLINT(clang-analyzer-security.insecureAPI.vfork)
    if (listingPID == 0)
        runListing(controlSocket, my_PID); // NOLINT(clang-analyzer-unix.Vfork)
    if (listingPID < 0) {
        printf("Child %i: Error creating listing process -> %s\n", my_PID, strerror(errno));
        abandonTransfer();
    }
    while (wait(&status) < 0 && errno == EINTR)
        continue;
    int clientGone = WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
    if (listingStartError != 0 || (WIFEXITED(status) && WEXITSTATUS(status) > 1) ||
        (WIFSIGNALED(status) && !clientGone))
        abandonTransfer();
    if (clientGone)
        resetDataSocket();
    else
        closeDataSocket();
    if (debug)
        printf("Child %i: ls command completed\n", my_PID);
}
