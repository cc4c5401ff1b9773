// The server under test as a process: its scratch directory, its port, its
// log, and the signals a test sends it. Includes what a server's test needs
// besides: process.h, scratch.h and lab.h.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "deadline.h"
#include "lab.h"
#include "log_lines.h"
#include "process.h"
#include "scratch.h"

namespace zt {

// ---- The server process ----

// The server under test: the one built next to the tests (the build passes
// its path in), or the one the environment variable ZORVIKSERVE names, such
// as an installed copy.
std::string serverBinary();

// One server process. Its working directory is a fresh TempDir, its standard
// output goes to server.log there and its standard error to server.err.
class ServerProcess : public Process {
  public:
    struct Options {
        std::vector<std::string> args;  // after the program name; "-p PORT" is added unless withPort is false
        bool withPort = true;
        std::string binary;             // defaults to serverBinary()
        std::vector<std::string> wrapper; // a command that runs the server, e.g. {"prlimit", "--fsize=4096"}
        int port = 0;                     // with withPort: this port instead of a free one
        int standardOutput = -1;          // a descriptor for the server's standard output in place of server.log
        // Runs the server (inside wrapper) as this unprivileged uid and gid,
        // which needs root; 0 runs it as the test. The server is then a copy
        // in a scratch directory that user can reach, whatever directory the
        // build is in, and its own directory is that user's.
        uid_t user = 0;
        // The rest of how it starts, as for any program: its environment,
        // signals ignored from the start, limits. Its argv, directory and
        // streams are the server's.
        Launch launch;
    };

    // Options with -d, for the debug lines.
    static Options debug(std::string binary = "");

    ServerProcess();  // default options: no -d
    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts the server and waits until it listens or exits. False (with the
    // log in the test output) when it did not come up.
    bool start(Millis timeout = 10s);
    // Starts it and waits for it to exit; returns its exit status, -1 on timeout.
    int runToExit(Millis timeout = 10s);
    // Starts it and returns at once, for a port the harness did not choose
    // and so cannot wait for. False when it could not be forked.
    bool launch();

    int port() const { return port_; }
    const std::string &dir() const { return dir_.path(); }
    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

    std::string log() const;
    std::vector<std::string> logLines() const;
    std::string errors() const;  // the server's standard error
    // Waits for a whole log line equal to line, or containing part.
    bool waitForLine(const std::string &line, Millis timeout = 10s) const;
    bool waitForLineContaining(const std::string &part, Millis timeout = 10s) const;
    // Waits for a whole log line that match accepts (lineOfFormat, ...).
    bool waitForLine(const LineMatch &match, Millis timeout = 10s) const;
    // How many whole log lines equal line, or match accepts.
    int countLines(const std::string &line) const;
    int countLines(const LineMatch &match) const;
    // The whole log lines of one process, in order: a child's by its pid,
    // the parent's for 0.
    std::vector<std::string> linesOf(pid_t pid) const;
    // What a child wrote, each line without its "Child PID: ".
    std::vector<std::string> textsOf(pid_t child) const;
    // The pids of the children in the order their clients were accepted,
    // read from the always-written "Connection accepted" lines.
    std::vector<pid_t> childPids() const;
    // Waits until n clients have been accepted; returns the n-th child's pid or -1.
    pid_t waitForChild(size_t n, Millis timeout = 10s) const;

    // Waits for the server to exit on its own: its exit status, 128 and the
    // signal that ended it, or -1 on timeout. Process::stop() ends it.
    int waitForExit(Millis timeout = 10s);

  private:
    Options options_;
    TempDir dir_;
    std::unique_ptr<TempDir> copy_;  // the server's copy for options_.user
    int port_ = 0;
};

}  // namespace zt
