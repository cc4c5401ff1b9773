// The measured server against the session floor (bench/floor.cpp), level
// by level, in rounds that run every server once per level in turn, so that
// each ratio is of moments close together on a busy machine.
//
// Each turn counts what the server used as well as what it served: its CPU
// (parent, children and their listing processes), its parent's own CPU per
// accepted client and its page faults. A row's rate decides it where the
// rounds' rates lie clear of the goal; CPU per session, which spreads far
// less on a busy machine than rate does, decides it as well. Where they
// disagree, or neither is clear, the row says it was not decided: a machine
// that is too busy, or has too few cores, to tell does not fail it.
#include "sections.h"
#include "procfs.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <tuple>

namespace bench {

namespace {

constexpr double floorShareG = 1.0;     // of the floor's G sessions, each level
constexpr double floorShareL = 0.95;    // of the vfork floor's L sessions
constexpr double floorCpuShare = 1.0;   // CPU per G session, of the floor's, each level
constexpr double parentCpuShare = 1.0;  // the parent's CPU per client, of the floor's, G at 32
constexpr int floorLevels[] = {1, 8, 32};
constexpr size_t levelCount = std::size(floorLevels);
constexpr size_t busiest = levelCount - 1;
// Of the interval around a median that a requirement is judged on.
constexpr double confidence = 0.9;

enum Kind { getKind, listKind };
constexpr Kind kinds[] = {getKind, listKind};
SessionKind sessionKind(Kind kind) { return kind == getKind ? SessionKind::get : SessionKind::list; }
const char *kindName(Kind kind) { return kind == getKind ? "G 4 KiB" : "L"; }

// One server's figures of one round at one level and kind.
struct Round {
    long sessions = 0;
    long failures = 0;
    long accepted = 0;  // by the parent: the sessions, failed ones and the collecting connections
    double seconds = 0;
    Usage used;

    double rate() const { return seconds > 0 ? static_cast<double>(sessions) / seconds : NAN; }
    double cpuPerSession() const { return sessions > 0 ? used.cpu / static_cast<double>(sessions) : NAN; }
    double parentPerClient() const { return accepted > 0 ? used.parentCpu / static_cast<double>(accepted) : NAN; }
    double faultsPerSession() const { return sessions > 0 ? used.faults / static_cast<double>(sessions) : NAN; }
};

// One server of the floor's rounds and what each round measured of it.
struct Contender {
    std::string name;
    Target target;
    bool gets = true;  // takes part in the G levels
    bool lists = true;
    std::vector<Round> rounds[2][levelCount];  // [kind][level], one per round
    long failures[2][levelCount] = {};
    std::string firstError;
    // What it had used at the end of its last turn.
    Usage last;
    bool counted = false;

