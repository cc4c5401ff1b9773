#include <gtest/gtest.h>

#include "harness.h"

using namespace zt;

TEST(Smoke, SessionFetchesStoresListsAndQuits)
{
    ServerProcess server;
    ASSERT_TRUE(server.start());
    writeFile(server.path("hello.txt"), "hello\n");
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(fetch(client, "hello.txt"), "hello\n");
    EXPECT_EQ(store(client, "new.txt", "abc"), "A\n");
    auto listing = list(client);
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("new.txt"), std::string::npos);
    EXPECT_EQ(client.request("Q\n"), "A\n");
    EXPECT_TRUE(client.waitForClose());
    EXPECT_EQ(readFile(server.path("new.txt")), "abc");
}
