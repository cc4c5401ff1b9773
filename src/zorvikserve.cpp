// The parent process: options, the listening socket, one child per client,
// and the first and last steps of each child.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server_state.h"

#ifndef ZORVIK_VERSION
#define ZORVIK_VERSION "unknown"
#endif

static int ZORVIK_PORT = 49999;
// Set when the server is the first process of a PID namespace.
static int initProcess;

static const char usage[] =
    "usage: zorvikserve [-d] [-p PORT] [-b ADDRESS] [--data-ports LOW-HIGH]\n"
    "Serves files to clients on TCP PORT (default 49999) of every IPv4 interface,\n"
    "or of ADDRESS only.\n"
    "  -d                     write debug lines to the log on standard output\n"
    "  -p PORT                listen on PORT; 0 lets the system choose. PORT is the\n"
    "                         next argument: -p5001 and --port=5001 are ignored\n"
    "  -b, --bind=ADDRESS     listen on that dotted IPv4 address only, such as 127.0.0.1\n"
    "  --data-ports=LOW-HIGH  take data connections' ports from LOW to HIGH only; the\n"
    "                         range must hold another port than PORT, and ports below\n"
    "                         1024 need CAP_NET_BIND_SERVICE\n"
    "Clients are not authenticated: run it only where every client may read and\n"
    "create what this user may.\n";

// What follows the long option name in argument, "" or "=VALUE", where
// argument is "--" and that name or, as getopt_long takes it, any start of
// it ("--bi" for "--bind"); nullptr where it is not that option. The long
// names start with different letters, so no start is ambiguous.
static const char *longOption(const char *argument, const char *name)
{
    if (strncmp(argument, "--", 2) != 0)
        return nullptr;
    size_t length = strcspn(argument + 2, "=");
    if (length == 0 || length > strlen(name) || strncmp(argument + 2, name, length) != 0)
        return nullptr;
    return argument + 2 + length;
}

// Whether argv[*arg] is the option -letter or --name with its value in one
// of the forms getopt_long takes: "-b VALUE", "-bVALUE", "--bind VALUE",
// "--bind=VALUE". The value goes to *value, nullptr where the option is the
// last argument; *arg moves past a value that is an argument of its own,
// which is taken even where it looks like an option.
static int optionWithValue(char *argv[], int *arg, char letter, const char *name, const char **value)
{
    const char *argument = argv[*arg];
    const char *rest = longOption(argument, name);

    if (rest == nullptr && letter != '\0' && argument[0] == '-' && argument[1] == letter) {
        *value = argument[2] != '\0' ? argument + 2 : argv[++*arg];
        return 1;
    }
    if (rest == nullptr)
        return 0;
    *value = *rest == '=' ? rest + 1 : argv[++*arg];
    return 1;
}

// Whether argument is the option -letter or --name, which takes no value.
static int optionAlone(const char *argument, char letter, const char *name)
{
    const char *rest = longOption(argument, name);

    return (rest != nullptr && *rest == '\0') ||
           (argument[0] == '-' && argument[1] == letter && argument[2] == '\0');
}

// Errors that belong to one client's connection or to a passing shortage, not
// to the listening socket; the server goes on accepting after them.
static int isTransientAcceptError(int error)
{
    switch (error) {
    case ECONNABORTED: case EINTR: case EPROTO: case EPERM:
    case ENOBUFS: case ENOMEM: case EMFILE: case ENFILE:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
        return 1;
    default:
        return 0;
    }
}

