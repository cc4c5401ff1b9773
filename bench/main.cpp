// zorvik_bench: measures a running server against reference loops of the
// same machine in the same run, prints one table with every requirement
// next to its figure, and writes the figures as CSV and as plot data.
//
//   zorvik_bench --free-port
//   zorvik_bench --fork-cost COUNT
//   zorvik_bench [--host ADDRESS] --port P --server-pid PID --dir DIR --log FILE --out DIR [--quick]
//
// ADDRESS is the server's (dotted IPv4, default 127.0.0.1). When the server
// runs in another network namespace (another test host), the reference
// loops put their server side in that namespace too, through PID's.
// DIR is the server's working directory: the files it serves are made there.
// Exit status 0 when every requirement holds, 1 when one fails, 2 when the
// bench could not run.
#include "bench.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace bench;

struct Settings {
    Target target;
    std::string log;
    std::string out;
    bool quick = false;
};

// The figures of a run. A full run takes about three minutes; --quick keeps
// every measure but shortens the timed ones so that it ends within two.
struct Plan {
    int forkCount;
    int transferRounds;
    double sessionSeconds;
    double sustainedSeconds;
    unsigned watchdogSeconds;
};
constexpr Plan fullPlan{1000, 5, 5.0, 90.0, 330};
constexpr Plan quickPlan{500, 2, 2.0, 30.0, 105};

constexpr uint64_t bigGet = 256ull << 20;
constexpr uint64_t bigPut = 64ull << 20;
constexpr uint64_t smallGet = 4096;
constexpr int concurrency[] = {32, 8, 1};
// A level ends after this many sessions even before its time is up, so that
// the TIME_WAIT sockets it leaves do not crowd the port range for the next.
constexpr long levelSessions = 6000;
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

struct Row {
    std::string measure;
    double value;
    std::string unit;
    std::string reference;  // what it is measured against, or empty
    double ratio = NAN;     // value / reference figure, when there is one
    std::string requirement;
    std::string verdict;    // PASS, FAIL or empty
};

class Table {
  public:
    void section(const std::string &title) { rows_.push_back({"# " + title, NAN, "", "", NAN, "", ""}); }
    void add(Row row)
    {
        if (row.verdict == "FAIL")
            failed_ = true;
        rows_.push_back(std::move(row));
    }
    void check(Row row, bool pass)
    {
        row.verdict = pass ? "PASS" : "FAIL";
        add(std::move(row));
    }
    bool failed() const { return failed_; }

    void print() const
    {
        printf("\n%-34s %14s %-6s %-22s %7s  %-16s %s\n", "measure", "value", "unit", "reference", "ratio",
               "requirement", "verdict");
        for (const Row &r : rows_) {
            if (r.measure.rfind("# ", 0) == 0) {
                printf("\n%s\n", r.measure.substr(2).c_str());
                continue;
            }
            printf("  %-32s %14s %-6s %-22s %7s  %-16s %s\n", r.measure.c_str(), number(r.value).c_str(),
                   r.unit.c_str(), r.reference.c_str(), std::isnan(r.ratio) ? "" : number(r.ratio, 3).c_str(),
                   r.requirement.c_str(), r.verdict.c_str());
        }
        printf("\n%s\n", failed_ ? "Some requirements FAILED." : "Every requirement holds.");
    }

    bool writeCsv(const std::string &path) const
    {
        std::ofstream csv(path);
        csv << "section,measure,value,unit,reference,ratio,requirement,verdict\n";
        std::string sectionName;
        for (const Row &r : rows_) {
            if (r.measure.rfind("# ", 0) == 0) {
                sectionName = r.measure.substr(2);
                continue;
            }
            csv << quoted(sectionName) << ',' << quoted(r.measure) << ',' << number(r.value, 7) << ','
                << r.unit << ',' << quoted(r.reference) << ',' << (std::isnan(r.ratio) ? "" : number(r.ratio, 4))
                << ',' << quoted(r.requirement) << ',' << r.verdict << '\n';
        }
        return static_cast<bool>(csv);
    }

    static std::string number(double v, int significant = 0)
    {
        if (std::isnan(v))
            return "";
        char text[64];
        if (significant > 0)
            return plain(v, significant);
        if (std::fabs(v) >= 100 || v == std::floor(v))
            snprintf(text, sizeof text, "%.0f", v);
        else
            snprintf(text, sizeof text, "%.3g", v);
        return text;
    }

