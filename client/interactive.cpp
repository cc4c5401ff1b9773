// The interactive session: one command a line from the prompt, until quit,
// the end of input or a signal that ends the program. The prompt's own
// commands (pwd, lpwd, lls, !, exit, bye, ?) run here; the others go to the
// Runner like those of a batch.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "completion.h"
#include "prompt.h"

namespace zorvik {

namespace {

const char promptHelp[] = "  help, ?      print this text\n"
                          "  pwd          print the cd commands that led to the session's directory\n"
                          "  lpwd         print the local directory\n"
                          "  lls [ARG]... list local files: ls with the arguments\n"
                          "  !COMMAND     run COMMAND in the local shell; ! alone starts a shell\n"
                          "  quit, exit, bye\n"
                          "               end the session (so does the end of input)\n";

// Runs a local program and waits for it. A Ctrl-C at the terminal reaches
// it and the session alike: it ends the program, the session goes on.
void runLocal(const std::vector<std::string> &args, const char *what)
{
    std::fflush(stdout);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "zorvik: %s: %s\n", what, std::strerror(errno));
        return;
    }
    if (pid == 0) {
        // An ignored signal stays ignored across exec; a pipe into head must
        // end the program as it does elsewhere.
        std::signal(SIGPIPE, SIG_DFL);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "zorvik: %s: %s: %s\n", what, argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (interruptSignal == SIGINT)
        interruptSignal = 0;
}

// "!COMMAND" runs COMMAND with sh -c; "!" alone the user's shell.
void shellEscape(const std::string &command)
{
    const char *shell = std::getenv("SHELL");
    if (command.find_first_not_of(" \t") == std::string::npos)
        runLocal({shell != nullptr && *shell != '\0' ? shell : "/bin/sh"}, "!");
    else
        runLocal({"/bin/sh", "-c", command}, "!");
}

void printDirectories(const std::vector<std::string> &directories)
{
    if (directories.empty())
        std::puts("(no cd yet: the directory the server starts sessions in)");
    for (const std::string &dir : directories)
        std::printf("cd %s\n", shown(dir).c_str());
}

void printLocalDirectory()
{
    char *dir = ::getcwd(nullptr, 0);
    if (dir == nullptr) {
        std::fprintf(stderr, "zorvik: lpwd: %s\n", std::strerror(errno));
        return;
    }
    std::printf("%s\n", shown(dir).c_str());
    std::free(dir);
}

// The prompt's own commands; false for a command the Runner carries out.
bool runAtPrompt(const Command &command, const Runner &runner)
{
    if (command.word == "help" || command.word == "?") {
        std::fputs(commandHelp(), stdout);
        std::fputs(promptHelp, stdout);
    } else if (command.word == "pwd") {
        printDirectories(runner.directories());
    } else if (command.word == "lpwd") {
        printLocalDirectory();
    } else if (command.word == "lls") {
        std::vector<std::string> args{"ls"};
        args.insert(args.end(), command.args.begin(), command.args.end());
        runLocal(args, "lls");
    } else {
        return false;
    }
    std::fflush(stdout);
    return true;
}

bool isQuit(const std::string &word) { return word == "quit" || word == "exit" || word == "bye"; }

}  // namespace

FILE *promptStream()
{
    static FILE *stream = nullptr;
    if (stream != nullptr)
        return stream;
    if (isatty(STDOUT_FILENO))
        stream = stdout;
    else if (isatty(STDERR_FILENO))
        stream = stderr;
    else
        stream = std::fopen("/dev/tty", "we");
    if (stream == nullptr)
        stream = stdout;
    return stream;
}

int interactiveSession(Runner &runner)
{
    // Typed characters and shown names are the locale's: in the C locale
    // libedit would drop every byte of a UTF-8 name outside ASCII.
    std::setlocale(LC_CTYPE, "");
    openPrompt(runner);
    std::string line;
    int status = -1;
    while (status < 0 && readPromptLine(line)) {
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '!') {
            rememberLine(line);
            shellEscape(line.substr(first + 1));
            continue;
        }
        std::optional<Command> command;
        std::string error = parseLine(line, Origin::prompt, true, command);
        if (!command && error.empty())
            continue;
        rememberLine(line);
        if (!error.empty()) {
            std::fprintf(stderr, "zorvik: %s\n", error.c_str());
            continue;
        }
        if (isQuit(command->word))
            break;
        if (runAtPrompt(*command, runner))
            continue;
        // A connection the server closed while the prompt waited is opened
        // again, in the same directory, by this command.
        runner.dropClosedConnection();
        runner.run(*command);
        if (command->word == "put" || command->word == "mput")
            forgetRemoteNames();
        if (runner.interruption() == SIGINT || interruptSignal == SIGINT)
            interruptSignal = 0;
        if (!runner.lost() && interruptSignal == 0) {
            // Nothing follows at once at the prompt: a transfer is confirmed
            // now. Ctrl-C during the probe returns to the prompt as well.
            runner.settle();
            if (interruptSignal == SIGINT)
                interruptSignal = 0;
        }
        if (runner.lost())
            status = exitStatus(ErrorKind::connection);
        else if (interruptSignal != 0)
            break;
    }
    closePrompt();
    return status >= 0 ? status : runner.quit();
}

}  // namespace zorvik
