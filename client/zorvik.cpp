// zorvik: runs a short session of commands against a zorvikserve server and
// ends with a Unix-conventional exit status. See usage() for the commands.
#include "zorvik_client.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int exitUsage = 64;

const char usageLine[] = "usage: zorvik [-p PORT] [-q] [-f] HOST COMMAND [ARG] [COMMAND [ARG]]...\n";

void usage(FILE *out)
{
    std::fputs(usageLine, out);
    std::fputs("Runs the commands in order in one session with the server on HOST (a name or\n"
               "a dotted IPv4 address) and stops at the first one that fails.\n"
               "\n"
               "Commands:\n"
               "  cd DIR       change the session's directory on the server\n"
               "  ls           print the server's listing of that directory\n"
               "  get REMOTE   fetch a file into the current directory under its base name\n"
               "  cat REMOTE   fetch a file to standard output\n"
               "  put LOCAL    store a local file on the server under its base name\n"
               "\n"
               "Options:\n"
               "  -p PORT      the server's port (default 49999)\n"
               "  -q           no progress meter\n"
               "  -f           let get replace an existing local file\n"
               "  -h, --help   print this text\n"
               "  --version    print the version\n"
               "\n"
               "Exit status: 0 every command succeeded, 1 the server refused a command,\n"
               "2 the connection or the protocol failed, 3 a local file error, 64 a usage error.\n",
               out);
}

[[noreturn]] void usageError(const std::string &why)
{
    std::fprintf(stderr, "zorvik: %s\n", why.c_str());
    std::fputs(usageLine, stderr);
    std::fputs("Try 'zorvik --help' for more information.\n", stderr);
    std::exit(exitUsage);
}

struct Command {
    std::string word;
    std::string arg;
    bool hasArg;
};

// Each command takes at most one argument and ls none, so the words parse
// without look-ahead. Everything is checked before anything is sent.
std::vector<Command> parseCommands(char **first, char **last)
{
    std::vector<Command> commands;
    for (char **p = first; p != last; ++p) {
        std::string word = *p;
        if (word == "ls") {
            commands.push_back({word, "", false});
            continue;
        }
        if (word != "cd" && word != "get" && word != "cat" && word != "put")
            usageError("unknown command '" + word + "'");
        if (p + 1 == last)
            usageError("'" + word + "' needs an argument");
        std::string arg = *++p;
        // What the server is sent: the letter and the name on one line of at
        // most 511 bytes.
        std::string sent = word == "put" ? zorvik::baseName(arg) : arg;
        if (sent.find('\n') != std::string::npos)
            usageError(word + ": a name cannot hold a newline");
        if (sent.size() > 510)
            usageError(word + ": the name is longer than the server takes (510 bytes)");
        if (word == "get") {
            std::string name = zorvik::baseName(arg);
            if (name.empty() || name == "." || name == "..")
                usageError("get " + arg + ": names no file to create here");
        }
        commands.push_back({word, arg, true});
    }
    if (commands.empty())
        usageError("no command given");
    return commands;
}

int parsePort(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long port = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || port < 1 || port > 65535)
        usageError(std::string("bad port '") + text + "'");
    return static_cast<int>(port);
}

