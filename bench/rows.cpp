// The rows of single loads: the machine's own reference loops, transfers
// against the 512-byte copy loop, the memory of idle sessions, a burst,
// whole sessions at each level, the sustained load with one client's rate
// before and after it, and the server's log.
#include "sections.h"
#include "procfs.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace bench {

namespace {

constexpr uint64_t bigGet = 256ull << 20;
constexpr uint64_t bigPut = 64ull << 20;
constexpr int concurrency[] = {32, 8, 1};
constexpr int burstClients = 64;
constexpr int burstRounds = 10;
constexpr int sustainedClients = 8;
constexpr int sustainedTransfers = 8;  // G's per session
constexpr int idleCount = 200;

// Requirements.
constexpr double transferShare = 0.9;   // of the limit, each direction
constexpr double forkShare = 0.5;       // of 1 / fork cost, at 32 clients
constexpr double burstP99Ms = 100.0;
constexpr double idlePssKiB = 128.0;    // per session
constexpr double sustainedRate = 2000;  // transfers/s, 8 clients, on two hosts
constexpr double afterLoadShare = 0.8;  // of the fresh rate, one client
// With this many CPUs or fewer, the load generator's clients take the
// server's CPUs from it.
constexpr int fewCpus = 2;

// The fork cost of a small process. This one has run threads and holds
// their arenas by now, and fork copies every mapping, so a fresh copy of the
// program measures it and prints the figure.
double freshForkCost(int count)
{
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return -1;
    self[length] = '\0';
    std::string command = "'" + std::string(self) + "' --fork-cost " + std::to_string(count);
    FILE *meter = popen(command.c_str(), "r");
    if (meter == nullptr)
        return -1;
    double seconds = -1;
    if (fscanf(meter, "%lf", &seconds) != 1)
        seconds = -1;
    return pclose(meter) == 0 ? seconds : -1;
}

const std::string bigName = "big.bin";

double rate(const LoadResult &r) { return r.seconds > 0 ? r.sessions / r.seconds : NAN; }

Level runLevel(Bench &b, SessionKind kind, int clients)
{
    Level level;
    level.clients = clients;
    level.kind = kind;
    level.fork = freshForkCost(b.plan.forkCount / 2);
    level.timeWait = zt::timeWaitCount(b.target.serverPid);
    collectAllButOne(b.target);
    Usage before = serverUsage(b.target.serverPid);
    level.result = sessionRate(b.target, kind, clients, b.plan.sessionSeconds, levelSessions, smallName, smallGet);
    collectAllButOne(b.target);
    Usage after = serverUsage(b.target.serverPid);
    if (level.result.sessions > 0)
        level.cpuPerSession = (after.cpu - before.cpu) / static_cast<double>(level.result.sessions);
    b.sessions += level.result.sessions + 2;
    return level;
}

// A rate required against a reference measured without the clients (the
// cost of a fork) says nothing of the server where
// the clients run on its own few CPUs: a shortfall there is left undecided,
// and says why. Failed sessions fail it anywhere.
void checkRate(Bench &b, Row row, bool rateHolds, bool noFailures)
{
    if (noFailures && !rateHolds && b.cpus <= fewCpus) {
        row.verdict = Verdict::undecided;
        row.decided = "no: the clients run on the server's " + std::to_string(b.cpus) + " CPUs";
        b.table.add(row);
        return;
    }
    b.table.check(row, rateHolds && noFailures);
}

}  // namespace

