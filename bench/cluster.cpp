// The session rate alone, for bench/cluster, which runs it on a client host
// of the test cluster against the balancer or straight against one server
// host:
//
//   zorvik_bench --session-rate --host ADDRESS [--port P] --clients N --seconds S
//                [--sessions MAX] [--sources A,B,...] --file NAME --size BYTES
//
// N threads run whole sessions (connect, D, G of NAME, Q) back to back for S
// seconds or until MAX sessions have started, each session from the next of
// the source addresses. Prints one line:
//   sessions/s sessions failures seconds p50-ms p99-ms first-error
// Exit status 0 with no failure, 1 with failures, 2 on a usage error.
#include "bench.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace bench {

int sessionRateMain(int argc, char *argv[])
{
    Target target;
    target.port = 49999;
    int clients = 0;
    double seconds = 0;
    long maxSessions = 1000000;
    std::string file;
    uint64_t size = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value = i + 1 < argc ? argv[++i] : "";
        if (arg == "--host") {
            target.host = value;
        } else if (arg == "--port") {
            target.port = atoi(value.c_str());
        } else if (arg == "--clients") {
            clients = atoi(value.c_str());
        } else if (arg == "--seconds") {
            seconds = atof(value.c_str());
        } else if (arg == "--sessions") {
            maxSessions = atol(value.c_str());
        } else if (arg == "--sources") {
            std::istringstream list(value);
            for (std::string address; std::getline(list, address, ',');)
                if (!address.empty())
                    target.sources.push_back(address);
        } else if (arg == "--file") {
            file = value;
        } else if (arg == "--size") {
            size = strtoull(value.c_str(), nullptr, 10);
        } else {
            fprintf(stderr, "zorvik_bench --session-rate: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (clients <= 0 || seconds <= 0 || file.empty() || target.port <= 0) {
        fprintf(stderr, "usage: zorvik_bench --session-rate --host ADDRESS [--port P] --clients N --seconds S\n"
                        "                    [--sessions MAX] [--sources A,B,...] --file NAME --size BYTES\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    LoadResult result = sessionRate(target, SessionKind::get, clients, seconds, maxSessions, file, size);
    double rate = result.seconds > 0 ? static_cast<double>(result.sessions) / result.seconds : 0;
    printf("%.1f %ld %ld %.2f %.2f %.2f %s\n", rate, result.sessions, result.failures, result.seconds,
           result.latency.p50, result.latency.p99, result.firstError.empty() ? "-" : result.firstError.c_str());
    return result.failures == 0 ? 0 : 1;
}

}  // namespace bench
