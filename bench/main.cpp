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
// Exit status 0 when every requirement holds, 1 when one fails, 2 when the
// bench could not run.
#include "bench.h"
#include "procfs.h"

#include "zorvik_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace bench;

// A server listening beside the measured one, on the same host.
struct Rival {
    std::string name;
    int port = 0;
    pid_t pid = -1;
};

struct Settings {
    Target target;
    std::string log;
    std::string out;
    bool quick = false;
    Rival floor;       // ls by fork and exec
    Rival vforkFloor;  // ls by vfork
    Rival compared;    // another build of the server, or none
};

// The figures of a run. A full run takes about three minutes; --quick keeps
// every measure but shortens the timed ones so that it ends within two.
struct Plan {
    int forkCount;
    int transferPairs;
    double sessionSeconds;
    double sustainedSeconds;
    unsigned watchdogSeconds;  // without the floor's rounds
    int floorRounds;
    double floorSeconds;  // per level and server, in floorSlices turns
    int floorSlices;
    long cpuSessions;     // per server and round
};
constexpr Plan fullPlan{1000, 7, 5.0, 90.0, 420, 5, 2.0, 4, 3000};
constexpr Plan quickPlan{500, 5, 2.0, 30.0, 170, 3, 0.8, 2, 1000};

constexpr uint64_t bigGet = 256ull << 20;
constexpr uint64_t bigPut = 64ull << 20;
constexpr uint64_t smallGet = 4096;
constexpr int concurrency[] = {32, 8, 1};
// Every load loop ends at a count as well as at its time; this one lies
// far beyond what a level reaches in its time on today's machines.
constexpr long levelSessions = 100000;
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
constexpr double floorShareG = 1.0;     // of the floor's G sessions, each level
constexpr double floorShareL = 0.95;    // of the vfork floor's L sessions
constexpr double floorCpuShare = 1.05;  // CPU per G session, of the floor's
constexpr int floorLevels[] = {1, 8, 32};
constexpr int cpuClients = 8;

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
                    "       zorvik_bench --wait-listening PID PORT\n"
                    "       zorvik_bench --session-rate ... (see bench/cluster.cpp)\n"
                    "       zorvik_bench [--host ADDRESS] --port P --server-pid PID --dir DIR --log FILE --out DIR\n"
                    "                    [--quick] [--floor PORT:PID --vfork-floor PORT:PID [--compare NAME:PORT:PID]]\n");
    return 2;
}

// One timed level of whole small sessions, with the fork cost measured just
// before it and the server's sockets in TIME_WAIT at its start.
struct Level {
    int clients = 0;
    SessionKind kind = SessionKind::get;
    double fork = NAN;
    long timeWait = 0;
    LoadResult result;
};

// One run: what every section reads and what later sections need of
// earlier ones. A section is a function of a Bench that measures, adds its
// rows to the table and its plot data to the output folder, and returns
// false only when the bench itself could not run; a new one is one more
// such function and one more call in run.
struct Bench {
    const Settings &settings;
    const Plan &plan;
    const Target &target;
    Table table;
    long sessions = 0;  // every session of every load, for the log's share
    // One client's G sessions on a fresh server, before any load.
    Level fresh;

    Bench(const Settings &s, const Plan &p) : settings(s), plan(p), target(s.target) {}
    std::string file(const std::string &name) const { return target.dir + "/" + name; }
    std::string output(const std::string &name) const { return settings.out + "/" + name; }
};

const std::string bigName = "big.bin";
const std::string smallName = "small.bin";

double rate(const LoadResult &r) { return r.seconds > 0 ? r.sessions / r.seconds : NAN; }