std::string amount(double bytes)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string clock(double seconds)
{
    long s = static_cast<long>(std::min(seconds, 359999.0));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// The one-line meter on standard error: drawn over itself with a carriage
// return and cleared when the transfer is over, so that it never mixes with
// messages or ends up in a log.
class ProgressLine {
  public:
    void update(uint64_t moved, int64_t total)
    {
        auto now = std::chrono::steady_clock::now();
        if (moved == 0)
            start_ = now;
        double elapsed = std::chrono::duration<double>(now - start_).count();
        double rate = elapsed > 0 ? static_cast<double>(moved) / elapsed : 0;
        std::string line = "\r" + amount(static_cast<double>(moved)) + "  " + amount(rate) + "/s  " + clock(elapsed);
        if (total > 0) {
            // A file may grow while it is sent: never past 100 %.
            double done = std::min(static_cast<double>(moved) / static_cast<double>(total), 1.0);
            int percent = static_cast<int>(done * 100);
            line = "\r" + std::to_string(percent) + "%  " + line.substr(1);
            if (rate > 0 && static_cast<int64_t>(moved) < total)
                line += "  " + clock(static_cast<double>(total - static_cast<int64_t>(moved)) / rate) + " left";
        }
        line += "\033[K";
        std::fputs(line.c_str(), stderr);
        drawn_ = true;
    }
    void clear()
    {
        if (drawn_)
            std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool drawn_ = false;
};

zorvik::Result run(zorvik::Session &session, const Command &c, bool force)
{
    if (c.word == "cd")
        return session.cd(c.arg);
    if (c.word == "ls")
        return session.list(STDOUT_FILENO);
    if (c.word == "cat")
        return session.get(c.arg, STDOUT_FILENO);
    if (c.word == "put")
        return session.putFile(c.arg);
    std::string local = zorvik::baseName(c.arg);
    struct stat existing;
    if (!force && ::lstat(local.c_str(), &existing) == 0)
        return zorvik::Result::failure(zorvik::ErrorKind::local, "local file " + local + " exists (-f replaces it)");
    return session.getFile(c.arg, local, force);
}

// An interrupted get leaves no temporary file behind; the signal then ends
// the program as it would have.
void removeTemporaryFile(int signal)
{
    const char *path = zorvik::temporaryFile();
    if (*path != '\0')
        ::unlink(path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

int main(int argc, char **argv)
{
    // A reader that goes away (cat into head) shows up as a failed write,
    // so that the session still ends with Q.
    std::signal(SIGPIPE, SIG_IGN);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, removeTemporaryFile);

    int port = zorvik::defaultPort;
    bool quiet = false;
    bool force = false;
    static const struct option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // "+": options only before HOST, so that command arguments are never
    // taken for options.
    int option;
    while ((option = getopt_long(argc, argv, "+p:qfh", longOptions, nullptr)) != -1) {
        switch (option) {
        case 'p':
            port = parsePort(optarg);
            break;
        case 'q':
            quiet = true;
            break;
        case 'f':
            force = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            std::printf("zorvik %s\n", ZORVIK_VERSION);
            return 0;
        default:
            std::fputs(usageLine, stderr);
            return exitUsage;
        }
    }
    if (optind >= argc)
        usageError("no host given");
    std::string host = argv[optind];
    std::vector<Command> commands = parseCommands(argv + optind + 1, argv + argc);

    zorvik::Session session;
    ProgressLine meter;
    bool showMeter = !quiet && isatty(STDERR_FILENO);
    bool outputOnTerminal = isatty(STDOUT_FILENO);

    zorvik::Result connected = session.connect(host, port);
    if (!connected) {
        std::fprintf(stderr, "zorvik: connect %s: %s\n", host.c_str(), connected.message.c_str());
        return zorvik::exitStatus(connected.kind);
    }

    int status = 0;
    for (const Command &c : commands) {
        // ls and cat to a terminal: the meter would be drawn into the output.
        bool toOutput = c.word == "ls" || c.word == "cat";
        if (showMeter && !(toOutput && outputOnTerminal))
            session.setProgress([&meter](uint64_t moved, int64_t total) { meter.update(moved, total); });
        else
            session.setProgress(nullptr);
        zorvik::Result r = run(session, c, force);
        meter.clear();
        if (!r) {
            std::string name = c.hasArg ? c.word + " " + c.arg : c.word;
            std::fprintf(stderr, "zorvik: %s: %s\n", name.c_str(), r.message.c_str());
            status = zorvik::exitStatus(r.kind);
            break;
        }
    }
    // Q ends every session, after a failure too.
    zorvik::Result quit = session.quit();
    if (!quit && status == 0) {
        std::fprintf(stderr, "zorvik: quit: %s\n", quit.message.c_str());
        status = zorvik::exitStatus(quit.kind);
    }
    if (std::fflush(stdout) != 0 && status == 0) {
        std::fprintf(stderr, "zorvik: standard output: %s\n", std::strerror(errno));
        status = zorvik::exitStatus(zorvik::ErrorKind::local);
    }
    return status;
}