Bench::Bench(const Settings &s, const Plan &p) : settings(s), plan(p), target(s.target)
{
    cpu_set_t set;
    cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

bool referenceSection(Bench &b)
{
    progress("fork cost");
    double fork = freshForkCost(b.plan.forkCount);
    if (fork <= 0) {
        fprintf(stderr, "bench: fork failed\n");
        return false;
    }
    b.table.section("Reference: this machine, same run");
    b.table.add({"fork+exit+wait", fork * 1e6, "us", "small process", NAN, ""});
    b.table.add({"1 / fork cost", 1.0 / fork, "/s", "", NAN, ""});
    if (!makeFile(b.file(bigName), bigGet) || !makeFile(b.file(smallName), smallGet)) {
        fprintf(stderr, "bench: cannot make the files to serve in %s\n", b.target.dir.c_str());
        return false;
    }
    return true;
}

// The rate of one client's G sessions while the server's port range is
// clear, for the rate after the sustained load to be set against.
bool freshSessions(Bench &b)
{
    progress("sessions with G, 1 client, fresh");
    b.fresh = runLevel(b, SessionKind::get, 1);
    return true;
}

namespace {

// One direction of the transfer pairs: each pair runs the limit loop and
// then the server, so that both see the same moment of a busy machine, and
// the ratio is that of each pair.
struct Direction {
    const char *name;
    const char *limitName;
    std::vector<double> limits;
    std::vector<double> rates;
    std::vector<double> ratios;
    std::string error;
    int failures = 0;

    void pair(double limit, const Throughput &server)
    {
        if (limit <= 0)
            return;
        limits.push_back(limit);
        if (server.mibPerSecond < 0) {
            failures++;
            if (error.empty())
                error = server.error;
            return;
        }
        rates.push_back(server.mibPerSecond);
        ratios.push_back(server.mibPerSecond / limit);
    }

    void rows(Table &table) const
    {
        table.add({limitName, median(limits), "MiB/s", "median", NAN, ""});
        double ratio = median(ratios);
        table.check({name, median(rates), "MiB/s", "the pair's limit", ratio, ">= " + fixed(transferShare, 2)},
                    ratio >= transferShare && failures == 0);
        if (!ratios.empty())
            table.add({"  pair ratios, lowest", *std::min_element(ratios.begin(), ratios.end()), "",
                       "highest " + fixed(*std::max_element(ratios.begin(), ratios.end()), 3), NAN, ""});
        if (failures > 0) {
            table.add({"  failed transfers", static_cast<double>(failures), "", "", NAN, "0", Verdict::fail, "yes"});
            fprintf(stderr, "bench: a %s failed: %s\n", name, error.c_str());
        }
    }
};

}  // namespace

bool transferSection(Bench &b)
{
    Direction down{"G 256 MiB", "download limit (512 B send)", {}, {}, {}, "", 0};
    Direction up{"P 64 MiB", "upload limit (512 B receive)", {}, {}, {}, "", 0};
    for (int pair = 0; pair < b.plan.transferPairs; pair++) {
        progress("transfers, pair " + std::to_string(pair + 1) + " of " + std::to_string(b.plan.transferPairs));
        double limit = downloadLimit(b.target, b.file(bigName), bigGet);
        down.pair(limit, limit > 0 ? downloadRate(b.target, bigName, bigGet) : Throughput{});
        limit = uploadLimit(b.target, b.file("limit-upload.bin"), bigPut);
        std::string name = "upload-" + std::to_string(pair) + ".bin";
        up.pair(limit, limit > 0 ? uploadRate(b.target, name, bigPut) : Throughput{});
        unlink(b.file(name).c_str());
        b.sessions += 2;
    }
    if (down.limits.empty() || up.limits.empty()) {
        fprintf(stderr, "bench: the reference copy loops failed\n");
        return false;
    }
    b.table.section("Transfers, one client: " + std::to_string(b.plan.transferPairs) + " pairs of " +
                    (b.target.serverNet >= 0 ? "the limit loop between the same two hosts"
                                             : "the limit loop on the server's address") +
                    ", then the server; median of the pairs");
    down.rows(b.table);
    up.rows(b.table);

    std::ofstream data(b.output("transfers.dat"));
    data << "# direction limit server ratio (medians; MiB/s)\n";
    for (const Direction *d : {&down, &up})
        data << '"' << d->name << "\" " << median(d->limits) << ' ' << median(d->rates) << ' ' << median(d->ratios)
             << '\n';
    return true;
}

// Idle sessions apart from any other load: idleSessions waits for the
// children of earlier loads to end first.
bool memorySection(Bench &b)
{
    progress("memory of " + std::to_string(idleCount) + " idle sessions");
    IdleMemory idle = idleSessions(b.target, b.target.serverPid, idleCount);
    b.sessions += idle.sessions;
    b.table.section("Memory, " + std::to_string(idleCount) + " idle sessions (server's processes)");
    b.table.add({"processes before / with", static_cast<double>(idle.before.processes), "",
                 std::to_string(idle.after.processes) + " with the sessions", NAN, ""});
    double pss = idle.sessions > 0 ? static_cast<double>(idle.after.pssKiB - idle.before.pssKiB) / idle.sessions : NAN;
    double dirty = idle.sessions > 0
                       ? static_cast<double>(idle.after.privateDirtyKiB - idle.before.privateDirtyKiB) / idle.sessions
                       : NAN;
    b.table.check({"Pss per session", pss, "KiB", "", NAN, "<= " + fixed(idlePssKiB, 0) + " KiB"},
                  idle.sessions == idleCount && pss <= idlePssKiB);
    b.table.add({"Private_Dirty per session", dirty, "KiB", "", NAN, ""});
    if (!idle.error.empty())
        fprintf(stderr, "bench: only %d idle sessions: %s\n", idle.sessions, idle.error.c_str());
    return true;
}

bool burstSection(Bench &b)
{
    progress("burst of " + std::to_string(burstClients) + " clients, " + std::to_string(burstRounds) + " rounds");
    LoadResult r = burst(b.target, burstClients, burstRounds, smallName, smallGet);
    b.sessions += r.sessions;
    b.table.section("Burst: " + std::to_string(burstClients) + " clients at one instant, " +
                    std::to_string(burstRounds) + " rounds");
    b.table.check({"failures", static_cast<double>(r.failures), "", "", NAN, "0"}, r.failures == 0);
    b.table.add({"sessions completed", static_cast<double>(r.sessions), "", "", NAN, ""});
    latencyRows(b.table, "connect", r.connectLatency);
    b.table.add({"session p50", r.latency.p50, "ms", "", NAN, ""});
    b.table.check({"session p99", r.latency.p99, "ms", "", NAN, "< " + fixed(burstP99Ms, 0) + " ms"},
                  r.latency.p99 < burstP99Ms && r.sessions > 0);
    b.table.add({"session max", r.latency.max, "ms", "", NAN, ""});
    if (!r.firstError.empty())
        fprintf(stderr, "bench: burst: first failure: %s\n", r.firstError.c_str());
    return true;
}

// Whole small sessions. One fork per session in the parent bounds the rate,
// so each level is set against a fork cost measured just before it. Each
// level leaves its sessions' data ports in TIME_WAIT for a minute; the count
// each one met is shown, and the rates do not depend on it.
bool sessionSections(Bench &b)
{
    std::vector<Level> levels;
    for (SessionKind kind : {SessionKind::get, SessionKind::list})
        for (int clients : concurrency) {
            const char *what = kind == SessionKind::get ? "G" : "L";
            progress("sessions with " + std::string(what) + ", " + std::to_string(clients) + " clients");
            levels.push_back(runLevel(b, kind, clients));
        }

    std::ofstream plot(b.output("sessions.dat"));
    plot << "# clients G/s L/s 1/fork-cost TIME_WAIT-at-G-start TIME_WAIT-at-L-start\n";
    for (int clients : concurrency) {
        double g = 0, l = 0, bound = 0;
        long gWait = 0, lWait = 0;
        for (const Level &level : levels) {
            if (level.clients != clients)
                continue;
            (level.kind == SessionKind::get ? g : l) = rate(level.result);
            (level.kind == SessionKind::get ? gWait : lWait) = level.timeWait;
            if (level.kind == SessionKind::get)
                bound = 1.0 / level.fork;
        }
        plot << clients << ' ' << g << ' ' << l << ' ' << bound << ' ' << gWait << ' ' << lWait << '\n';
    }

    for (SessionKind kind : {SessionKind::get, SessionKind::list}) {
        const char *letter = kind == SessionKind::get ? "G 4 KiB" : "L";
        b.table.section(std::string("Whole sessions (connect, D, ") + letter + ", Q), " +
                        Table::number(b.plan.sessionSeconds) + " s each");
        for (const Level &level : levels) {
            if (level.kind != kind)
                continue;
            const LoadResult &r = level.result;
            double bound = 1.0 / level.fork;
            std::string name = std::string(letter) + ", " + std::to_string(level.clients) + " clients";
            Row row{name, rate(r), "/s", "1/fork = " + Table::number(bound) + "/s", rate(r) / bound, ""};
            // The share of the fork bound is required of G sessions at 32
            // clients; an L session forks twice and execs ls, so its share
            // is shown for comparison only.
            if (kind == SessionKind::get && level.clients == 32) {
                row.requirement = ">= " + fixed(forkShare, 2);
                checkRate(b, row, rate(r) / bound >= forkShare, r.failures == 0);
            } else {
                b.table.add(row);
            }
            latencyRows(b.table, "  latency", r.latency);
            b.table.add({"  failures", static_cast<double>(r.failures), "", "", NAN, ""});
            b.table.add({"  TIME_WAIT sockets at start", static_cast<double>(level.timeWait), "", "", NAN, ""});
            if (!r.firstError.empty())
                fprintf(stderr, "bench: %s: first failure: %s\n", name.c_str(), r.firstError.c_str());
        }
    }
    return true;
}

namespace {

// Lines of the server's log that contain part.
long logLinesWith(const std::string &path, const std::string &part)
{
    std::ifstream log(path);
    long n = 0;
    for (std::string line; std::getline(log, line);)
        n += part.empty() || line.find(part) != std::string::npos;
    return n;
}

}  // namespace

bool sustainedSection(Bench &b)
{
    progress("sustained small transfers for " + Table::number(b.plan.sustainedSeconds) + " s");
    LoadResult s = sustained(b.target, sustainedClients, b.plan.sustainedSeconds, sustainedTransfers, smallName,
                             smallGet);
    b.sessions += s.sessions;
    b.table.section("Sustained: " + std::to_string(sustainedClients) + " clients, " +
                    std::to_string(sustainedTransfers) + " G 4 KiB per session, " +
                    Table::number(b.plan.sustainedSeconds) + " s");
    // Server and clients on one host share its port range, and there the
    // clients' own ports run out: the rate is required of two hosts only.
    bool twoHosts = b.target.serverNet >= 0;
    double transfers = s.transfers / s.seconds;
    Row row{"transfers", transfers, "/s", "", NAN, ">= " + separated(sustainedRate) + "/s"};
    if (twoHosts) {
        b.table.check(row, transfers >= sustainedRate);
    } else {
        row.requirement += " on two hosts";
        b.table.add(row);
    }
    long lowest = -1;
    for (const Second &second : s.perSecond)
        lowest = lowest < 0 ? second.transfers : std::min(lowest, second.transfers);
    b.table.add({"  slowest second", static_cast<double>(lowest), "/s", "", NAN, ""});
    b.table.add({"sessions", s.sessions / s.seconds, "/s", "", NAN, ""});
    b.table.add({"peak TIME_WAIT sockets", static_cast<double>(s.peakTimeWait), "", "", NAN, ""});
    b.table.check({"failures", static_cast<double>(s.failures), "", "", NAN, "0"}, s.failures == 0);
    // The server's own account: a D that finds no port logs this line.
    long bindFailures = logLinesWith(b.settings.log, "Error binding data socket");
    b.table.check({"server data-port bind failures", static_cast<double>(bindFailures), "", "whole log", NAN, "0"},
                  bindFailures == 0);
    if (!s.firstError.empty())
        fprintf(stderr, "bench: sustained: first failure: %s\n", s.firstError.c_str());

    std::ofstream plot(b.output("sustained.dat"));
    plot << "# second transfers/s TIME_WAIT\n";
    for (const Second &second : s.perSecond)
        plot << second.second << ' ' << second.transfers << ' ' << second.timeWait << '\n';
    return true;
}

// One client's G sessions right after the sustained load, while its data
// ports still wait in TIME_WAIT, against the same on the fresh server.
bool afterLoadSection(Bench &b)
{
    progress("sessions with G, 1 client, after the sustained load");
    Level after = runLevel(b, SessionKind::get, 1);
    const LoadResult &fresh = b.fresh.result;
    b.table.section("One client's sessions (connect, D, G 4 KiB, Q), " + Table::number(b.plan.sessionSeconds) +
                    " s each, fresh and after the sustained load");
    auto details = [&b](const Level &level) {
        latencyRows(b.table, "  latency", level.result.latency);
        b.table.add({"  TIME_WAIT sockets at start", static_cast<double>(level.timeWait), "", "", NAN, ""});
        b.table.add({"  failures", static_cast<double>(level.result.failures), "", "", NAN, ""});
    };
    // The fork cost just before each shows how busy the machine was then.
    b.table.add({"fresh", rate(fresh), "/s", "1/fork = " + Table::number(1.0 / b.fresh.fork) + "/s", NAN, ""});
    details(b.fresh);
    // The machine may be far busier at one of the two moments than at the
    // other; the server's CPU per session, which moves much less with the
    // machine's load, judges beside the rate.
    double share = rate(after.result) / rate(fresh);
    double cpuShare = after.cpuPerSession / b.fresh.cpuPerSession;
    Row row{"after the sustained load", rate(after.result), "/s",
            "fresh; 1/fork = " + Table::number(1.0 / after.fork) + "/s", share, ">= " + fixed(afterLoadShare, 2)};
    bool rateBehind = share < afterLoadShare, cpuBehind = cpuShare > 1.0 / afterLoadShare;
    if (after.result.failures > 0 || fresh.failures > 0) {
        row.verdict = Verdict::fail;
        row.decided = "yes: failed sessions";
    } else {
        row.verdict = byRateAndCpu(rateBehind, cpuBehind);
        row.decided = std::string(row.verdict == Verdict::undecided ? "no: " : "yes: ") + "rate " +
                      (rateBehind ? "behind" : "holds") + ", CPU per session " + fixed(cpuShare, 2) + " of fresh";
    }
    b.table.add(row);
    b.table.add({"  CPU per session", after.cpuPerSession * 1e6, "us",
                 "fresh " + Table::number(b.fresh.cpuPerSession * 1e6) + " us", cpuShare, ""});
    details(after);
    if (!after.result.firstError.empty())
        fprintf(stderr, "bench: after the load: first failure: %s\n", after.result.firstError.c_str());

    std::ofstream plot(b.output("afterload.dat"));
    plot << "# clients fresh/s after/s TIME_WAIT-fresh TIME_WAIT-after\n"
         << "1 " << rate(fresh) << ' ' << rate(after.result) << ' ' << b.fresh.timeWait << ' ' << after.timeWait
         << '\n';
    return true;
}

// The log went to a file all along; its volume is part of every figure.
bool logSection(Bench &b)
{
    struct stat logStatus {};
    long logBytes = stat(b.settings.log.c_str(), &logStatus) == 0 ? static_cast<long>(logStatus.st_size) : -1;
    b.table.section("Server log (written to a file during every run above)");
    b.table.add({"log size", logBytes / 1048576.0, "MiB", "", NAN, ""});
    b.table.add({"log lines", static_cast<double>(logLinesWith(b.settings.log, "")), "", "", NAN, ""});
    b.table.add({"log bytes per session", b.sessions > 0 ? static_cast<double>(logBytes) / b.sessions : NAN, "B",
                 std::to_string(b.sessions) + " sessions", NAN, ""});
    return true;
}

}  // namespace bench