Level runLevel(Bench &b, SessionKind kind, int clients)
{
    Level level;
    level.clients = clients;
    level.kind = kind;
    level.fork = freshForkCost(b.plan.forkCount / 2);
    level.timeWait = zt::timeWaitCount(b.target.serverPid);
    level.result = sessionRate(b.target, kind, clients, b.plan.sessionSeconds, levelSessions, smallName, smallGet);
    b.sessions += level.result.sessions;
    return level;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string separated(double v)
{
    std::string digits = fixed(v, 0);
    for (int at = static_cast<int>(digits.size()) - 3; at > (digits[0] == '-' ? 1 : 0); at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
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
    b.table.add({"fork+exit+wait", fork * 1e6, "us", "small process", NAN, "", ""});
    b.table.add({"1 / fork cost", 1.0 / fork, "/s", "", NAN, "", ""});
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
        table.add({limitName, median(limits), "MiB/s", "median", NAN, "", ""});
        double ratio = median(ratios);
        table.check({name, median(rates), "MiB/s", "the pair's limit", ratio, ">= " + fixed(transferShare, 2), ""},
                    ratio >= transferShare && failures == 0);
        if (!ratios.empty())
            table.add({"  pair ratios, lowest", *std::min_element(ratios.begin(), ratios.end()), "",
                       "highest " + fixed(*std::max_element(ratios.begin(), ratios.end()), 3), NAN, "", ""});
        if (failures > 0) {
            table.add({"  failed transfers", static_cast<double>(failures), "", "", NAN, "0", "FAIL"});
            fprintf(stderr, "bench: a %s failed: %s\n", name, error.c_str());
        }
    }
};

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
                 std::to_string(idle.after.processes) + " with the sessions", NAN, "", ""});
    double pss = idle.sessions > 0 ? static_cast<double>(idle.after.pssKiB - idle.before.pssKiB) / idle.sessions : NAN;
    double dirty = idle.sessions > 0
                       ? static_cast<double>(idle.after.privateDirtyKiB - idle.before.privateDirtyKiB) / idle.sessions
                       : NAN;
    b.table.check({"Pss per session", pss, "KiB", "", NAN, "<= " + fixed(idlePssKiB, 0) + " KiB", ""},
                  idle.sessions == idleCount && pss <= idlePssKiB);
    b.table.add({"Private_Dirty per session", dirty, "KiB", "", NAN, "", ""});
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
    b.table.check({"failures", static_cast<double>(r.failures), "", "", NAN, "0", ""}, r.failures == 0);
    b.table.add({"sessions completed", static_cast<double>(r.sessions), "", "", NAN, "", ""});
    latencyRows(b.table, "connect", r.connectLatency);
    b.table.add({"session p50", r.latency.p50, "ms", "", NAN, "", ""});
    b.table.check({"session p99", r.latency.p99, "ms", "", NAN, "< " + fixed(burstP99Ms, 0) + " ms", ""},
                  r.latency.p99 < burstP99Ms && r.sessions > 0);
    b.table.add({"session max", r.latency.max, "ms", "", NAN, "", ""});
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
            Row row{name, rate(r), "/s", "1/fork = " + Table::number(bound) + "/s", rate(r) / bound, "", ""};
            // The share of the fork bound is required of G sessions at 32
            // clients; an L session forks twice and execs ls, so its share
            // is shown for comparison only.
            if (kind == SessionKind::get && level.clients == 32) {
                row.requirement = ">= " + fixed(forkShare, 2);
                b.table.check(row, rate(r) / bound >= forkShare && r.failures == 0);
            } else {
                b.table.add(row);
            }
            latencyRows(b.table, "  latency", r.latency);
            b.table.add({"  failures", static_cast<double>(r.failures), "", "", NAN, "", ""});
            b.table.add({"  TIME_WAIT sockets at start", static_cast<double>(level.timeWait), "", "", NAN, "", ""});
            if (!r.firstError.empty())
                fprintf(stderr, "bench: %s: first failure: %s\n", name.c_str(), r.firstError.c_str());
        }
    }
    return true;
}

