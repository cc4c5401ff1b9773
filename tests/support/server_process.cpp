#include "server_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>

#include "log_lines.h"
#include "procfs.h"
#include "raw_client.h"

namespace zt {

// ---- The server process ----

std::string serverBinary()
{
    const char *chosen = getenv("ZORVIKSERVE");
    if (!chosen || !*chosen)
        return ZORVIKSERVE_BINARY;
    // The server runs in its scratch directory, so a relative path is made
    // absolute here, where it was meant.
    std::string path = std::filesystem::absolute(chosen).string();
    // This marks the test as failed but does not end it; the path is returned all the same.
    if (access(path.c_str(), X_OK) != 0)
        ADD_FAILURE() << "ZORVIKSERVE=" << chosen << " is not an executable file";
    return path;
}

ServerProcess::Options ServerProcess::debug(std::string binary)
{
    Options options;
    options.args = {"-d"};
    options.binary = std::move(binary);
    return options;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) : options_(std::move(options))
{
    if (options_.binary.empty())
        options_.binary = serverBinary();
}

// Stopped here, its sessions too, while its directory is still there.
ServerProcess::~ServerProcess()
{
    stop();
    endLeftovers();
}

bool ServerProcess::start(Millis timeout)
{
    bool up = false;
    // A port found free can be taken by another process's socket before the
    // server binds it, more often while other tests load the machine; when
    // the port was ours to choose, choose again.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (!launch())
            return false;
        // An exit ends the wait too, so a server that dies at once does not use up the timeout.
        // The second running() tells the two outcomes apart. The timeout counts anew for each
        // attempt.
        up = eventually([&] { return !running() || listeningPort(0, port_) > 0; }, timeout) && running();
        if (up || !options_.withPort || options_.port > 0 ||
            log().find("Parent: Fatal error binding socket to port") == std::string::npos)
            break;
    }
    if (!up)
        std::cerr << "server did not come up; log:\n" << log() << "\nstderr:\n" << errors() << "\n";
    return up;
}

int ServerProcess::runToExit(Millis timeout)
{
    if (!launch())
        return -1;
    return waitForExit(timeout);
}

bool ServerProcess::launch()
{
    Launch launch = options_.launch;
    launch.argv.clear();
    std::string binary = options_.binary;
    if (options_.user != 0) {
        // A build under a directory only its owner may enter (a home
        // directory, /root) is out of that user's reach: the server runs
        // from a copy of its own.
        if (!copy_) {
            copy_ = std::make_unique<TempDir>();
            std::error_code error;
            std::filesystem::copy_file(binary, copy_->path() + "/zorvikserve", error);
            if (error) {
                ADD_FAILURE() << "cannot copy " << binary << ": " << error.message();
                return false;
            }
            chmod(copy_->path().c_str(), 0755);
            chmod((copy_->path() + "/zorvikserve").c_str(), 0755);
            if (chown(dir().c_str(), options_.user, options_.user) != 0) {
                ADD_FAILURE() << "cannot give " << dir() << " to uid " << options_.user << ": " << strerror(errno);
                return false;
            }
        }
        binary = copy_->path() + "/zorvikserve";
        // A process whose user changed is not dumpable, and the leak checker
        // of a sanitized build cannot inspect it; everything else it checks
        // still runs.
        const char *asan = getenv("ASAN_OPTIONS");
        std::string id = std::to_string(options_.user);
        launch.argv = {"env", "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0",
                       "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    launch.argv.insert(launch.argv.end(), options_.wrapper.begin(), options_.wrapper.end());
    launch.argv.push_back(binary);
    launch.argv.insert(launch.argv.end(), options_.args.begin(), options_.args.end());
    if (options_.withPort) {
        port_ = options_.port > 0 ? options_.port : freePort();
        launch.argv.push_back("-p");
        launch.argv.push_back(std::to_string(port_));
    }
    launch.dir = dir();
    launch.out = options_.standardOutput >= 0 ? Stream::toDescriptor(options_.standardOutput)
                                              : Stream::toFile(path("server.log"));
    launch.err = Stream::toFile(path("server.err"));
    return Process::start(launch);
}

std::string ServerProcess::log() const { return readFile(path("server.log")); }
std::vector<std::string> ServerProcess::logLines() const { return splitLines(log()); }
std::string ServerProcess::errors() const { return readFile(path("server.err")); }

bool ServerProcess::waitForLine(const std::string &line, Millis timeout) const
{
    return waitForLine(lineIs(line), timeout);
}

bool ServerProcess::waitForLineContaining(const std::string &part, Millis timeout) const
{
    return waitForLine(lineHolding(part), timeout);
}

bool ServerProcess::waitForLine(const LineMatch &match, Millis timeout) const
{
    return waitForFileLine(path("server.log"), match, timeout, [this] { return hasEnded(); });
}

int ServerProcess::countLines(const std::string &line) const { return countLines(lineIs(line)); }

int ServerProcess::countLines(const LineMatch &match) const { return zt::countLines(logLines(), match); }

std::vector<std::string> ServerProcess::linesOf(pid_t pid) const
{
    // The colon in a prefix such as "Child 12: " keeps pid 12 from matching the lines of 123.
    std::string prefix = pid ? childLine(pid, "") : "Parent";
    std::vector<std::string> lines;
    for (auto &l : logLines())
        if (l.rfind(prefix, 0) == 0)
            lines.push_back(l);
    return lines;
}

std::vector<std::string> ServerProcess::textsOf(pid_t child) const
{
    // Cutting by length works because linesOf() returns only lines with this prefix. The pid must
    // be a real one: for 0 linesOf() selects the parent's lines instead.
    size_t prefix = childLine(child, "").size();
    std::vector<std::string> texts;
    for (auto &l : linesOf(child))
        texts.push_back(l.substr(prefix));
    return texts;
}

std::vector<pid_t> ServerProcess::childPids() const
{
    static const std::regex accepted(R"(^Child (\d+): Connection accepted from host .*$)");
    std::vector<pid_t> pids;
    std::smatch m;
    for (auto &l : logLines())
        if (std::regex_match(l, m, accepted))
            pids.push_back(std::stoi(m[1]));
    return pids;
}

pid_t ServerProcess::waitForChild(size_t n, Millis timeout) const
{
    std::vector<pid_t> pids;
    // n counts from 1, since the result is element n - 1. The last poll leaves its list in pids
    // for that lookup.
    if (!eventually([&] { return (pids = childPids()).size() >= n; }, timeout))
        return -1;
    return pids[n - 1];
}

int ServerProcess::waitForExit(Millis timeout)
{
    if (!wait(timeout))
        return -1;
    // A server ended by signal 9 gives 137, as in a shell, which keeps it apart from ordinary
    // small exit codes.
    return termSignal() ? 128 + termSignal() : exitCode();
}

}  // namespace zt