    bool takesPart(Kind kind) const { return kind == getKind ? gets : lists; }
};

Usage difference(const Usage &after, const Usage &before)
{
    return {after.cpu - before.cpu, after.parentCpu - before.parentCpu, after.faults - before.faults};
}

// One turn of c at a level: the sessions and what they used.
Round turn(Contender &c, Kind kind, int clients, double seconds)
{
    if (!c.counted) {
        collectAllButOne(c.target);
        c.last = serverUsage(c.target.serverPid);
        c.counted = true;
    }
    LoadResult r = sessionRate(c.target, sessionKind(kind), clients, seconds, levelSessions, smallName, smallGet);
    collectAllButOne(c.target);
    Usage now = serverUsage(c.target.serverPid);
    Round round;
    round.sessions = r.sessions;
    round.failures = r.failures;
    round.accepted = r.sessions + r.failures + 1;
    round.seconds = r.seconds;
    round.used = difference(now, c.last);
    c.last = now;
    if (!r.firstError.empty() && c.firstError.empty())
        c.firstError = r.firstError;
    return round;
}

void addTo(Round &sum, const Round &turnRound)
{
    sum.sessions += turnRound.sessions;
    sum.failures += turnRound.failures;
    sum.accepted += turnRound.accepted;
    sum.seconds += turnRound.seconds;
    sum.used.cpu += turnRound.used.cpu;
    sum.used.parentCpu += turnRound.used.parentCpu;
    sum.used.faults += turnRound.used.faults;
}

// of[i] / to[i] of one figure for each round both have.
std::vector<double> ratios(const std::vector<Round> &of, const std::vector<Round> &to, double (Round::*figure)() const)
{
    std::vector<double> out;
    for (size_t i = 0; i < of.size() && i < to.size(); i++) {
        double a = (of[i].*figure)(), b = (to[i].*figure)();
        if (b > 0 && std::isfinite(a))
            out.push_back(a / b);
    }
    return out;
}

std::vector<double> figures(const std::vector<Round> &rounds, double (Round::*figure)() const, double scale = 1)
{
    std::vector<double> out;
    for (const Round &r : rounds)
        out.push_back((r.*figure)() * scale);
    return out;
}

// The median of v with the interval of order statistics around it that
// holds the true median with at least the confidence above (all of v when
// it has too few values for that): the k-th lowest to the k-th highest.
struct Interval {
    double low = NAN;
    double median = NAN;
    double high = NAN;
};
Interval medianInterval(std::vector<double> v)
{
    Interval in;
    if (v.empty())
        return in;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // P(fewer than k of n values below the median) for a fair coin.
    auto tail = [n](size_t k) {
        double sum = 0, term = std::pow(0.5, static_cast<double>(n));
        for (size_t i = 0; i < k; i++) {
            sum += term;
            term = term * static_cast<double>(n - i) / static_cast<double>(i + 1);
        }
        return sum;
    };
    size_t k = 1;
    while (2 * (k + 1) <= n && 1 - 2 * tail(k + 1) >= confidence)
        k++;
    in.low = v[k - 1];
    in.high = v[n - k];
    in.median = median(v);
    return in;
}

// Where an interval of ratios lies against a goal.
enum class Side { ahead, level, behind };
Side side(const Interval &in, double goal, bool higherIsBetter)
{
    if (std::isnan(in.median))
        return Side::level;
    if (higherIsBetter ? in.low >= goal : in.high <= goal)
        return Side::ahead;
    if (higherIsBetter ? in.high < goal : in.low > goal)
        return Side::behind;
    return Side::level;
}

std::string describe(const char *what, const Interval &in, Side s)
{
    const char *where = s == Side::ahead ? "ahead" : s == Side::behind ? "behind" : "level";
    return std::string(what) + " " + where + " (" + fixed(in.low, 2) + "-" + fixed(in.high, 2) + ")";
}

std::string clientsText(int clients) { return std::to_string(clients) + (clients == 1 ? " client" : " clients"); }

struct FloorRun {
    Bench &b;
    std::vector<Contender> all;
    std::vector<double> loads;

    Contender &server() { return all[0]; }
    Contender &floor() { return all[1]; }
    Contender &vforkFloor() { return all[2]; }