// Out of descriptors or memory, accept fails at once again; pausing keeps the
// parent from spinning until the shortage passes.
static void pauseAfterAcceptError(int error)
{
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Exit code as the collecting line shows it: a signal shows as 128 plus its
// number, as a shell would.
static int exitCode(int childStatus)
{
    if (WIFEXITED(childStatus))
        return WEXITSTATUS(childStatus);
    if (WIFSIGNALED(childStatus))
        return 128 + WTERMSIG(childStatus);
    if (WIFSTOPPED(childStatus))
        return 128 + WSTOPSIG(childStatus);
    return childStatus;
}

// Collects every child that has ended, without waiting for any.
static void collectChildren(void)
{
    int childStatus;
    int childDone;

    while ((childDone = waitpid(-1, &childStatus, WNOHANG | WUNTRACED)) != 0) {
        if (childDone < 0) {
            if (errno == ECHILD)
                return;
            printf("Parent: Fatal error, waitpid by parent failed -> %s", strerror(errno));
            exit(-1);
        }
        if (debug)
            printf("Parent detected termination of child process %i, exit code: %i\n", childDone,
                   exitCode(childStatus));
    }
}

// A line still in the log's buffer would be written twice, by the parent
// and by the child. Each fork leaves the parent's pages shared with the
// child, each copied at the parent's next write to it; fflush on an empty
// buffer still writes stdout's state and its lock in libc's data, two
// copied pages per client for nothing.
static void flushBeforeFork(void)
{
    if (__fpending(stdout) > 0)
        fflush(stdout);
}

// An ended child holds its process slot (RLIMIT_NPROC, a unit's TasksMax)
// until it is collected, and an idle parent collects nobody: a fork refused
// for want of a slot is tried once more after a collecting pass. Returns
// fork's result.
static pid_t forkChild(void)
{
    flushBeforeFork();
    pid_t childPID = fork();
    if (childPID >= 0 || errno != EAGAIN)
        return childPID;
    collectChildren();
    flushBeforeFork();
    return fork();
}

// Descriptors 0 to 2 left closed by whoever started the server would go to
// the first socket or file opened, and log lines with them: into a stored
// file, or to a client as replies. /dev/null holds their places. Ends the
// process if it cannot be opened.
static void holdStandardDescriptors(void)
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; descriptor++) {
        if (fcntl(descriptor, F_GETFD) >= 0)
            continue;
        if (open("/dev/null", O_RDWR) != descriptor) {
            printf("Parent: Fatal error opening /dev/null for a closed standard descriptor -> %s\n",
                   strerror(errno));
            exit(-1);
        }
    }
}

