// A program a test runs, as one process of the test's own: started from a
// description, waited for with a deadline, stopped and always reaped. It
// holds a pidfd from the moment it is forked, so a signal meant for it can
// only ever reach it, never a process that later got its pid.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "lab.h"

namespace zt {

// Where one standard stream of a started process goes.
struct Stream {
    enum Kind { null, file, pipe, unreadPipe, pty, inherit, asInput, asOutput, descriptor };
    Kind kind = null;
    std::string path;  // for file
    int fd = -1;       // for descriptor
    unsigned short columns = 0, rows = 0;  // for pty; 0 leaves the size unset

    static Stream devNull() { return {}; }
    // A file, created or emptied, written in append mode.
    static Stream toFile(std::string path)
    {
        Stream s = of(file);
        s.path = std::move(path);
        return s;
    }
    // A descriptor of the test's (a pipe it reads, a socket), which stays its.
    static Stream toDescriptor(int fd)
    {
        Stream s = of(descriptor);
        s.fd = fd;
        return s;
    }
    // A pipe whose other end the test holds: Process::fd() gives it.
    static Stream toPipe() { return of(pipe); }
    // Standard output only: a pipe whose reading end is closed before the
    // program starts, so that its first write fails.
    static Stream toUnreadPipe() { return of(unreadPipe); }
    // The slave side of a pseudo-terminal of this stream's own, whose
    // master side Process::fd() gives; of columns by rows where given.
    static Stream toPty(unsigned short columns = 0, unsigned short rows = 0)
    {
        Stream s = of(pty);
        s.columns = columns;
        s.rows = rows;
        return s;
    }
    // The test's own.
    static Stream inherited() { return of(inherit); }
    // Wherever standard input (for a terminal on all three) or standard
    // output goes.
    static Stream sameAsInput() { return of(asInput); }
    static Stream sameAsOutput() { return of(asOutput); }

  private:
    static Stream of(Kind kind)
    {
        Stream s;
        s.kind = kind;
        return s;
    }
};

// What to start. The process keeps only its three standard streams open,
// but for a body.
struct Launch {
    std::vector<std::string> argv;  // argv[0] looked up on PATH
    // In place of argv: a function the forked process runs, whose result is
    // its exit status; it keeps the test's descriptors. Only for a test that
    // starts no thread first: the fork copies the calling thread alone.
    std::function<int()> body;
    std::string dir;                // working directory; "" for the test's own
    Stream in, out, err;            // /dev/null unless chosen
    std::vector<int> closed;        // standard descriptors closed before the program starts
    std::vector<int> ignored;       // signals ignored from the start
    std::vector<std::pair<std::string, std::string>> env;  // set in its environment
    bool newSession = false;        // setsid(), with its first pty as the controlling terminal
    // What it leaves running when it ends (a daemon it started, meant to
    // serve the test on) is ended with the test program instead of with
    // the Process.
    bool leavesDaemons = false;
    long long fileSizeLimit = -1;   // ulimit -f in bytes (soft and hard); -1 leaves it
};

class Process {
  public:
    Process() = default;
    explicit Process(const Launch &launch) { start(launch); }
    virtual ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Forks and execs; false when it could not be forked. The program dies
    // with the test (a CTest timeout takes it too): with the thread that
    // started it, so a thread that ends before its program must not start
    // it. A program that cannot be run exits with 127.
    bool start(const Launch &launch);

    // -1 once it is collected: the number may then be another process's.
    pid_t pid() const { return collected_ ? -1 : pid_; }
    // Whether it runs (collecting it, if it has just ended).
    bool running();
    // Whether it has ended and left nothing running in its group, so that
    // nothing of it can write a line any more: a wait for its output may
    // stop. Never true where the test has no cgroups (what it left behind
    // cannot be told there), nor before it is started.
    bool hasEnded() const;
    // Waits until it has ended and is collected; false past timeout.
    bool wait(Millis timeout);
    // Its wait status once collected: exitCode() for an exit, else -1;
    // termSignal() for the signal that ended it, else 0.
    int status() const { return status_; }
    int exitCode() const;
    int termSignal() const;
    // Sends sig through the pidfd; false once it is collected.
    bool signal(int sig);
    // SIGTERM, and SIGKILL past grace; collected either way.
    void stop(Millis grace = 5s);
    // SIGKILL, then collected.
    void stopNow();
    // Once it has ended: ends what it left running (a server's sessions, a
    // listing process), all at once, when each is idle; nothing where the
    // test has no cgroups, or for a launch that leaves daemons. The
    // destructor does it too.
    void endLeftovers();

    // The test's end of the pipe or pty of standard input (0), output (1)
    // or error (2); -1 when there is none. closeFd() closes it.
    int fd(int stream) const { return ends_[stream]; }
    void closeFd(int stream);

    // Runs launch to its end within timeout and returns its exit status:
    // 127 when argv[0] could not be run, -1 when it did not exit in time (it
    // is killed then) or died of a signal.
    static int run(const Launch &launch, Millis timeout = 120s);
    // The same with its standard output, read to its end, in *output.
    static int run(const Launch &launch, Millis timeout, std::string *output);

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int status_ = -1;
    bool collected_ = false;
    int ends_[3] = {-1, -1, -1};
    ProcessGroup group_;
    bool leavesDaemons_ = false;
};

// The one way a test signals a process it did not start itself through a
// Process: a server's session child, one of their children, the test itself.
// The pid is taken through a pidfd and must be this process or one of its
// descendants, so a pid that the machine gave to another program meanwhile
// is never signalled. A pid <= 0 (a process group, or for -1 every process
// on the machine) fails the test and sends nothing.
bool signalProcess(pid_t pid, int sig);

// Reaps pid, a child of this process, by deadline; past it, kills and reaps
// it and returns false.
bool reap(pid_t pid, int &status, std::chrono::steady_clock::time_point deadline);

// Runs argv to its end, its standard input and output on /dev/null and its
// standard error in the file errors ("" for the test's own). Its exit
// status: 127 when argv[0] could not be run, -1 when it did not exit. The
// daemons it starts (a script that brings up a service) stay until the test
// program ends.
int runCommand(const std::vector<std::string> &argv, const std::string &errors = "/dev/null");

// Sends SIGCONT to pid when it goes out of scope, so that a process a test
// stopped never outlives a failed assertion in the stopped state.
struct ResumeGuard {
    pid_t pid;
    ~ResumeGuard();
};

}  // namespace zt