    void rounds();
    void rows();
    void rateRow(const Contender &c, Kind kind, size_t level);
    void judgedRow(const Contender &to, Kind kind, size_t level, double goal);
    void comparedRow(const Contender &c, const Contender &to, Kind kind, size_t level, const std::string &against);
    void usageRows(const Contender &to, Kind kind, size_t level);
    void plots();
};

void FloorRun::rounds()
{
    const size_t n = all.size();
    loads.push_back(loadAverage());
    for (int round = 0; round < b.plan.floorRounds; round++) {
        std::string roundName = "floor round " + std::to_string(round + 1) + " of " + std::to_string(b.plan.floorRounds);
        for (size_t level = 0; level < levelCount; level++)
            for (Kind kind : kinds) {
                progress(roundName + ": " + (kind == getKind ? "G" : "L") + ", " + clientsText(floorLevels[level]));
                // The servers take short turns, so that the load of other
                // work on the machine, which changes from second to second,
                // falls on each of them alike.
                std::vector<Round> sums(n);
                for (int slice = 0; slice < b.plan.floorSlices; slice++)
                    for (size_t step = 0; step < n; step++) {
                        size_t at = (step + static_cast<size_t>(round + slice)) % n;
                        Contender &c = all[at];
                        if (!c.takesPart(kind))
                            continue;
                        Round r = turn(c, kind, floorLevels[level], b.plan.floorSeconds / b.plan.floorSlices);
                        c.failures[kind][level] += r.failures;
                        addTo(sums[at], r);
                        if (at == 0)
                            b.sessions += r.accepted;
                    }
                for (size_t at = 0; at < n; at++)
                    if (all[at].takesPart(kind))
                        all[at].rounds[kind][level].push_back(sums[at]);
                loads.push_back(loadAverage());
            }
    }
}

void FloorRun::rateRow(const Contender &c, Kind kind, size_t level)
{
    std::vector<double> v = figures(c.rounds[kind][level], &Round::rate);
    b.table.add({std::string(kindName(kind)) + ", " + clientsText(floorLevels[level]) + ": " + c.name, median(v), "/s",
                 "rounds " + range(v, 0), NAN, ""});
}

// The measured server against a floor on a requirement of its rate: decided
// by its rate and by its CPU per session, each where its interval lies
// clear of the goal (CPU against the goal's inverse), failed only where
// both lie behind.
void FloorRun::judgedRow(const Contender &to, Kind kind, size_t level, double goal)
{
    const Contender &c = server();
    const std::vector<Round> &mine = c.rounds[kind][level], &theirs = to.rounds[kind][level];
    std::vector<double> v = figures(mine, &Round::rate);
    std::vector<double> rateRatios = ratios(mine, theirs, &Round::rate);
    Interval rate = medianInterval(rateRatios);
    Interval cpu = medianInterval(ratios(mine, theirs, &Round::cpuPerSession));
    Side rateSide = side(rate, goal, true);
    Side cpuSide = side(cpu, 1.0 / goal, false);
    Row row{std::string(kindName(kind)) + ", " + clientsText(floorLevels[level]) + ": " + c.name, median(v), "/s",
            to.name + "; rounds " + range(rateRatios, 2), rate.median, ">= " + fixed(goal, 2) + " of " + to.name};
    std::string why = describe("rate", rate, rateSide) + ", " + describe("CPU", cpu, cpuSide);
    long failures = c.failures[kind][level];
    if (failures > 0) {
        row.verdict = Verdict::fail;
        row.decided = "yes: " + std::to_string(failures) + " failed sessions";
    } else {
        row.verdict = byRateAndCpu(rateSide == Side::behind, cpuSide == Side::behind);
        row.decided = (row.verdict == Verdict::undecided ? "no: " : "yes: ") + why;
    }
    b.table.add(row);
}

// Another server's figures against one of the floor's, for comparison.
void FloorRun::comparedRow(const Contender &c, const Contender &to, Kind kind, size_t level,
                           const std::string &against)
{
    const std::vector<Round> &mine = c.rounds[kind][level], &theirs = to.rounds[kind][level];
    std::vector<double> rateRatios = ratios(mine, theirs, &Round::rate);
    Interval cpu = medianInterval(ratios(mine, theirs, &Round::cpuPerSession));
    b.table.add({std::string(kindName(kind)) + ", " + clientsText(floorLevels[level]) + ": " + c.name + against,
                 median(figures(mine, &Round::rate)), "/s", to.name + "; rounds " + range(rateRatios, 2),
                 median(rateRatios), "", Verdict::none,
                 "CPU per session " + fixed(cpu.median, 2) + " (" + fixed(cpu.low, 2) + "-" + fixed(cpu.high, 2) + ")"});
}

// CPU per session, the parent's CPU per accepted client and page faults per
// session of the measured server against a floor's. CPU per G session is
// required at each level, the parent's CPU at the most clients, where the
// parent bounds the rate; each fails only where its interval lies behind.
void FloorRun::usageRows(const Contender &to, Kind kind, size_t level)
{
    const Contender &c = server();
    const std::vector<Round> &mine = c.rounds[kind][level], &theirs = to.rounds[kind][level];
    struct Figure {
        const char *what;
        double (Round::*figure)() const;
        double scale;
        const char *unit;
        double goal;  // NAN: shown only
    };
    bool gets = kind == getKind;
    const Figure shown[] = {
        {"  CPU per session", &Round::cpuPerSession, 1e6, "us", gets ? floorCpuShare : NAN},
        {"  parent's CPU per client", &Round::parentPerClient, 1e6, "us",
         gets && level == busiest ? parentCpuShare : NAN},
        {"  page faults per session", &Round::faultsPerSession, 1, "", NAN},
    };
    for (const Figure &f : shown) {
        std::vector<double> r = ratios(mine, theirs, f.figure);
        Interval in = medianInterval(r);
        Row row{f.what, median(figures(mine, f.figure, f.scale)), f.unit,
                to.name + " " + Table::number(median(figures(theirs, f.figure, f.scale))) + "; rounds " + range(r, 2),
                in.median, ""};
        if (!std::isnan(f.goal)) {
            Side s = side(in, f.goal, false);
            row.requirement = "<= " + fixed(f.goal, 2) + " of " + to.name;
            row.verdict = s == Side::behind ? Verdict::fail : Verdict::pass;
            row.decided = "yes: " + describe("", in, s).substr(1);
        }
        b.table.add(row);
    }
}

void FloorRun::rows()
{
    b.table.section("Session floor: " + std::to_string(b.plan.floorRounds) + " rounds, each server " +
                    Table::number(b.plan.floorSeconds) + " s per level in " + std::to_string(b.plan.floorSlices) +
                    " turns; medians of the rounds, judged on " + fixed(confidence * 100, 0) +
                    " % intervals; load average " + range(loads, 1) + " (median " + fixed(median(loads), 1) + ")");
    for (size_t level = 0; level < levelCount; level++) {
        rateRow(floor(), getKind, level);
        judgedRow(floor(), getKind, level, floorShareG);
        usageRows(floor(), getKind, level);
        for (size_t other = 3; other < all.size(); other++)
            comparedRow(all[other], server(), getKind, level, "");
        rateRow(floor(), listKind, level);
        rateRow(vforkFloor(), listKind, level);
        judgedRow(vforkFloor(), listKind, level, floorShareL);
        usageRows(vforkFloor(), listKind, level);
        comparedRow(server(), floor(), listKind, level, ", against floor");
        for (size_t other = 3; other < all.size(); other++)
            comparedRow(all[other], server(), listKind, level, "");
    }
    for (const Contender &c : all)
        if (!c.firstError.empty())
            fprintf(stderr, "bench: floor rounds, %s: first failure: %s\n", c.name.c_str(), c.firstError.c_str());
}

void FloorRun::plots()
{
    std::ofstream plot(b.output("floor.dat"));
    plot << "# clients G:zorvik/floor low high L:zorvik/vfork-floor low high L:zorvik/floor low high (per round)\n";
    for (size_t level = 0; level < levelCount; level++) {
        plot << floorLevels[level];
        for (auto [of, to, kind] : {std::tuple{&server(), &floor(), getKind},
                                    std::tuple{&server(), &vforkFloor(), listKind},
                                    std::tuple{&server(), &floor(), listKind}}) {
            std::vector<double> r = ratios(of->rounds[kind][level], to->rounds[kind][level], &Round::rate);
            auto [low, high] = std::minmax_element(r.begin(), r.end());
            plot << ' ' << median(r) << ' ' << (r.empty() ? NAN : *low) << ' ' << (r.empty() ? NAN : *high);
        }
        plot << '\n';
    }
    // CPU per G session at 8 clients, the level in the plot's caption.
    std::ofstream cpuPlot(b.output("floorcpu.dat"));
    cpuPlot << "# server us-per-G-session ratio-to-floor (medians of the rounds, 8 clients)\n";
    for (size_t other = 0; other < all.size(); other++) {
        const Contender &c = all[other];
        if (!c.gets || other == 1)
            continue;
        const std::vector<Round> &mine = c.rounds[getKind][1], &theirs = floor().rounds[getKind][1];
        cpuPlot << '"' << c.name << "\" " << median(figures(mine, &Round::cpuPerSession, 1e6)) << ' '
                << median(ratios(mine, theirs, &Round::cpuPerSession)) << '\n';
    }
}

}  // namespace

unsigned floorSeconds(const Plan &plan, int servers)
{
    // Each level runs once per server and round (the vfork floor takes no
    // G), each turn with up to a second of collecting on either side.
    return static_cast<unsigned>(plan.floorRounds * levelCount * (2 * servers - 1) *
                                 (plan.floorSeconds + 2.0 * plan.floorSlices));
}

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
    FloorRun run{b, {}, {}};
    run.all.push_back(contender({"", b.target.port, b.target.serverPid}, "zorvik"));
    run.all.push_back(contender(s.floor, "floor"));
    run.all.push_back(contender(s.vforkFloor, "vfork floor"));
    run.all.back().gets = false;  // its G is the floor's
    if (s.compared.port > 0)
        run.all.push_back(contender(s.compared, s.compared.name));
    run.rounds();
    run.rows();
    run.plots();
    return true;
}

}  // namespace bench
