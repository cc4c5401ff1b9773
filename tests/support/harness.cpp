#include "harness.h"

#include <gtest/gtest.h>

namespace zt {

void OneClient::open(int sourcePort)
{
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(client.connect(server.port(), "127.0.0.1", 10s, sourcePort)) << "no connection to the server";
    child = server.waitForChild(1);
    ASSERT_GT(child, 0) << "no child for the client; log:\n" << server.log();
}

}  // namespace zt