  private:
    // significant digits in fixed notation, never e-notation (a CSV read by
    // people and by spreadsheets), without trailing zeros.
    static std::string plain(double v, int significant)
    {
        if (!std::isfinite(v))
            return "";
        int magnitude = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(v))));
        int decimals = std::min(std::max(significant - 1 - magnitude, 0), 12);
        char text[400];
        snprintf(text, sizeof text, "%.*f", decimals, v);
        std::string out = text;
        if (out.find('.') != std::string::npos) {
            out.erase(out.find_last_not_of('0') + 1);
            if (out.back() == '.')
                out.pop_back();
        }
        return out == "-0" ? "0" : out;
    }

    static std::string quoted(const std::string &s)
    {
        if (s.find_first_of(",\"") == std::string::npos)
            return s;
        std::string q = "\"";
        for (char c : s)
            q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    }

    std::vector<Row> rows_;
    bool failed_ = false;
};

std::string fixed(double v, int decimals)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

void progress(const std::string &what)
{
    fprintf(stderr, "bench: %s\n", what.c_str());
}

void latencyRows(Table &table, const std::string &prefix, const Spread &s)
{
    table.add({prefix + " p50", s.p50, "ms", "", NAN, "", ""});
    table.add({prefix + " p99", s.p99, "ms", "", NAN, "", ""});
    table.add({prefix + " max", s.max, "ms", "", NAN, "", ""});
}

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
                    "       zorvik_bench [--host ADDRESS] --port P --server-pid PID --dir DIR --log FILE --out DIR\n"
                    "                    [--quick]\n");
    return 2;
}

