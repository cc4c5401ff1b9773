// The test lab's helpers, all in tests/support; this header includes the
// first seven and adds the opening most tests share (OneClient), byName for
// parametrised suites and the usual ending (collectedWithCode).
//
//   process.h        Process: every program a test runs, from a Launch (argv,
//                    directory, each standard stream as /dev/null, a file, a
//                    pipe or a pty); wait, stop, run to the end; a pidfd from
//                    the fork. signalProcess for the server's sessions;
//                    runCommand, reap, ResumeGuard.
//   server_process.h ServerProcess (a Process with its port, its TempDir and
//                    its log readers: waitForLine, linesOf, textsOf,
//                    childPids, waitForChild).
//   scratch.h        the scratch room: TempDir, readFile, writeFile,
//                    randomBytes.
//   lab.h            the room each test program runs in: as root a network of
//                    its own and a cgroup for each process it starts
//                    (ownNetwork, ProcessGroup); freePort, privateLoopback.
//   raw_client.h     RawClient (exact bytes, reply lines), connectTcp and its
//                    ConnectOptions (source address and port, receive buffer,
//                    time limit), listenLoopback, fetch, store, list,
//                    errorReply, abortConnection.
//   log_lines.h      the lines a test expects (childLine, collectedLine), fill
//                    for a table's placeholders (%D the scratch directory), the
//                    server's log formats and their matcher, waitForFileLine.
//   deadline.h       eventually: the one way a test waits.
//   procfs.h         what /proc says: a process's state, children and
//                    descriptors, the TCP sockets, listeningPort, the
//                    processes of a uid and unusedUid (the benchmark builds it
//                    too, so no GoogleTest there).
//   terminal.h       Terminal: a program on a pseudo-terminal (a Process),
//                    keys typed to it, its output awaited.
//   fail_io.h        a preload for the server that fails reads and closes of
//                    files, and the sends of a file, by their names, and
//                    records the largest read and write sizes.
//   sha256.h         a digest, to compare what arrived with what was sent.
//   rival_listen.cpp, no_close_range.cpp, cluster_hosts.sh: test builds of
//                    the server that lose their first data port to a rival,
//                    and that are refused close_range; the cluster's hosts.
#pragma once

#include <gtest/gtest.h>

#include "deadline.h"
#include "lab.h"
#include "log_lines.h"
#include "process.h"
#include "raw_client.h"
#include "scratch.h"
#include "server_process.h"

namespace zt {

// Names the cases of a parametrised suite by their name field:
// INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::ValuesIn(cases), byName).
inline constexpr auto byName = [](const auto &info) { return std::string(info.param.name); };

// A server and one client connected to it from 127.0.0.1, with the pid of
// the child that serves it: how most tests begin.
//     OneClient s(ServerProcess::debug());
//     ASSERT_NO_FATAL_FAILURE(s.open());
struct OneClient {
    explicit OneClient(ServerProcess::Options options = {}) : server(std::move(options)) {}
    // Starts the server, connects the client (from sourcePort where the
    // system must not choose one) and waits for its child; a fatal failure
    // at the step that did not happen.
    void open(int sourcePort = 0);

    ServerProcess server;
    RawClient client;
    pid_t child = -1;
};

// The usual ending: the parent collects an ended child only after it accepts
// a connection, so once child pid has ended, one more client (next, where
// the test goes on with it, else one of its own) makes the parent write the
// collected line with code. Where that order is itself under test, a test
// writes the steps out instead.
//     EXPECT_TRUE(collectedWithCode(s.server, s.child, 0)) << s.server.log();
::testing::AssertionResult collectedWithCode(const ServerProcess &server, pid_t child, int code,
                                             RawClient *next = nullptr);

}  // namespace zt
