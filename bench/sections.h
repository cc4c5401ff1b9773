// One run of zorvik_bench: its settings, its table and what its sections
// share. main.cpp reads the options and runs the sections in order; rows.cpp
// holds the rows of single loads (transfers, memory, bursts, session levels,
// the sustained load, the log); floorrounds.cpp sets the server against the
// session floor in rounds.
#pragma once

#include "bench.h"

#include <cmath>
#include <string>
#include <vector>

namespace bench {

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

// The figures of a run. A full run takes about nine minutes; --quick keeps
// every measure but shortens the timed ones so that it ends within five.
struct Plan {
    int forkCount;
    int transferPairs;
    double sessionSeconds;
    double sustainedSeconds;
    unsigned watchdogSeconds;  // without the floor's rounds
    int floorRounds;
    double floorSeconds;  // per level and server, in floorSlices turns
    int floorSlices;
};
constexpr Plan fullPlan{1000, 7, 5.0, 90.0, 420, 7, 2.0, 4};
constexpr Plan quickPlan{500, 5, 2.0, 30.0, 170, 5, 0.8, 2};

constexpr uint64_t smallGet = 4096;
const std::string smallName = "small.bin";
// Every load loop ends at a count as well as at its time; this one lies
// far beyond what a level reaches in its time on today's machines.
constexpr long levelSessions = 100000;

// How a requirement came out. A figure measured in rounds can leave it open
// where its rounds spread over both sides of the goal.
enum class Verdict { none, pass, fail, undecided };

// A rate required of the server, judged by the rate and by the server's CPU
// per session against its reference's: passed unless one of them lies
// behind its goal, failed where both do, undecided where they disagree.
Verdict byRateAndCpu(bool rateBehind, bool cpuBehind);

struct Row {
    std::string measure;
    double value;
    std::string unit;
    std::string reference;  // what it is measured against, or empty
    double ratio = NAN;     // value / reference figure, when there is one
    std::string requirement;
    Verdict verdict = Verdict::none;
    // For a requirement: how it was decided, or why it was not.
    std::string decided = "";
};

class Table {
  public:
    void section(const std::string &title);
    void add(Row row);
    // A requirement decided on its one figure.
    void check(Row row, bool pass);
    bool failed() const { return failed_; }
    int undecided() const { return undecided_; }
    void print() const;
    bool writeCsv(const std::string &path) const;
    // A figure as the table shows it: whole above 100, else three
    // significant digits; with significant > 0, that many, never in
    // e-notation.
    static std::string number(double v, int significant = 0);

  private:
    std::vector<Row> rows_;
    bool failed_ = false;
    int undecided_ = 0;
};

std::string fixed(double v, int decimals);
// 12,345
std::string separated(double v);
double median(std::vector<double> v);
// "low-high" of v, "-" when empty.
std::string range(const std::vector<double> &v, int decimals);
// The one-minute load average, NAN when it cannot be read.
double loadAverage();
void progress(const std::string &what);
void latencyRows(Table &table, const std::string &prefix, const Spread &s);

// One timed level of whole small sessions, with the fork cost measured just
// before it and the server's sockets in TIME_WAIT at its start.
struct Level {
    int clients = 0;
    SessionKind kind = SessionKind::get;
    double fork = NAN;
    long timeWait = 0;
    LoadResult result;
    double cpuPerSession = NAN;  // the server's, seconds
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
    // The CPUs this process may run on; bench/run --cores puts the servers
    // on the same ones.
    int cpus;
    long sessions = 0;  // every session of every load, for the log's share
    // One client's G sessions on a fresh server, before any load.
    Level fresh;

    Bench(const Settings &s, const Plan &p);
    std::string file(const std::string &name) const { return target.dir + "/" + name; }
    std::string output(const std::string &name) const { return settings.out + "/" + name; }
};

// rows.cpp
bool referenceSection(Bench &b);
bool freshSessions(Bench &b);
bool sustainedSection(Bench &b);
bool afterLoadSection(Bench &b);
bool transferSection(Bench &b);
bool memorySection(Bench &b);
bool burstSection(Bench &b);
bool sessionSections(Bench &b);
bool logSection(Bench &b);

// floorrounds.cpp
bool floorSection(Bench &b);
// The floor rounds' share of the run's time limit, in seconds.
unsigned floorSeconds(const Plan &plan, int servers);

}  // namespace bench
