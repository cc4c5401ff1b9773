#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"

using namespace zt;

TEST(Smoke, SessionFetchesStoresListsAndQuits)
{
    OneClient s;
    writeFile(s.server.path("hello.txt"), "hello\n");
    ASSERT_NO_FATAL_FAILURE(s.open());
    EXPECT_EQ(fetch(s.client, "hello.txt"), "hello\n");
    EXPECT_EQ(store(s.client, "new.txt", "abc"), "A\n");
    auto listing = list(s.client);
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("new.txt"), std::string::npos);
    EXPECT_EQ(s.client.request("Q\n"), "A\n");
    EXPECT_TRUE(s.client.waitForClose());
    EXPECT_EQ(readFile(s.server.path("new.txt")), "abc");
}

// kill(-1, sig) as root reaches every process on the machine, and 0 or a
// negative pid a whole process group: the harness's one signalling routine
// must refuse them all. Signal 0 sends nothing even if the guard were gone.
TEST(Smoke, HarnessRefusesToSignalPidsAtOrBelowZero)
{
    for (pid_t pid : {0, -1, -2}) {
        bool sent = true;
        EXPECT_NONFATAL_FAILURE(sent = signalProcess(pid, 0), "refused to send signal");
        EXPECT_FALSE(sent) << pid;
    }
    EXPECT_TRUE(signalProcess(getpid(), 0));
}
