// The data-connection limit of the shipped server, a minute, waited out once
// on the real binary. The default suite checks the limit's behaviour on a
// build that waits two seconds; this checks the number that ships. Label
// long: it takes a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "procfs.h"

using namespace zt;

namespace {

using Clock = std::chrono::steady_clock;

Millis until(Clock::time_point when)
{
    auto left = std::chrono::duration_cast<Millis>(when - Clock::now());
    return left > Millis(0) ? left : Millis(0);
}

}  // namespace

// Still waiting at 58 s after the announcement; by 66 s the timed-out line,
// the fatal line, and the control connection closed.
TEST(ShippedTimeLimit, DataConnectionWaitEndsAfterAMinute)
{
    OneClient s;
    ASSERT_NO_FATAL_FAILURE(s.open());

    int port = announcedPort(s.client.request("D\n"));
    auto announced = Clock::now();
    ASSERT_GT(port, 0);
    std::string timedOut =
        childLine(s.child, "Error accepting a connection on the data socket -> Connection timed out");
    EXPECT_FALSE(s.server.waitForLine(timedOut, until(announced + 58s))) << "the wait ended before a minute";
    EXPECT_TRUE(listeningPort(0, port)) << "the data port closed before a minute";
    EXPECT_TRUE(s.server.waitForLine(timedOut, until(announced + 66s))) << s.server.log();
    EXPECT_TRUE(s.server.waitForLine(childLine(s.child, "Fatal error, exiting."), until(announced + 66s)));
    EXPECT_TRUE(s.client.waitForClose(until(announced + 66s))) << "the control connection stayed open";
}