// Lines of the server's log that contain part.
long logLinesWith(const std::string &path, const std::string &part)
{
    std::ifstream log(path);
    long n = 0;
    for (std::string line; std::getline(log, line);)
        n += part.empty() || line.find(part) != std::string::npos;
    return n;
}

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
    Row row{"transfers", transfers, "/s", "", NAN, ">= " + separated(sustainedRate) + "/s", ""};
    if (twoHosts) {
        b.table.check(row, transfers >= sustainedRate);
    } else {
        row.requirement += " on two hosts";
        b.table.add(row);
    }
    long lowest = -1;
    for (const Second &second : s.perSecond)
        lowest = lowest < 0 ? second.transfers : std::min(lowest, second.transfers);
    b.table.add({"  slowest second", static_cast<double>(lowest), "/s", "", NAN, "", ""});
    b.table.add({"sessions", s.sessions / s.seconds, "/s", "", NAN, "", ""});
    b.table.add({"peak TIME_WAIT sockets", static_cast<double>(s.peakTimeWait), "", "", NAN, "", ""});
    b.table.check({"failures", static_cast<double>(s.failures), "", "", NAN, "0", ""}, s.failures == 0);
    // The server's own account: a D that finds no port logs this line.
    long bindFailures = logLinesWith(b.settings.log, "Error binding data socket");
    b.table.check({"server data-port bind failures", static_cast<double>(bindFailures), "", "whole log", NAN, "0", ""},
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
        b.table.add({"  TIME_WAIT sockets at start", static_cast<double>(level.timeWait), "", "", NAN, "", ""});
        b.table.add({"  failures", static_cast<double>(level.result.failures), "", "", NAN, "", ""});
    };
    // The fork cost just before each shows how busy the machine was then.
    b.table.add({"fresh", rate(fresh), "/s", "1/fork = " + Table::number(1.0 / b.fresh.fork) + "/s", NAN, "", ""});
    details(b.fresh);
    double share = rate(after.result) / rate(fresh);
    b.table.check({"after the sustained load", rate(after.result), "/s",
                   "fresh; 1/fork = " + Table::number(1.0 / after.fork) + "/s", share,
                   ">= " + fixed(afterLoadShare, 2), ""},
                  share >= afterLoadShare && after.result.failures == 0 && fresh.failures == 0);
    details(after);
    if (!after.result.firstError.empty())
        fprintf(stderr, "bench: after the load: first failure: %s\n", after.result.firstError.c_str());

    std::ofstream plot(b.output("afterload.dat"));
    plot << "# clients fresh/s after/s TIME_WAIT-fresh TIME_WAIT-after\n"
         << "1 " << rate(fresh) << ' ' << rate(after.result) << ' ' << b.fresh.timeWait << ' ' << after.timeWait
         << '\n';
    return true;
}

// ---- The session floor ----

double loadAverage()
{
    double one = NAN;
    FILE *file = fopen("/proc/loadavg", "r");
    if (file != nullptr) {
        if (fscanf(file, "%lf", &one) != 1)
            one = NAN;
        fclose(file);
    }
    return one;
}

std::string range(const std::vector<double> &v, int decimals)
{
    if (v.empty())
        return "-";
    auto [low, high] = std::minmax_element(v.begin(), v.end());
    return fixed(*low, decimals) + "-" + fixed(*high, decimals);
}

// One server of the floor's rounds and what each round measured of it.
struct Contender {
    std::string name;
    Target target;
    bool gets = true;  // takes part in the G levels (and the CPU measure)
    bool lists = true;
    std::vector<double> rates[2][std::size(floorLevels)];  // [G, L][level], one per round
    long failures[2][std::size(floorLevels)] = {};
    std::vector<double> cpu;  // seconds per G session, one per round
    std::string firstError;

    bool takesPart(SessionKind kind) const { return kind == SessionKind::get ? gets : lists; }
};

int kindIndex(SessionKind kind) { return kind == SessionKind::get ? 0 : 1; }

// Waits until the server has no live child, then opens and closes one
// connection: a server that collects its ended children after each accept
// has then collected all but that connection's, whose CPU time alone is
// counted in clock ticks.
void collectAllButOne(const Target &target)
{
    auto settle = [&target] {
        auto until = Clock::now() + std::chrono::seconds(10);
        while (!liveChildren(target.serverPid).empty() && Clock::now() < until)
            usleep(5000);
    };
    settle();
    zorvik::Session trigger;
    trigger.setTimeout(std::chrono::milliseconds(10000));
    if (trigger.connect(target.host, target.port))
        trigger.close();
    settle();
}

