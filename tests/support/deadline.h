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

// What is left of deadline in whole milliseconds, for poll(); 0 once past.
inline int millisLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace zt
