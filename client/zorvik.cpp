// zorvik: a session of commands against a zorvikserve server, from the
// command line, a batch file or an interactive prompt, ending with a
// Unix-conventional exit status. See usage() for the commands.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "local_files.h"
#include "prompt.h"

namespace {

using zorvik::exitUsage;

const char usageLines[] = "usage: zorvik [-p PORT] [-t SECONDS] [-q] [-f] [-v] HOST COMMAND [ARG]...\n"
                          "       zorvik [-p PORT] [-t SECONDS] [-q] [-f] [-v] -b FILE HOST\n"
                          "       zorvik [-p PORT] [-t SECONDS] [-q] [-f] [-v] HOST\n";

void usage()
{
    std::fputs(usageLines, stdout);
    std::fputs("Runs the commands in order in one session with the server on HOST (a name or\n"
               "a dotted IPv4 address) and stops at the first one that fails. With -b the\n"
               "commands come from FILE, one a line; with no command on a terminal, from an\n"
               "interactive prompt.\n"
               "\n"
               "Commands:\n",
               stdout);
    std::fputs(zorvik::commandHelp(), stdout);
    std::fputs("\n"
               "Options:\n"
               "  -p, --port PORT     the server's port (default 49999)\n"
               "  -t, --timeout SECONDS\n"
               "                      time limit to connect, for each reply, and for a data\n"
               "                      connection on which nothing arrives (default 30)\n"
               "  -q, --quiet         no progress meter\n"
               "  -f, --force         let get replace an existing local file\n"
               "  -v, --verbose       print every line sent and received on standard error\n"
               "  -b, --batch FILE    run the commands in FILE (- for standard input)\n"
               "  -h, --help          print this text\n"
               "  -V, --version       print the version\n"
               "\n"
               "Exit status: 0 every command succeeded, 1 the server refused a command,\n"
               "2 the connection or the protocol failed, 3 a local file error, 64 a usage error.\n",
               stdout);
}

[[noreturn]] void usageHint()
{
    std::fputs("Try 'zorvik --help' for more information.\n", stderr);
    std::exit(exitUsage);
}

// why quotes names as they were given, which may hold any byte: shown as
// \xHH outside printable ASCII, so that a BOM or a no-break space is seen.
[[noreturn]] void usageError(const std::string &why)
{
    std::fprintf(stderr, "zorvik: %s\n", zorvik::visible(why).c_str());
    usageHint();
}

long parseNumber(const char *text, long least, long most, const char *what)
{
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < least || value > most)
        usageError(std::string("bad ") + what + " '" + text + "'");
    return value;
}

// A program started with one of its standard descriptors closed would get
// its control socket as that descriptor, and then send its output, or its
// messages, to the server as commands. /dev/null takes its place, open in
// the direction that makes a use fail as the closed descriptor did: a read of
// standard input, a write of standard output or error.
void openClosedStandardDescriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int null = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (null != fd) {
            // Nothing can be said safely: the descriptor to say it on is unusable.
            std::_Exit(zorvik::exitStatus(zorvik::ErrorKind::local));
        }
    }
}

void noteSignal(int signal)
{
    if (zorvik::interruptSignal == 0) {
        zorvik::interruptSignal = signal;
        return;
    }
    // A second signal while the first one's clean-up runs: end at once, and
    // still leave no temporary file.
    zorvik::removeTemporaryFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The signals that end the program cleanly, each only when it was not
// ignored at start: nohup and a shell's background jobs ignore some on
// purpose, and an ignored signal must stay ignored.
void catchSignals()
{
    // A reader that goes away (cat into head) shows up as a failed write, and
    // a file that outgrows the size limit (ulimit -f) too, so that the
    // temporary file is removed.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = noteSignal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a wait in progress ends with EINTR.
        action.sa_flags = 0;
        sigaction(signal, &action, nullptr);
    }
}