// The server's CPU (parent, children and their listing processes) per G
// session, over a fixed number of sessions.
double cpuPerGetSession(const Bench &b, Contender &c)
{
    collectAllButOne(c.target);
    double before = serverCpuSeconds(c.target.serverPid);
    LoadResult r = sessionRate(c.target, SessionKind::get, cpuClients, 120.0, b.plan.cpuSessions, smallName, smallGet);
    collectAllButOne(c.target);
    double after = serverCpuSeconds(c.target.serverPid);
    if (r.failures > 0 && c.firstError.empty())
        c.firstError = r.firstError;
    return r.sessions > 0 ? (after - before) / static_cast<double>(r.sessions + r.failures) : NAN;
}

// of[i] / to[i] for each round both have.
std::vector<double> ratios(const std::vector<double> &of, const std::vector<double> &to)
{
    std::vector<double> out;
    for (size_t i = 0; i < of.size() && i < to.size(); i++)
        if (to[i] > 0)
            out.push_back(of[i] / to[i]);
    return out;
}

// The measured server against the floors, level by level, in rounds that
// run every server once per level in turn (the first to run moves on each
// round), so that each ratio is of moments close together on a busy machine.
bool floorSection(Bench &b)
{
    const Settings &s = b.settings;
    if (s.floor.port <= 0 || s.vforkFloor.port <= 0)
        return true;
    auto contender = [&b](const Rival &rival, const std::string &name) {
        Contender c;
        c.name = name;
        c.target = b.target;
        c.target.port = rival.port;
        c.target.serverPid = rival.pid;
        return c;
    };
    std::vector<Contender> all;
    all.push_back(contender({"", b.target.port, b.target.serverPid}, "zorvik"));
    all.push_back(contender(s.floor, "floor"));
    all.push_back(contender(s.vforkFloor, "vfork floor"));
    all.back().gets = false;  // its G is the floor's
    if (s.compared.port > 0)
        all.push_back(contender(s.compared, s.compared.name));
    Contender &zorvikServer = all[0], &floor = all[1], &vforkFloor = all[2];

    std::vector<double> loads{loadAverage()};
    const size_t n = all.size();
    for (int round = 0; round < b.plan.floorRounds; round++) {
        std::string roundName = "floor round " + std::to_string(round + 1) + " of " + std::to_string(b.plan.floorRounds);
        for (size_t level = 0; level < std::size(floorLevels); level++)
            for (SessionKind kind : {SessionKind::get, SessionKind::list}) {
                progress(roundName + ": " + (kind == SessionKind::get ? "G" : "L") + ", " +
                         std::to_string(floorLevels[level]) + " clients");
                // The servers take short turns, so that the load of other
                // work on the machine, which changes from second to second,
                // falls on each of them alike.
                std::vector<long> sessions(n);
                std::vector<double> seconds(n);
                for (int slice = 0; slice < b.plan.floorSlices; slice++)
                    for (size_t turn = 0; turn < n; turn++) {
                        size_t at = (turn + static_cast<size_t>(round + slice)) % n;
                        Contender &c = all[at];
                        if (!c.takesPart(kind))
                            continue;
                        LoadResult r = sessionRate(c.target, kind, floorLevels[level],
                                                   b.plan.floorSeconds / b.plan.floorSlices, levelSessions,
                                                   smallName, smallGet);
                        sessions[at] += r.sessions;
                        seconds[at] += r.seconds;
                        c.failures[kindIndex(kind)][level] += r.failures;
                        if (!r.firstError.empty() && c.firstError.empty())
                            c.firstError = r.firstError;
                        if (&c == &zorvikServer)
                            b.sessions += r.sessions;
                    }
                for (size_t at = 0; at < n; at++)
                    if (all[at].takesPart(kind))
                        all[at].rates[kindIndex(kind)][level].push_back(
                            seconds[at] > 0 ? static_cast<double>(sessions[at]) / seconds[at] : NAN);
                loads.push_back(loadAverage());
            }
        progress(roundName + ": CPU per G session, " + std::to_string(b.plan.cpuSessions) + " sessions each");
        for (size_t turn = 0; turn < n; turn++) {
            Contender &c = all[(turn + static_cast<size_t>(round)) % n];
            if (!c.gets)
                continue;
            c.cpu.push_back(cpuPerGetSession(b, c));
            if (&c == &zorvikServer)
                b.sessions += b.plan.cpuSessions + 2;
            loads.push_back(loadAverage());
        }
    }

    b.table.section("Session floor: " + std::to_string(b.plan.floorRounds) + " rounds, each server " +
                    Table::number(b.plan.floorSeconds) + " s per level in " + std::to_string(b.plan.floorSlices) +
                    " turns; medians of the rounds, load average " +
                    range(loads, 1) + " (median " + fixed(median(loads), 1) + ")");
    auto rateRow = [&b](const Contender &c, SessionKind kind, size_t level, const std::string &what) {
        const std::vector<double> &v = c.rates[kindIndex(kind)][level];
        b.table.add({what + ": " + c.name, median(v), "/s", "rounds " + range(v, 0), NAN, "", ""});
    };
    // The measured server's row against a floor, its ratio the median of
    // the rounds' ratios, then their spread.
    auto ratioRow = [&b](const Contender &c, const Contender &to, SessionKind kind, size_t level,
                         const std::string &what, double goal, const std::string &against = "") {
        const std::vector<double> &v = c.rates[kindIndex(kind)][level];
        std::vector<double> r = ratios(v, to.rates[kindIndex(kind)][level]);
        Row row{what + ": " + c.name + against, median(v), "/s", to.name + "; rounds " + range(v, 0), median(r), "",
                ""};
        long failures = c.failures[kindIndex(kind)][level];
        if (std::isnan(goal)) {
            b.table.add(row);
        } else {
            row.requirement = ">= " + fixed(goal, 2) + " of " + to.name;
            b.table.check(row, median(r) >= goal && failures == 0);
        }
        b.table.add({"  ratio per round, lowest", r.empty() ? NAN : *std::min_element(r.begin(), r.end()), "",
                     "highest " + (r.empty() ? "-" : fixed(*std::max_element(r.begin(), r.end()), 3)), NAN, "", ""});
        if (failures > 0)
            b.table.add({"  failures", static_cast<double>(failures), "", "", NAN, "", ""});
    };
    std::ofstream plot(b.output("floor.dat"));
    plot << "# clients G:zorvik/floor low high L:zorvik/vfork-floor low high L:zorvik/floor low high (per round)\n";
    for (size_t level = 0; level < std::size(floorLevels); level++) {
        std::string clients = std::to_string(floorLevels[level]) + (floorLevels[level] == 1 ? " client" : " clients");
        rateRow(floor, SessionKind::get, level, "G 4 KiB, " + clients);
        ratioRow(zorvikServer, floor, SessionKind::get, level, "G 4 KiB, " + clients, floorShareG);
        for (size_t other = 3; other < n; other++)
            ratioRow(all[other], zorvikServer, SessionKind::get, level, "G 4 KiB, " + clients, NAN);
        rateRow(floor, SessionKind::list, level, "L, " + clients);
        rateRow(vforkFloor, SessionKind::list, level, "L, " + clients);
        ratioRow(zorvikServer, vforkFloor, SessionKind::list, level, "L, " + clients, floorShareL);
        ratioRow(zorvikServer, floor, SessionKind::list, level, "L, " + clients, NAN, ", against floor");
        for (size_t other = 3; other < n; other++)
            ratioRow(all[other], zorvikServer, SessionKind::list, level, "L, " + clients, NAN);

        plot << floorLevels[level];
        for (auto [of, to, kind] : {std::tuple{&zorvikServer, &floor, SessionKind::get},
                                    std::tuple{&zorvikServer, &vforkFloor, SessionKind::list},
                                    std::tuple{&zorvikServer, &floor, SessionKind::list}}) {
            std::vector<double> r = ratios(of->rates[kindIndex(kind)][level], to->rates[kindIndex(kind)][level]);
            auto [low, high] = std::minmax_element(r.begin(), r.end());
            plot << ' ' << median(r) << ' ' << (r.empty() ? NAN : *low) << ' ' << (r.empty() ? NAN : *high);
        }
        plot << '\n';
    }

    std::string cpuWhat = "CPU per G session";
    std::string cpuHow = std::to_string(b.plan.cpuSessions) + " at " + std::to_string(cpuClients) + " clients";
    std::vector<double> floorCpu;
    for (double v : floor.cpu)
        floorCpu.push_back(v * 1e6);
    b.table.add({cpuWhat + ": floor", median(floorCpu), "us", cpuHow + "; rounds " + range(floorCpu, 0), NAN, "", ""});
    std::ofstream cpuPlot(b.output("floorcpu.dat"));
    cpuPlot << "# server us-per-G-session ratio-to-floor (medians of the rounds)\n";
    for (size_t other = 0; other < n; other++) {
        const Contender &c = all[other];
        if (!c.gets || &c == &floor)
            continue;
        std::vector<double> us;
        for (double v : c.cpu)
            us.push_back(v * 1e6);
        std::vector<double> r = ratios(c.cpu, floor.cpu);
        Row row{cpuWhat + ": " + c.name, median(us), "us", "floor; rounds " + range(us, 0), median(r), "", ""};
        if (&c == &zorvikServer) {
            row.requirement = "<= " + fixed(floorCpuShare, 2) + " of floor";
            b.table.check(row, median(r) <= floorCpuShare);
        } else {
            b.table.add(row);
        }
        b.table.add({"  ratio per round, lowest", r.empty() ? NAN : *std::min_element(r.begin(), r.end()), "",
                     "highest " + (r.empty() ? "-" : fixed(*std::max_element(r.begin(), r.end()), 3)), NAN, "", ""});
        cpuPlot << '"' << c.name << "\" " << median(us) << ' ' << median(r) << '\n';
    }
    for (const Contender &c : all)
        if (!c.firstError.empty())
            fprintf(stderr, "bench: floor rounds, %s: first failure: %s\n", c.name.c_str(), c.firstError.c_str());
    return true;
}

