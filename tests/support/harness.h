// Test helpers: the real server in a scratch directory on a free loopback
// port, a raw client that sends exact bytes and reads reply lines, the
// server's log lines, and the opening most tests share.
#pragma once

#include <gtest/gtest.h>

#include "deadline.h"
#include "log_lines.h"
#include "raw_client.h"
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