// Ends the program as the signal that interrupted it would have.
[[noreturn]] void dieOf(int signal)
{
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

// The whole batch, read before anything is sent. A file that opens but
// cannot be read (a directory) is as much a local error as one that does
// not open.
std::vector<zorvik::Command> readBatch(const std::string &file)
{
    zorvik::Fd owned;
    int fd = STDIN_FILENO;
    if (file != "-") {
        owned.reset(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        fd = owned.get();
    }
    std::string all;
    char buffer[65536];
    ssize_t count = fd < 0 ? -1 : 0;
    while (fd >= 0 && (count = zorvik::readSome(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(count));
    if (count < 0 && zorvik::interruptSignal != 0)
        dieOf(zorvik::interruptSignal);
    if (count < 0) {
        std::fprintf(stderr, "zorvik: batch file %s: %s\n", file.c_str(), std::strerror(errno));
        std::exit(zorvik::exitStatus(zorvik::ErrorKind::local));
    }
    std::istringstream lines(all);
    std::vector<zorvik::Command> commands;
    std::string line;
    for (int number = 1; std::getline(lines, line); number++) {
        std::optional<zorvik::Command> command;
        std::string error = zorvik::parseLine(line, zorvik::Origin::batch, file == "-", command);
        if (!error.empty())
            usageError("batch line " + std::to_string(number) + ": " + error);
        if (command)
            commands.push_back(*command);
    }
    return commands;
}

}  // namespace

int main(int argc, char **argv)
{
    openClosedStandardDescriptors();
    catchSignals();

    zorvik::Options options;
    std::string batch;
    bool haveBatch = false;
    static const struct option longOptions[] = {
        {"port", required_argument, nullptr, 'p'},    {"timeout", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},         {"force", no_argument, nullptr, 'f'},
        {"verbose", no_argument, nullptr, 'v'},       {"batch", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // "+": options only before HOST, so that command arguments are never
    // taken for options. getopt_long words the errors of the options
    // themselves as every such program does, under the program's name
    // rather than the path it was started by.
    static char programName[] = "zorvik";
    argv[0] = programName;
    int option;
    while ((option = getopt_long(argc, argv, "+p:t:qfvb:hV", longOptions, nullptr)) != -1) {
        switch (option) {
        case 'p':
            options.port = static_cast<int>(parseNumber(optarg, 1, 65535, "port"));
            break;
        case 't':
            options.timeout = std::chrono::seconds(parseNumber(optarg, 1, 86400, "time limit"));
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'f':
            options.force = true;
            break;
        case 'v':
            options.verbose = true;
            break;
        case 'b':
            batch = optarg;
            haveBatch = true;
            break;
        case 'h':
            usage();
            return 0;
        case 'V':
            std::printf("zorvik %s\nline editing: %s\n", ZORVIK_VERSION, zorvik::lineEditing());
            return 0;
        default:
            usageHint();
        }
    }
    if (optind >= argc)
        usageError("no host given");
    options.host = argv[optind];
    if (options.host.empty())
        usageError("empty host");

    std::vector<zorvik::Command> commands;
    std::vector<std::string> words(argv + optind + 1, argv + argc);
    for (size_t pos = 0; pos < words.size();) {
        zorvik::Command command;
        std::string error = zorvik::parseCommand(words, pos, zorvik::Origin::commandLine, false, command);
        if (!error.empty())
            usageError(error);
        commands.push_back(command);
    }
    if (haveBatch && !commands.empty())
        usageError("commands after the host and -b together");
    if (haveBatch)
        commands = readBatch(batch);
    bool interactive = !haveBatch && commands.empty();
    if (interactive && !isatty(STDIN_FILENO))
        usageError("no command given, and standard input is not a terminal");
    options.atPrompt = interactive;

    zorvik::Runner runner(options);
    int status = runner.connect();
    if (status != 0) {
        if (runner.interruption() != 0)
            dieOf(runner.interruption());
        return status;
    }
    if (interactive) {
        status = zorvik::interactiveSession(runner);
        if (zorvik::interruptSignal != 0)
            dieOf(zorvik::interruptSignal);
        return status;
    }
    for (const zorvik::Command &c : commands) {
        if (c.word == "quit")
            break;
        int result = runner.run(c);
        if (runner.interruption() != 0) {
            // The server learns of the end at once instead of at its time limit.
            runner.quit();
            dieOf(runner.interruption());
        }
        if (result == 0 || (c.passOver && !runner.lost() && !runner.outputGone() && !runner.earlierFailed()))
            continue;
        status = result;
        break;
    }
    // Q ends every session, after a failure too.
    int quit = runner.quit();
    if (zorvik::interruptSignal != 0)
        dieOf(zorvik::interruptSignal);
    if (status == 0)
        status = quit;
    if (runner.outputGone())
        dieOf(SIGPIPE);
    if (std::fflush(stdout) != 0 && status == 0) {
        if (errno == EPIPE)
            dieOf(SIGPIPE);
        std::fprintf(stderr, "zorvik: standard output: %s\n", std::strerror(errno));
        status = zorvik::exitStatus(zorvik::ErrorKind::local);
    }
    return status;
}
