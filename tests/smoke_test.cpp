#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "harness.h"
#include "procfs.h"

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

// As root, what a started program leaves running when it ends (a server's
// session, a background child) is not let outlive its Process: it is ended
// with it, and until then the program does not count as ended for a wait on
// its output.
TEST(Smoke, WhatAProgramLeavesRunningEndsWithItsProcess)
{
    ProcessGroup probe;
    if (geteuid() != 0 || !probe.make())
        GTEST_SKIP() << "no cgroups of the test's own here (they need root and a cgroup2 file system)";
    TempDir dir;
    const std::string pidFile = dir.path() + "/left";
    Launch launch;
    launch.argv = {"sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $! >" + pidFile};
    Process shell(launch);
    ASSERT_TRUE(shell.wait(10s));
    pid_t left = std::atoi(readFile(pidFile).c_str());
    ASSERT_GT(left, 0);
    EXPECT_FALSE(processEnded(left)) << "the background child is already gone";
    EXPECT_FALSE(shell.hasEnded()) << "its background child still runs";
    shell.endLeftovers();
    EXPECT_TRUE(waitForEnd(left)) << "the background child outlived its Process";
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

// A pid that is neither this test process nor one of its descendants is
// never signalled, even where kill() would reach it: it may be a number
// the machine gave to another program after the test's own one ended.
TEST(Smoke, HarnessRefusesToSignalAProcessNotOfThisTest)
{
    bool sent = true;
    EXPECT_NONFATAL_FAILURE(sent = signalProcess(1, 0), "not a process of this test");
    EXPECT_FALSE(sent);
}

// The process type: an exit status, a program that cannot be run, one
// killed past its time limit, one stopped, and a pipe on its output.
TEST(Smoke, ProcessReportsHowItsProgramEnded)
{
    struct {
        std::vector<std::string> argv;
        Millis limit;
        int status;
    } cases[] = {
        {{"sh", "-c", "exit 3"}, 10s, 3},
        {{"/nonexistent/program"}, 10s, 127},
        {{"sleep", "60"}, 100ms, -1},
    };
    for (const auto &c : cases) {
        Launch launch;
        launch.argv = c.argv;
        EXPECT_EQ(Process::run(launch, c.limit), c.status) << c.argv[0];
    }

    Launch sleeper;
    sleeper.argv = {"sleep", "60"};
    Process p(sleeper);
    ASSERT_GT(p.pid(), 0);
    EXPECT_TRUE(p.running());
    EXPECT_TRUE(p.signal(0));
    p.stop(1s);
    EXPECT_EQ(p.termSignal(), SIGTERM);
    EXPECT_EQ(p.pid(), -1) << "a collected pid may be another process's";
    EXPECT_FALSE(p.signal(0));

    Launch echo;
    echo.argv = {"sh", "-c", "echo \"$0\"; echo two >&2", "one"};
    echo.out = Stream::toPipe();
    echo.err = Stream::sameAsOutput();
    Process e(echo);
    ASSERT_TRUE(e.wait(10s));
    EXPECT_EQ(e.exitCode(), 0);
    char text[64];
    ssize_t n = read(e.fd(1), text, sizeof text);
    EXPECT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), "one\ntwo\n");
}
