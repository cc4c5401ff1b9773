/*
 * Brings a server and client to a known state and later checks how the serving child ended,
 * reporting each failed step by name.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include "procfs.h"

namespace zt {

void OneClient::open(int sourcePort)
{
    // A failed ASSERT leaves only this function, so later steps never run without a server.
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(client.connect(server.port(), "127.0.0.1", 10s, sourcePort)) << "no connection to the server";
    child = server.waitForChild(1);
    ASSERT_GT(child, 0) << "no child for the client; log:\n" << server.log();
}

::testing::AssertionResult collectedWithCode(const ServerProcess &server, pid_t child, int code, RawClient *next)
{
    if (!waitForEnd(child))
        return ::testing::AssertionFailure() << "child " << child << " did not end";
    // Declared out here to keep its connection open while the log is awaited.
    RawClient own;
    RawClient &client = next ? *next : own;
    if (!client.connect(server.port()))
        return ::testing::AssertionFailure() << "no connection to the server after child " << child << " ended";
    if (!server.waitForLine(collectedLine(child, code)))
        return ::testing::AssertionFailure() << "no line \"" << collectedLine(child, code) << "\"";
    return ::testing::AssertionSuccess();
}

}  // namespace zt
