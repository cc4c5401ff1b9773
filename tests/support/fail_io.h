// The preload of fail_io.cpp for the server under test. A test program that
// includes this is built with ZORVIK_FAIL_IO_LIBRARY, the preload's path.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace zt {

// A wrapper (ServerProcess::Options::wrapper) that starts the server with
// the preload, and with ZT_IO_SIZES=sizes where sizes is not empty. A
// sanitized server is told that its runtime need not be loaded first.
inline std::vector<std::string> failingIoWrapper(const std::string &sizes = "")
{
    const char *asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> wrapper = {"env", std::string("LD_PRELOAD=") + ZORVIK_FAIL_IO_LIBRARY,
                                        "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
    if (!sizes.empty())
        wrapper.push_back("ZT_IO_SIZES=" + sizes);
    return wrapper;
}

}  // namespace zt
