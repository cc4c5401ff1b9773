#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "server_process.h"

namespace zt {

namespace {

using Clock = std::chrono::steady_clock;

int millisLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Terminal::Terminal(const std::string &binary, const std::vector<std::string> &args, const std::string &dir,
                   const TerminalOptions &options)
{
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ != 0) {
        // Not held by the programs that later tests start.
        if (master_ >= 0)
            fcntl(master_, F_SETFD, FD_CLOEXEC);
        return;
    }
    if (chdir(dir.c_str()) < 0)
        _exit(127);
    setenv("TERM", "dumb", 1);
    for (const auto &[name, value] : options.environment)
        setenv(name.c_str(), value.c_str(), 1);
    if (!options.outputFile.empty()) {
        int fd = open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            _exit(127);
        close(fd);
    }
    execv(cargv[0], cargv.data());
    _exit(127);
}

Terminal::~Terminal()
{
    if (pid_ > 0 && !reaped_) {
        signalProcess(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
        close(master_);
}

void Terminal::type(const std::string &keys)
{
    auto deadline = Clock::now() + 10s;
    size_t done = 0;
    while (done < keys.size() && master_ >= 0) {
        struct pollfd p = {master_, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, millisLeft(deadline)) <= 0)
            return;
        if (p.revents & POLLIN) {
            char buffer[4096];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                return;
            output_.append(buffer, static_cast<size_t>(n));
        }
        if (p.revents & POLLOUT) {
            // A little at a time: the terminal's input queue is small.
            size_t chunk = std::min<size_t>(keys.size() - done, 256);
            ssize_t n = write(master_, keys.data() + done, chunk);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            if (n > 0)
                done += static_cast<size_t>(n);
        }
    }
}

bool Terminal::expect(const std::string &text, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        size_t at = output_.find(text, seen_);
        if (at != std::string::npos) {
            seen_ = at + text.size();
            return true;
        }
        if (!readSome(deadline))
            return false;
    }
}

bool Terminal::expectLine(const std::string &text, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The line end before text may be consumed already.
        size_t from = seen_ > 0 ? seen_ - 1 : 0;
        size_t at = output_.find("\n" + text, from);
        if (at != std::string::npos) {
            seen_ = at + 1 + text.size();
            return true;
        }
        if (!readSome(deadline))
            return false;
    }
}

std::string Terminal::rest(Millis wait)
{
    auto deadline = Clock::now() + wait;
    while (readSome(deadline)) {
    }
    return output_.substr(seen_);
}

int Terminal::finish(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    while (readSome(deadline)) {
    }
    int status = 0;
    bool ended = reap(pid_, status, deadline);
    reaped_ = true;
    if (ended && WIFSIGNALED(status))
        signal_ = WTERMSIG(status);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Terminal::readSome(Clock::time_point deadline)
{
    if (master_ < 0)
        return false;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, millisLeft(deadline)) <= 0)
        return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace zt
