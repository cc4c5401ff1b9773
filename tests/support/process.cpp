/*
 * Starts a program from a Launch with fork and exec, then follows it through a pidfd until its
 * wait status is collected. start() prepares arguments, environment, pipes and terminals in the
 * parent; the child only puts them in place and execs, or calls the body. running() is where a
 * Process reaps its child, so wait(), stop() and stopNow() all go through it, and the status
 * getters answer from what it stored. The free functions at the end signal, reap and clean up
 * processes by pid, outside of any Process the caller holds.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "procfs.h"

extern char **environ;

namespace zt {

namespace {

using Clock = std::chrono::steady_clock;

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool pidfdSignal(int pidfd, int sig) { return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// Climbs from pid through its parents. With the test at 100, a server at 200 and its session at
// 300, the walk 300, 200, 100 matches on the third look. parentOf() gives 0 for a process that is
// gone, which ends the loop as not own.
bool isOwn(pid_t pid)
{
    const pid_t self = getpid();
    // A chain of a few levels: the server, its session, a listing process.
    for (int depth = 0; depth < 16 && pid > 1; depth++, pid = parentOf(pid))
        if (pid == self)
            return true;
    return false;
}

void closeIfOpen(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    // Forgetting the number makes a second call harmless; otherwise it could close a descriptor
    // opened since under the same number.
    fd = -1;
}

}  // namespace

Process::~Process()
{
    // The pidfd must outlast this call, which signals and polls through it.
    stop();
    endLeftovers();
    for (int &end : ends_)
        closeIfOpen(end);
    closeIfOpen(pidfd_);
}

bool Process::start(const Launch &launch)
{
    // Started again (a server whose port was taken): the last run's ends go.
    stop();
    // Must run before leavesDaemons_ is overwritten below: it decides about the last run's
    // leftovers by the last run's setting.
    endLeftovers();
    for (int &end : ends_)
        closeIfOpen(end);
    closeIfOpen(pidfd_);

    // Everything the child needs is made here: between fork and exec a
    // process of a threaded test may only make system calls.
    std::vector<std::string> argv = launch.argv;
    // These pointers lead into the strings of argv, so argv must not change or go away before the
    // exec.
    std::vector<char *> cargv;
    for (std::string &arg : argv)
        cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        // Comparing with the equals sign included keeps longer names apart: setting HOME drops
        // "HOME=/root" but not "HOMEDIR=/x".
        bool replaced = false;
        for (auto &[name, value] : launch.env)
            replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    for (auto &[name, value] : launch.env)
        env.push_back(name + "=" + value);
    std::vector<char *> cenv;
    for (std::string &entry : env)
        cenv.push_back(entry.data());
    cenv.push_back(nullptr);

    const std::string name = launch.body ? "a function body" : launch.argv.empty() ? "" : launch.argv[0];
    const Stream *streams[3] = {&launch.in, &launch.out, &launch.err};
    int childEnds[3] = {-1, -1, -1};
    int controlling = -1;
    bool made = true;
    for (int i = 0; i < 3 && made; i++) {
        int ends[2];
        struct winsize size = {streams[i]->rows, streams[i]->columns, 0, 0};
        switch (streams[i]->kind) {
        case Stream::pipe:
        case Stream::unreadPipe:
            made = pipe2(ends, O_CLOEXEC) == 0;
            if (made) {
                // ends[0] is the reading end and ends[1] the writing one. For standard input the
                // test keeps the writing end, for output and error the reading end.
                ends_[i] = ends[i == 0 ? 1 : 0];
                childEnds[i] = ends[i == 0 ? 0 : 1];
            }
            // Closed before the fork, so that the child does not inherit a reader of its own pipe.
            if (made && streams[i]->kind == Stream::unreadPipe)
                closeIfOpen(ends_[i]);
            break;
        case Stream::pty:
            // The column count alone decides whether a size is set; rows given with zero columns
            // are not used.
            made = openpty(&ends_[i], &childEnds[i], nullptr, nullptr, size.ws_col ? &size : nullptr) == 0;
            if (made) {
                fcntl(ends_[i], F_SETFD, FD_CLOEXEC);
                fcntl(childEnds[i], F_SETFD, FD_CLOEXEC);
                // The first pty in the order input, output, error becomes the controlling terminal
                // if a new session is asked for.
                if (controlling < 0)
                    controlling = childEnds[i];
            }
            break;
        default:
            break;
        }
    }
    if (!made) {
        ADD_FAILURE() << "no pipe or pseudo-terminal for " << name << ": " << strerror(errno);
        for (int &end : childEnds)
            closeIfOpen(end);
        return false;
    }
    const struct rlimit fileSize = {static_cast<rlim_t>(launch.fileSizeLimit),
                                    static_cast<rlim_t>(launch.fileSizeLimit)};

    group_.make();
    leavesDaemons_ = launch.leavesDaemons;
    const char *join = group_.joinPath();
    // What stdio holds unwritten would be written twice, by the test and by
    // a body's process.
    fflush(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Into its group before it can start anything.
        if (join) {
            int fd = open(join, O_WRONLY | O_CLOEXEC);
            if (fd < 0 || write(fd, "0\n", 2) != 2)
                _exit(127);
            close(fd);
        }
        // A test that dies (a CTest timeout) takes what it started with it;
        // one that died before the prctl has left the child to another
        // parent. (The first process of a PID namespace sees 0.)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent && getppid() != 0)
            _exit(127);
        // The order matters: only a session leader without a controlling terminal can take one.
        if (launch.newSession && (setsid() < 0 || (controlling >= 0 && ioctl(controlling, TIOCSCTTY, 0) < 0)))
            _exit(127);
        // An end below 3 (the test runs with a standard descriptor closed)
        // would be overwritten by the dup2 of another stream.
        for (int &end : childEnds)
            if (end >= 0 && end < 3)
                end = fcntl(end, F_DUPFD, 3);
        // Filled in ascending order, so that a later stream can copy an earlier one. With output
        // to a file and error as output, round 1 puts the file on 1 and round 2 copies 1 to 2.
        for (int i = 0; i < 3; i++) {
            int fd = childEnds[i];
            switch (streams[i]->kind) {
            case Stream::null:
                // Opened without O_CLOEXEC: when the lowest free number is already i, no dup2
                // follows, and the descriptor itself has to survive the exec.
                fd = open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
                break;
            case Stream::file:
                fd = open(streams[i]->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
                break;
            case Stream::asInput:
                fd = 0;
                break;
            case Stream::asOutput:
                fd = 1;
                break;
            case Stream::inherit:
                fd = i;
                break;
            case Stream::descriptor:
                fd = streams[i]->fd;
                break;
            default:
                break;
            }
            // The copy dup2 makes does not carry close-on-exec, so a pipe or pty end stays open in
            // the program as 0, 1 or 2.
            if (fd < 0 || (fd != i && dup2(fd, i) < 0))
                _exit(127);
        }
        // Comes after the streams are opened, so a relative file path there is taken from the
        // test's directory, not from launch.dir.
        if (!launch.dir.empty() && chdir(launch.dir.c_str()) < 0)
            _exit(127);
        // A pipe end inherited by accident would keep that pipe's reader from seeing its end.
        if (!launch.body)
            close_range(3, ~0U, 0);
        for (int fd : launch.closed)
            close(fd);
        ::signal(SIGPIPE, SIG_DFL);
        // An ignored signal stays ignored across exec. Set after the SIGPIPE reset, so a launch
        // that lists SIGPIPE gets it ignored.
        for (int sig : launch.ignored)
            ::signal(sig, SIG_IGN);
        if (launch.fileSizeLimit >= 0 && setrlimit(RLIMIT_FSIZE, &fileSize) < 0)
            _exit(127);
        if (launch.body) {
            int code = launch.body();
            // _exit flushes no stdio buffers, so the body's output is written out here; in return
            // the test's exit handlers do not run a second time in the copy.
            fflush(nullptr);
            _exit(code);
        }
        execvpe(cargv[0], cargv.data(), cenv.data());
        // Reached only when the exec failed. The setup steps above fail with the same 127, so the
        // parent cannot tell which one it was.
        _exit(127);
    }
    // While the parent held a writing end too, reading the program's output would never come to
    // its end.
    for (int &end : childEnds)
        closeIfOpen(end);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot fork for " << name << ": " << strerror(errno);
        return false;
    }
    // Taken before anything could collect the child, so it is this child's.
    pidfd_ = pidfdOpen(pid_);
    // The start still counts as done: wait() falls back to short sleeps, while signal() has
    // nothing to send through and returns false.
    if (pidfd_ < 0)
        ADD_FAILURE() << "pidfd_open of " << name << " (" << pid_ << "): " << strerror(errno);
    collected_ = false;
    status_ = -1;
    return true;
}

bool Process::running()
{
    if (pid_ <= 0 || collected_)
        return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return true;
    status_ = status;
    collected_ = true;
    return false;
}

void Process::endLeftovers()
{
    if (leavesDaemons_)
        group_.release();
    else
        group_.end();
}

bool Process::hasEnded() const
{
    // Looks without collecting, so the status is left for running() to take.
    if (pid_ <= 0 || !group_.made())
        return false;
    struct pollfd p = {pidfd_, POLLIN, 0};
    bool ended = collected_ || (pidfd_ >= 0 && poll(&p, 1, 0) == 1);
    // The end is settled before the members are read; the other way round, a child forked in
    // between would be missed.
    return ended && group_.members().empty();
}

bool Process::wait(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    // Checked before the time left, so a timeout of zero still collects a program that has already
    // ended. A single poll lasts 50 ms at most: a timeout of 120 ms gives polls of up to 50, 50
    // and 20.
    while (running()) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // The pidfd becomes readable when the process ends.
        struct pollfd p = {pidfd_, POLLIN, 0};
        if (pidfd_ < 0 || poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) < 0)
            std::this_thread::sleep_for(2ms);
    }
    return pid_ > 0;
}


int Process::exitCode() const { return collected_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int Process::termSignal() const { return collected_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

bool Process::signal(int sig) { return pid_ > 0 && !collected_ && pidfd_ >= 0 && pidfdSignal(pidfd_, sig); }

void Process::stop(Millis grace)
{
    if (!running())
        return;
    signal(SIGTERM);
    if (!wait(grace))
        stopNow();
}

void Process::stopNow()
{
    if (!running())
        return;
    signal(SIGKILL);
    // SIGKILL takes effect only once the process leaves an uninterruptible wait in the kernel, so
    // this wait is bounded as well.
    if (!wait(60s))
        ADD_FAILURE() << "process " << pid_ << " outlived SIGKILL by a minute";
}

void Process::closeFd(int stream) { closeIfOpen(ends_[stream]); }

int Process::run(const Launch &launch, Millis timeout)
{
    Process process;
    // The Process is local, so returning also ends what the program left in its group, unless the
    // launch leaves daemons.
    if (!process.start(launch))
        return -1;
    if (!process.wait(timeout)) {
        process.stopNow();
        return -1;
    }
    return process.exitCode();
}

int Process::run(const Launch &launch, Millis timeout, std::string *output)
{
    auto deadline = Clock::now() + timeout;
    Launch piped = launch;
    piped.out = Stream::toPipe();
    Process process;
    if (!process.start(piped))
        return -1;
    // Read before waiting for the end: a program that writes more than the pipe holds would block
    // and never exit if nobody read. The pipe ends only when its last writer closes it, which may
    // be a child of the program.
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        struct pollfd p = {process.fd(1), POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[65536];
        ssize_t n = read(process.fd(1), chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
        if (n > 0)
            output->append(chunk, static_cast<size_t>(n));
    }
    // Reading and waiting share one deadline: of 10 s, 7 spent reading leave 3 here. What was read
    // stays in *output even when the result is -1.
    auto left = std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    if (!process.wait(left)) {
        process.stopNow();
        return -1;
    }
    return process.exitCode();
}

bool signalProcess(pid_t pid, int sig)
{
    if (pid <= 0) {
        ADD_FAILURE() << "refused to send signal " << sig << " to pid " << pid;
        return false;
    }
    // Held before the check: should pid end and its number go to another
    // process, the check may look at that one, but the signal still goes to
    // the process the pidfd names, or nowhere.
    int pidfd = pidfdOpen(pid);
    // A process that is already gone is no test failure, unlike the refusals above and below.
    if (pidfd < 0)
        return false;
    bool sent = false;
    if (!isOwn(pid))
        ADD_FAILURE() << "refused to send signal " << sig << " to pid " << pid << ", not a process of this test";
    else
        sent = pidfdSignal(pidfd, sig);
    ::close(pidfd);
    return sent;
}

// ---- Helpers of the same kind ----

bool reap(pid_t pid, int &status, std::chrono::steady_clock::time_point deadline)
{
    // waitpid would take 0 or a negative number for a whole set of children.
    if (pid <= 0)
        return false;
    // Tried before the deadline is looked at, so a child that has ended is reaped even when the
    // deadline has passed.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            signalProcess(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int runCommand(const std::vector<std::string> &argv, const std::string &errors)
{
    Launch launch;
    launch.argv = argv;
    launch.err = errors.empty() ? Stream::inherited() : Stream::toFile(errors);
    launch.leavesDaemons = true;
    return Process::run(launch, 30min);
}

ResumeGuard::~ResumeGuard()
{
    if (pid > 0)
        signalProcess(pid, SIGCONT);
}

void endOrphans(Millis idleWait)
{
    auto deadline = Clock::now() + idleWait;
    // Each round ends the program's children; their own children come to it
    // then, for the next round.
    for (int round = 0; round < 16; round++) {
        std::vector<ChildProcess> orphans = childrenOf(getpid());
        if (orphans.empty())
            return;
        // All of them must be idle in the same pass. The rounds share one deadline, so later ones
        // get only what is left, and whatever is still busy then is killed all the same.
        eventually(
            [&] {
                for (const ChildProcess &orphan : orphans)
                    if (!processIdle(orphan.pid))
                        return false;
                return true;
            },
            std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now())));
        for (const ChildProcess &orphan : orphans) {
            // A zombie needs only the waitpid below, which blocks until the killed ones have ended
            // too.
            if (orphan.state != 'Z')
                signalProcess(orphan.pid, SIGKILL);
            int status;
            waitpid(orphan.pid, &status, 0);
        }
    }
}

}  // namespace zt
