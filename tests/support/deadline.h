// Waiting with a deadline: the one way a test waits for something to happen.
#pragma once

#include <chrono>
#include <thread>

namespace zt {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Polls cond every few milliseconds until it holds or timeout has passed.
template <typename Cond> bool eventually(Cond cond, Millis timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(5));
    }
    return true;
}

}  // namespace zt
