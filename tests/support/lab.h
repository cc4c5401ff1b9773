// The room a test program runs in, set up before main() while the program is
// still one thread. As root it gets a network namespace of its own (its
// loopback up, its own ports and TIME_WAIT table, 127.0.0.1 named by a hosts
// file of its own in a mount namespace of its own), and every process it
// starts through Process goes into a cgroup of that process's own, so that
// whatever the process leaves behind (a server's sessions) can be ended as
// a whole. Unprivileged, the program runs on the machine's loopback.
// CTest runs each test as a program of its own, so each test has its room.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "deadline.h"

namespace zt {

// Whether this program has a network namespace of its own.
bool ownNetwork();

// Ends the processes this program took in as their subreaper (what a test
// left where there are no cgroups), each once it is idle; at the program's
// end, when no Process is left, all its children are such. In process.cpp,
// with the one signalling routine.
void endOrphans(Millis idleWait);

// Every process a test program starts carries this in its environment: the
// name of the test run (the nearest ctest above it, or the program itself),
// so that the run's last test can tell whether anything of the run is left.
inline constexpr const char *runVariable = "ZORVIK_TEST_RUN";

// A cgroup for one started process and what it leaves behind. Without
// cgroups (unprivileged, no cgroup2 file system) it is empty and does
// nothing.
class ProcessGroup {
  public:
    ProcessGroup() = default;
    ~ProcessGroup() { end(); }
    ProcessGroup(const ProcessGroup &) = delete;
    ProcessGroup &operator=(const ProcessGroup &) = delete;

    // Makes a fresh cgroup; false when there is none to be had.
    bool make();
    // The cgroup.procs file a child writes "0" to (between fork and exec)
    // to join it; nullptr without one.
    const char *joinPath() const { return join_.empty() ? nullptr : join_.c_str(); }
    // Whether there is one.
    bool made() const { return !dir_.empty(); }
    // The processes in it now.
    std::vector<pid_t> members() const;
    // Ends everything in it, all at once, tracer and all, once each member
    // is idle (asleep or stopped, and traced by nothing): a process that is
    // still on its way out, in the sanitizer's leak check at its exit, is
    // let finish first. Then removes the cgroup.
    void end(Millis idleWait = 10s);
    // Leaves what is in it to the end of the program, which ends every
    // group still there.
    void release();

  private:
    std::string dir_;
    std::string join_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();
// Moves this process (and what it starts later) into a fresh network
// namespace with its loopback up, one more inside the program's own. False
// where that is not allowed.
bool privateLoopback();

}  // namespace zt