int run(const Settings &settings)
{
    const Plan &plan = settings.quick ? quickPlan : fullPlan;
    // Nothing here may hang: the whole run has a time limit of its own.
    alarm(plan.watchdogSeconds);
    Table table;
    const Target &target = settings.target;

    progress("fork cost");
    double fork = freshForkCost(plan.forkCount);
    if (fork <= 0) {
        fprintf(stderr, "bench: fork failed\n");
        return 2;
    }
    table.section(target.serverNet >= 0
                      ? "Reference: this machine, same run, limit loops between the same two hosts as the server"
                      : "Reference: this machine, same run, limit loops on the server's address");
    table.add({"fork+exit+wait", fork * 1e6, "us", "small process", NAN, "", ""});
    table.add({"1 / fork cost", 1.0 / fork, "/s", "", NAN, "", ""});

    const std::string big = "big.bin";
    const std::string small = "small.bin";
    if (!makeFile(target.dir + "/" + big, bigGet) || !makeFile(target.dir + "/" + small, smallGet)) {
        fprintf(stderr, "bench: cannot make the files to serve in %s\n", target.dir.c_str());
        return 2;
    }

    // Limit and server alternate, and each keeps its best round: on a shared
    // machine the best round is the one least disturbed by others.
    double downLimit = -1, upLimit = -1, down = -1, up = -1;
    std::string downError, upError;
    for (int round = 0; round < plan.transferRounds; round++) {
        progress("transfers, round " + std::to_string(round + 1) + " of " + std::to_string(plan.transferRounds));
        downLimit = std::max(downLimit, downloadLimit(target, target.dir + "/" + big, bigGet));
        Throughput g = downloadRate(target, big, bigGet);
        if (g.mibPerSecond < 0 && downError.empty())
            downError = g.error;
        down = std::max(down, g.mibPerSecond);
        upLimit = std::max(upLimit, uploadLimit(target, target.dir + "/limit-upload.bin", bigPut));
        std::string name = "upload-" + std::to_string(round) + ".bin";
        Throughput p = uploadRate(target, name, bigPut);
        unlink((target.dir + "/" + name).c_str());
        if (p.mibPerSecond < 0 && upError.empty())
            upError = p.error;
        up = std::max(up, p.mibPerSecond);
    }
    if (downLimit <= 0 || upLimit <= 0) {
        fprintf(stderr, "bench: the reference copy loops failed (best download %.1f, upload %.1f MiB/s)\n",
                downLimit, upLimit);
        return 2;
    }
    table.add({"download limit (512 B send)", downLimit, "MiB/s", "", NAN, "", ""});
    table.add({"upload limit (512 B receive)", upLimit, "MiB/s", "", NAN, "", ""});

    table.section("Transfers, one client (best of " + std::to_string(plan.transferRounds) + " rounds)");
    table.check({"G 256 MiB", down, "MiB/s", "download limit", down / downLimit, ">= " + fixed(transferShare, 2),
                 ""},
                down / downLimit >= transferShare);
    table.check({"P 64 MiB", up, "MiB/s", "upload limit", up / upLimit, ">= " + fixed(transferShare, 2), ""},
                up / upLimit >= transferShare);
    if (!downError.empty())
        fprintf(stderr, "bench: a G failed: %s\n", downError.c_str());
    if (!upError.empty())
        fprintf(stderr, "bench: a P failed: %s\n", upError.c_str());

    // Idle sessions before the session loads, so that no child of those is
    // still on its way out.
    progress("memory of " + std::to_string(idleCount) + " idle sessions");
    IdleMemory idle = idleSessions(target, target.serverPid, idleCount);
    table.section("Memory, " + std::to_string(idleCount) + " idle sessions (server's processes)");
    table.add({"processes before / with", static_cast<double>(idle.before.processes), "",
               std::to_string(idle.after.processes) + " with the sessions", NAN, "", ""});
    double pss = idle.sessions > 0 ? static_cast<double>(idle.after.pssKiB - idle.before.pssKiB) / idle.sessions : NAN;
    double dirty = idle.sessions > 0
                       ? static_cast<double>(idle.after.privateDirtyKiB - idle.before.privateDirtyKiB) / idle.sessions
                       : NAN;
    table.check({"Pss per session", pss, "KiB", "", NAN, "<= " + fixed(idlePssKiB, 0) + " KiB", ""},
                idle.sessions == idleCount && pss <= idlePssKiB);
    table.add({"Private_Dirty per session", dirty, "KiB", "", NAN, "", ""});
    if (!idle.error.empty())
        fprintf(stderr, "bench: only %d idle sessions: %s\n", idle.sessions, idle.error.c_str());

    // The burst before the session levels, while the port range is clear:
    // it shows the listen queue, not the cost of a crowded range.
    progress("burst of " + std::to_string(burstClients) + " clients, " + std::to_string(burstRounds) + " rounds");
    LoadResult b = burst(target, burstClients, burstRounds, small, smallGet);
    table.section("Burst: " + std::to_string(burstClients) + " clients at one instant, " +
                  std::to_string(burstRounds) + " rounds");
    table.check({"failures", static_cast<double>(b.failures), "", "", NAN, "0", ""}, b.failures == 0);
    table.add({"sessions completed", static_cast<double>(b.sessions), "", "", NAN, "", ""});
    latencyRows(table, "connect", b.connectLatency);
    table.add({"session p50", b.latency.p50, "ms", "", NAN, "", ""});
    table.check({"session p99", b.latency.p99, "ms", "", NAN, "< " + fixed(burstP99Ms, 0) + " ms", ""},
                b.latency.p99 < burstP99Ms && b.sessions > 0);
    table.add({"session max", b.latency.max, "ms", "", NAN, "", ""});
    if (!b.firstError.empty())
        fprintf(stderr, "bench: burst: first failure: %s\n", b.firstError.c_str());

    // Whole small sessions. One fork per session in the parent bounds the
    // rate, so each level is set against a fork cost measured just before
    // it. Every session leaves TIME_WAIT sockets for a minute, and a crowded
    // port range makes every D dearer, so the levels run from the top down
    // and the crowd each one met is shown.
    struct Level {
        int clients;
        SessionKind kind;
        double fork;
        long timeWait;
        LoadResult result;
    };
    std::vector<Level> levels;
    for (SessionKind kind : {SessionKind::get, SessionKind::list})
        for (int clients : concurrency) {
            const char *what = kind == SessionKind::get ? "G" : "L";
            progress("sessions with " + std::string(what) + ", " + std::to_string(clients) + " clients");
            Level level{clients, kind, freshForkCost(plan.forkCount / 2), timeWaitCount(target.serverPid), {}};
            level.result = sessionRate(target, kind, clients, plan.sessionSeconds, levelSessions, small, smallGet);
            levels.push_back(level);
        }
    std::ofstream plot(settings.out + "/sessions.dat");
    plot << "# clients G/s L/s 1/fork-cost TIME_WAIT-at-G-start TIME_WAIT-at-L-start\n";
    for (int clients : concurrency) {
        double g = 0, l = 0, bound = 0;
        long gWait = 0, lWait = 0;
        for (const Level &level : levels) {
            if (level.clients != clients)
                continue;
            (level.kind == SessionKind::get ? g : l) = level.result.sessions / level.result.seconds;
            (level.kind == SessionKind::get ? gWait : lWait) = level.timeWait;
            if (level.kind == SessionKind::get)
                bound = 1.0 / level.fork;
        }
        plot << clients << ' ' << g << ' ' << l << ' ' << bound << ' ' << gWait << ' ' << lWait << '\n';
    }
    plot.close();
    std::vector<LoadResult> sessionLoads;
    for (SessionKind kind : {SessionKind::get, SessionKind::list}) {
        const char *letter = kind == SessionKind::get ? "G 4 KiB" : "L";
        table.section(std::string("Whole sessions (connect, D, ") + letter + ", Q), " +
                      Table::number(plan.sessionSeconds) + " s or " + std::to_string(levelSessions) +
                      " sessions each");
        for (const Level &level : levels) {
            if (level.kind != kind)
                continue;
            const LoadResult &r = level.result;
            sessionLoads.push_back(r);
            double rate = r.sessions / r.seconds;
            double bound = 1.0 / level.fork;
            std::string name = std::string(letter) + ", " + std::to_string(level.clients) + " clients";
            Row row{name, rate, "/s", "1/fork = " + Table::number(bound) + "/s", rate / bound, "", ""};
            // The share of the fork bound is required of G sessions at 32
            // clients; an L session forks twice and execs ls, so its share
            // is shown for comparison only.
            if (kind == SessionKind::get && level.clients == 32) {
                row.requirement = ">= " + fixed(forkShare, 2);
                table.check(row, rate / bound >= forkShare && r.failures == 0);
            } else {
                table.add(row);
            }
            latencyRows(table, "  latency", r.latency);
            table.add({"  failures", static_cast<double>(r.failures), "", "", NAN, "", ""});
            table.add({"  TIME_WAIT sockets at start", static_cast<double>(level.timeWait), "", "", NAN, "", ""});
            if (!r.firstError.empty())
                fprintf(stderr, "bench: %s: first failure: %s\n", name.c_str(), r.firstError.c_str());
        }
    }

    progress("sustained small transfers for " + Table::number(plan.sustainedSeconds) + " s");
    LoadResult s = sustained(target, sustainedClients, plan.sustainedSeconds, sustainedTransfers, small, smallGet);
    table.section("Sustained: " + std::to_string(sustainedClients) + " clients, " +
                  std::to_string(sustainedTransfers) + " G 4 KiB per session, " +
                  Table::number(plan.sustainedSeconds) + " s");
    table.add({"transfers", s.transfers / s.seconds, "/s", "", NAN, "", ""});
    table.add({"sessions", s.sessions / s.seconds, "/s", "", NAN, "", ""});
    table.add({"peak TIME_WAIT sockets", static_cast<double>(s.peakTimeWait), "", "", NAN, "", ""});
    table.check({"failures", static_cast<double>(s.failures), "", "", NAN, "0", ""}, s.failures == 0);
    // The server's own account: a D that finds no port logs this line.
    long bindFailures = 0;
    {
        std::ifstream logFile(settings.log);
        for (std::string line; std::getline(logFile, line);)
            if (line.find("Error binding data socket") != std::string::npos)
                bindFailures++;
    }
    table.check({"server data-port bind failures", static_cast<double>(bindFailures), "", "whole log", NAN, "0", ""},
                bindFailures == 0);
    if (!s.firstError.empty())
        fprintf(stderr, "bench: sustained: first failure: %s\n", s.firstError.c_str());

    // The log went to a file all along; its volume is part of every figure.
    struct stat logStatus {};
    long logBytes = stat(settings.log.c_str(), &logStatus) == 0 ? static_cast<long>(logStatus.st_size) : -1;
    long logLines = 0;
    {
        std::ifstream logFile(settings.log);
        for (std::string line; std::getline(logFile, line);)
            logLines++;
    }
    long allSessions = 2 * plan.transferRounds + idle.sessions + b.sessions + s.sessions;
    for (const auto &r : sessionLoads)
        allSessions += r.sessions;
    table.section("Server log (written to a file during every run above)");
    table.add({"log size", logBytes / 1048576.0, "MiB", "", NAN, "", ""});
    table.add({"log lines", static_cast<double>(logLines), "", "", NAN, "", ""});
    table.add({"log bytes per session", allSessions > 0 ? static_cast<double>(logBytes) / allSessions : NAN, "B",
               std::to_string(allSessions) + " sessions", NAN, "", ""});

    std::ofstream transfers(settings.out + "/transfers.dat");
    transfers << "# direction limit server (MiB/s)\n"
              << "\"G 256 MiB\" " << downLimit << ' ' << down << '\n'
              << "\"P 64 MiB\" " << upLimit << ' ' << up << '\n';
    transfers.close();

    table.print();
    if (!table.writeCsv(settings.out + "/results.csv")) {
        fprintf(stderr, "bench: cannot write %s/results.csv\n", settings.out.c_str());
        return 2;
    }
    return table.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char *argv[])
{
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