// A descriptor left open by whoever started the server (a script's pipe)
// would pass to every child and listing program, and a reader of that pipe
// would wait for the last session to end. Where close_range is missing
// (before Linux 5.9) or refused (a seccomp filter), /proc/self/fd names the
// open ones: a close of every number up to the file limit takes minutes at a
// limit of 2^30, and misses a descriptor above a limit lowered after it was
// opened. Only without /proc is that loop left.
static void closeInheritedDescriptors(void)
{
    if (close_range(STDERR_FILENO + 1, ~0U, 0) == 0)
        return;
    DIR *openDescriptors = opendir("/proc/self/fd");
    if (openDescriptors != nullptr) {
        struct dirent *entry;
        while ((entry = readdir(openDescriptors)) != nullptr) {
            int descriptor = atoi(entry->d_name);
            if (descriptor > STDERR_FILENO && descriptor != dirfd(openDescriptors))
                close(descriptor);
        }
        closedir(openDescriptors);
        return;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        for (rlim_t descriptor = STDERR_FILENO + 1; descriptor < limit.rlim_cur; descriptor++)
            close((int)descriptor);
}

// A standard output that another program made non-blocking (an event loop
// sharing its pipe) would fail a log line that meets a full pipe, and the
// line would be lost. The flag belongs to the pipe's open file, so the other
// holders of that file see it cleared as well.
static void blockingStandardOutput(void)
{
    int flags = fcntl(STDOUT_FILENO, F_GETFL);

    if (flags >= 0 && (flags & O_NONBLOCK))
        (void)fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

// As the first process of a PID namespace (a container without an init) the
// server gets no default action for SIGTERM and SIGINT: the kernel drops
// them, and the runtime waits out its grace period before it kills every
// session. The handler ends the server as the default action would anywhere
// else, with the status a shell reports for that signal; the kernel then
// ends every other process of the namespace, the sessions too. The
// collecting pass already collects any child, so orphans that the kernel
// hands to the first process are collected with the server's own children.
static void endBySignal(int sig)
{
    _exit(128 + sig);
}

// The first name lookup of a process reads the name service's configuration
// (nsswitch.conf, resolv.conf, host.conf) and the hosts file, and looks for a
// caching daemon (nscd): where none runs, two failed connects, and a mark
// that spares the next lookups the look. Done once here, before any fork, all
// of it is inherited by every child, which then pays only for its client's
// lookup. The name looked up has a label longer than the 63 bytes that DNS
// allows, so that the resolver refuses to build a query for it and sends
// none: a lookup that reached a resolver that does not answer would hold up
// the start (ten seconds by default) for an answer that nobody needs.
static const char unqueryableName[] = "no-such-host-and-no-query-since-this-label-is-longer-than-dns-allows";

static void loadNameService(void)
{
    (void)gethostbyname(unqueryableName);
}

// The child's life: name the client, serve it, exit.
[[noreturn]] static void runChild(int listenSocket, int controlSocket,
                                  const struct sockaddr_in *clientAddress)
{
    char hostName[HOST_NAME_SIZE];

    close(listenSocket);
    if (initProcess) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
    }
    int childPID = getpid();
    if (debug)
        printf("Child %i: started\n", childPID);
    int hostEntry = getnameinfo((const struct sockaddr *)clientAddress, sizeof *clientAddress,
                                hostName, sizeof hostName, nullptr, 0, NI_NUMERICSERV);
    if (hostEntry != 0) {
        printf("Child %i: Translation of client hostname failed -> %s\n", childPID,
               gai_strerror(hostEntry));
        inet_ntop(AF_INET, &clientAddress->sin_addr, hostName, sizeof hostName);
        printf("Child %i: Client IP address -> %s\n", childPID, hostName);
    }
    printf("Child %i: Connection accepted from host %s\n", childPID, hostName);
    clientIPAddress = (int)clientAddress->sin_addr.s_addr;
    serverLoop(controlSocket, childPID);
    if (debug)
        printf("Child %i: exiting normally.\n", childPID);
    // Nothing is left to do at exit but the log's buffer.
    fflush(stdout);
    _exit(0);
}

// The parent's life from here on: accept a client, fork its child, collect
// the children that have ended. Not inlined, so that its frame lies below
// the caller's padding.
[[noreturn]] __attribute__((noinline)) static void acceptClients(int listenSocket)
{
    struct sockaddr_in clientAddress;
    socklen_t length = sizeof clientAddress;

    for (;;) {
        int controlSocket = accept(listenSocket, (struct sockaddr *)&clientAddress, &length);
        if (controlSocket < 0) {
            int error = errno;
            if (!isTransientAcceptError(error)) {
                printf("Parent: Fatal error accepting a connection -> %s\n", strerror(error));
                exit(-1);
            }
            printf("Parent: Error accepting a connection -> %s\n", strerror(error));
            pauseAfterAcceptError(error);
            continue;
        }
        if (debug)
            printf("Parent: accepted client connection with descriptor %i\n", controlSocket);

        pid_t childPID = forkChild();
        if (childPID == 0)
            runChild(listenSocket, controlSocket, &clientAddress);
        if (childPID < 0)
            printf("Parent: Error creating child process -> %s\n", strerror(errno));
        close(controlSocket);
        if (debug)
            printf("Parent: spawned child %i, waiting for new connection\n", childPID);
        collectChildren();
    }
}

// After each fork the parent's pages are shared with the child, and the
// first write to each is a fault and a copy of the page. The accept loop's
// stack, its calls included, takes a few hundred bytes; where the process's
// randomised stack start puts it across a page boundary, that is two copies
// per client instead of one. Started just below a page boundary, it stays
// within one page.
[[noreturn]] static void acceptClientsAtPageTop(int listenSocket)
{
    char here;
    size_t intoPage = (uintptr_t)&here % (uintptr_t)sysconf(_SC_PAGESIZE);
    volatile char pad[intoPage + 1];
    pad[0] = 0;
    (void)pad;
    acceptClients(listenSocket);
}

int main(int argc, char *argv[])
{
    struct sockaddr_in myAddress;
    int one = 1;
    int dataPortLow = 0;
    int dataPortHigh = 0;
    const char *value;

    holdStandardDescriptors();
    closeInheritedDescriptors();
    blockingStandardOutput();
    // The log must leave at once and whole, also into a pipe or a file, and
    // a peer that has gone must show as a failed write, not end the process;
    // so must a write past the operator's file-size limit. An inherited
    // SIGCHLD set to SIG_IGN would have the system reap the children itself,
    // out of the collecting pass's sight, and pass on to the listing program.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    if (getpid() == 1) {
        initProcess = 1;
        signal(SIGTERM, endBySignal);
        signal(SIGINT, endBySignal);
    }

    for (int arg = 1; arg < argc; arg++) {
        if (strcmp(argv[arg], "-d") == 0) {
            debug = 1;
        } else if (strcmp(argv[arg], "-p") == 0) {
            int num = parsePort(argv[++arg]);
            if (num < 0) {
                printf("Error getting port from command line -> %s", strerror(errno));
                exit(-1);
            }
            ZORVIK_PORT = num;
        } else if (optionWithValue(argv, &arg, 'b', "bind", &value)) {
            if (value == nullptr || inet_pton(AF_INET, value, &listenAddress) != 1) {
                printf("Error getting bind address from command line -> '%s' is not a dotted IPv4 address\n",
                       value ? value : "");
                exit(-1);
            }
        } else if (optionWithValue(argv, &arg, '\0', "data-ports", &value)) {
            if (parsePortRange(value, &dataPortLow, &dataPortHigh) < 0) {
                printf("Error getting data port range from command line -> %s\n", strerror(errno));
                exit(-1);
            }
        } else if (optionAlone(argv[arg], 'h', "help")) {
            fputs(usage, stdout);
            exit(0);
        } else if (optionAlone(argv[arg], 'V', "version")) {
            puts("zorvikserve " ZORVIK_VERSION);
            exit(0);
        }
    }
    checkDataPorts(dataPortLow, dataPortHigh, ZORVIK_PORT);
    if (debug)
        printf("Parent: Debug output enabled.\n");
    // What every child needs and would otherwise look up for itself.
    setDataPorts(dataPortLow, dataPortHigh, ZORVIK_PORT);
    loadNameService();
    findListingProgram();

    int listenSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (listenSocket < 0) {
        printf("Parent: Fatal error creating socket -> %s\n", strerror(errno));
        exit(-1);
    }
    if (debug)
        printf("Parent: socket created with descriptor %i\n", listenSocket);

    // A restarted server must be able to bind while connections of the last
    // one linger in TIME_WAIT; a live listener on the port still refuses it.
    (void)setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    memset(&myAddress, 0, sizeof myAddress);
    myAddress.sin_family = AF_INET;
    myAddress.sin_port = htons((uint16_t)ZORVIK_PORT);
    myAddress.sin_addr.s_addr = listenAddress;
    if (bind(listenSocket, (struct sockaddr *)&myAddress, sizeof myAddress) < 0) {
        printf("Parent: Fatal error binding socket to port %i -> %s\n", ZORVIK_PORT, strerror(errno));
        exit(-1);
    }
    if (debug)
        printf("Parent: socket bound to port %i\n", ZORVIK_PORT);

    // A deep queue, so that a burst of clients is not dropped by the kernel
    // while the parent forks.
    if (listen(listenSocket, SOMAXCONN) < 0) {
        printf("Parent: Fatal error listening to socket -> %s\n", strerror(errno));
        exit(-1);
    }
    if (debug)
        printf("Parent: listening with connection queue of %i\n", SOMAXCONN);
    keepAlive(listenSocket);
    notifyReady(listenSocket);

    acceptClientsAtPageTop(listenSocket);
}
