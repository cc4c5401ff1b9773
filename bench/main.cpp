// zorvik_bench: measures a running server against reference loops of the
// same machine in the same run, prints one table with every requirement
// next to its figure, and writes the figures as CSV and as plot data.
//
//   zorvik_bench --free-port
//   zorvik_bench --fork-cost COUNT
//   zorvik_bench --wait-listening PID PORT
//   zorvik_bench --session-rate ...   (bench/cluster.cpp)
//   zorvik_bench [--host ADDRESS] --port P --server-pid PID --dir DIR --log FILE --out DIR [--quick]
//                [--floor PORT:PID --vfork-floor PORT:PID [--compare NAME:PORT:PID]]
//
// ADDRESS is the server's (dotted IPv4, default 127.0.0.1). When the server
// runs in another network namespace (another test host), the reference
// loops put their server side in that namespace too, through PID's.
// DIR is the server's working directory: the files it serves are made there.
// The floors are bench/floor.cpp's minimal server (ls by fork and exec, and
// by vfork), listening beside the server on the same host, in DIR; with
// them the session floor is measured. NAME is another build of the server,
// measured in the same rounds against this one.
// Exit status 0 when every decided requirement holds (some may be left
// undecided, and say so), 1 when one fails, 2 when the bench could not run.
#include "sections.h"
#include "procfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace bench;

// Sets target.serverNet when the server's network namespace is not ours.
bool serverNetwork(Target &target)
{
    std::string path = "/proc/" + std::to_string(target.serverPid) + "/ns/net";
    int theirs = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat server {}, own {};
    if (theirs < 0 || fstat(theirs, &server) < 0 || stat("/proc/self/ns/net", &own) < 0) {
        fprintf(stderr, "bench: cannot see the server's network namespace (%s): %s\n", path.c_str(), strerror(errno));
        if (theirs >= 0)
            close(theirs);
        return false;
    }
    if (server.st_dev == own.st_dev && server.st_ino == own.st_ino) {
        close(theirs);
        return true;
    }
    target.serverNet = theirs;
    return true;
}

int usage()
{
    fprintf(stderr, "usage: zorvik_bench --free-port\n"
                    "       zorvik_bench --fork-cost COUNT\n"
                    "       zorvik_bench --wait-listening PID PORT\n"
                    "       zorvik_bench --session-rate ... (see bench/cluster.cpp)\n"
                    "       zorvik_bench [--host ADDRESS] --port P --server-pid PID --dir DIR --log FILE --out DIR\n"
                    "                    [--quick] [--floor PORT:PID --vfork-floor PORT:PID [--compare NAME:PORT:PID]]\n");
    return 2;
}

int run(const Settings &settings)
{
    Bench b(settings, settings.quick ? quickPlan : fullPlan);
    // Nothing here may hang: the whole run has a time limit of its own.
    // The floor's rounds run each level once per server.
    int servers = settings.compared.port > 0 ? 4 : 3;
    alarm(b.plan.watchdogSeconds + floorSeconds(b.plan, servers));
    // The table lists the sections in the order they run. One client's
    // sessions are measured on the clear port range, then under the
    // sustained load's TIME_WAIT right after it, both early so that little
    // else on a shared machine changes in between; every later load meets
    // the sustained load's TIME_WAIT too, and shows it.
    bool ran = referenceSection(b) && freshSessions(b) && sustainedSection(b) && afterLoadSection(b) &&
               transferSection(b) && memorySection(b) && burstSection(b) && sessionSections(b) && floorSection(b) &&
               logSection(b);
    if (!ran)
        return 2;
    b.table.print();
    if (!b.table.writeCsv(b.output("results.csv"))) {
        fprintf(stderr, "bench: cannot write %s\n", b.output("results.csv").c_str());
        return 2;
    }
    return b.table.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::string(argv[1]) == "--session-rate")
        return sessionRateMain(argc - 1, argv + 1);
    Settings settings;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--free-port") {
            int port = freePort();
            if (port <= 0)
                return 2;
            printf("%d\n", port);
            return 0;
        } else if (arg == "--wait-listening") {
            // PID PORT: whether PID listens on PORT within ten seconds,
            // while it lives.
            pid_t pid = static_cast<pid_t>(atoi(value().c_str()));
            int port = atoi(value().c_str());
            bool ended = false;
            bool up = zt::eventually(
                [&] { return (ended = zt::processEnded(pid)) || zt::listeningPort(pid, port) > 0; }, zt::Millis(10000));
            return up && !ended ? 0 : 2;
        } else if (arg == "--fork-cost") {
            printf("%.9f\n", forkCost(atoi(value().c_str())));
            return 0;
        } else if (arg == "--host") {
            settings.target.host = value();
        } else if (arg == "--port") {
            settings.target.port = atoi(value().c_str());
        } else if (arg == "--server-pid") {
            settings.target.serverPid = static_cast<pid_t>(atoi(value().c_str()));
        } else if (arg == "--dir") {
            settings.target.dir = value();
        } else if (arg == "--log") {
            settings.log = value();
        } else if (arg == "--out") {
            settings.out = value();
        } else if (arg == "--quick") {
            settings.quick = true;
        } else if (arg == "--floor" || arg == "--vfork-floor" || arg == "--compare") {
            Rival &rival = arg == "--floor" ? settings.floor : arg == "--vfork-floor" ? settings.vforkFloor
                                                                                      : settings.compared;
            std::string text = value();
            if (arg == "--compare") {
                size_t colon = text.find(':');
                rival.name = text.substr(0, colon);
                text = colon == std::string::npos ? "" : text.substr(colon + 1);
            }
            if (sscanf(text.c_str(), "%d:%d", &rival.port, &rival.pid) != 2 || rival.port <= 0 || rival.pid <= 0)
                return usage();
        } else {
            return usage();
        }
    }
    if (settings.target.port <= 0 || settings.target.serverPid <= 0 || settings.target.dir.empty() ||
        settings.out.empty())
        return usage();
    if (!serverNetwork(settings.target))
        return 2;
    // Table lines go out as they are printed, also into a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    return run(settings);
}