// The log went to a file all along; its volume is part of every figure.
bool logSection(Bench &b)
{
    struct stat logStatus {};
    long logBytes = stat(b.settings.log.c_str(), &logStatus) == 0 ? static_cast<long>(logStatus.st_size) : -1;
    b.table.section("Server log (written to a file during every run above)");
    b.table.add({"log size", logBytes / 1048576.0, "MiB", "", NAN, "", ""});
    b.table.add({"log lines", static_cast<double>(logLinesWith(b.settings.log, "")), "", "", NAN, "", ""});
    b.table.add({"log bytes per session", b.sessions > 0 ? static_cast<double>(logBytes) / b.sessions : NAN, "B",
                 std::to_string(b.sessions) + " sessions", NAN, "", ""});
    return true;
}

int run(const Settings &settings)
{
    Bench b(settings, settings.quick ? quickPlan : fullPlan);
    // Nothing here may hang: the whole run has a time limit of its own.
    // The floor's rounds run each level once per server, and the CPU
    // measure's sessions at no more than a few hundred a second.
    unsigned servers = settings.compared.port > 0 ? 4 : 3;
    alarm(b.plan.watchdogSeconds +
          static_cast<unsigned>(b.plan.floorRounds *
                                (std::size(floorLevels) * (2 * servers - 1) * (b.plan.floorSeconds + 2.0 * b.plan.floorSlices) +
                                 (servers - 1) * (20 + b.plan.cpuSessions / 200.0))));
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
            // PID PORT: whether PORT listens in PID's network namespace
            // within ten seconds, while PID lives.
            pid_t pid = static_cast<pid_t>(atoi(value().c_str()));
            int port = atoi(value().c_str());
            for (int tries = 0; tries < 1000 && !zt::processEnded(pid); tries++) {
                for (const zt::TcpSocket &socket : zt::tcpSockets(pid))
                    if (socket.state == TCP_LISTEN && socket.localPort == port)
                        return 0;
                usleep(10000);
            }
            return 2;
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
