// Load: many sessions at once doing a mix of transfers, a burst of
// simultaneous connects, and many idle clients held beside busy ones. Every
// byte is checked by its SHA-256, every child must end with status 0, and the
// log must hold every line once and whole. Every loop is capped by count and
// by time.
//
// Built twice: the default suite runs the short shapes; the build with
// ZORVIK_LONG_LOAD runs only the long mixed load (CTest label "long").
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <iterator>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "log_lines.h"
#include "procfs.h"
#include "sha256.h"

using namespace zt;

namespace {

using Clock = std::chrono::steady_clock;

// Files that sessions fetch: the empty file, sizes around one chunk, and
// larger ones whose sizes are not multiples of the chunk.
struct SourceFile {
    std::string name;
    size_t size;
    std::string digest;
};

std::vector<SourceFile> makeSourceFiles(const ServerProcess &server)
{
    const size_t sizes[] = {0, 1, 511, 512, 513, 65537, (1u << 20) + 3, 3 * (1u << 20) + 5};
    std::vector<SourceFile> files;
    unsigned seed = 100;
    for (size_t size : sizes) {
        std::string name = "g" + std::to_string(files.size()) + ".bin";
        std::string bytes = randomBytes(size, seed++);
        writeFile(server.path(name), bytes);
        files.push_back({name, size, sha256(bytes)});
    }
    return files;
}

// One planned transfer of a session.
struct Op {
    char kind;         // 'G', 'P' or 'L'
    size_t file = 0;   // G: index into the source files
    size_t size = 0;   // P: bytes to store
    std::string name;  // P: the new file's name
};

const size_t storeSizes[] = {0, 1, 512, 4099, 100000, 700001};

// The same plan for the same session every run; the first transfer is a P so
// that the session's child can be told by the name it logs.
std::vector<Op> planSession(int session, int transfers, size_t sourceCount)
{
    std::mt19937 rng(static_cast<unsigned>(session) * 7919u + 1u);
    std::vector<Op> plan;
    for (int i = 0; i < transfers; i++) {
        unsigned r = rng() % 10;
        Op op;
        if (i == 0 || (r >= 5 && r < 8)) {
            op.kind = 'P';
            op.size = storeSizes[rng() % std::size(storeSizes)];
            char name[32];
            snprintf(name, sizeof name, "s%03d_t%03d.bin", session, i);
            op.name = name;
        } else if (r < 5) {
            op.kind = 'G';
            op.file = rng() % sourceCount;
        } else {
            op.kind = 'L';
        }
        plan.push_back(op);
    }
    return plan;
}

unsigned storeSeed(const std::string &name) { return static_cast<unsigned>(std::hash<std::string>{}(name)); }

struct SessionResult {
    std::string error;       // empty when every step went right
    int transfers = 0;       // transfers completed and checked
    uint64_t bytesChecked = 0;
};

// Runs one session's plan to its Q and checks every byte that moved.
SessionResult runSession(const ServerProcess &server, const std::vector<SourceFile> &files,
                         const std::vector<Op> &plan, Clock::time_point deadline)
{
    SessionResult result;
    auto fail = [&](const std::string &what) {
        if (result.error.empty())
            result.error = what;
    };
    RawClient client;
    if (!client.connect(server.port()))
        return fail("connect failed"), result;
    std::vector<std::pair<std::string, std::string>> stored;  // name, digest
    std::vector<size_t> storedSizes;
    for (size_t i = 0; i < plan.size() && result.error.empty(); i++) {
        const Op &op = plan[i];
        std::string step = "transfer " + std::to_string(i) + " (" + op.kind + ")";
        if (Clock::now() > deadline)
            return fail("time limit reached before " + step), result;
        if (op.kind == 'G') {
            auto data = fetch(client, files[op.file].name);
            if (!data)
                fail(step + ": G " + files[op.file].name + " failed");
            else if (data->size() != files[op.file].size || sha256(*data) != files[op.file].digest)
                fail(step + ": G " + files[op.file].name + " returned " + std::to_string(data->size()) +
                     " bytes that differ from the file");
            else
                result.bytesChecked += data->size();
        } else if (op.kind == 'P') {
            std::string bytes = randomBytes(op.size, storeSeed(op.name));
            auto reply = store(client, op.name, bytes);
            if (reply != "A\n")
                fail(step + ": P " + op.name + " got " + reply.value_or("nothing"));
            stored.emplace_back(op.name, sha256(bytes));
            storedSizes.push_back(op.size);
        } else {
            auto listing = list(client);
            if (!listing || listing->rfind("total ", 0) != 0 || listing->find("Child ") != std::string::npos)
                fail(step + ": L gave no listing or one with log text in it");
        }
        if (result.error.empty())
            result.transfers++;
    }
    if (!result.error.empty())
        return result;
    if (client.request("Q\n") != "A\n" || !client.waitForClose())
        return fail("Q was not answered and the connection not closed"), result;
    // The child read each upload to its end before it answered the next
    // command, so every stored file is complete by now.
    for (size_t i = 0; i < stored.size(); i++) {
        std::string onDisk = readFile(server.path(stored[i].first));
        if (onDisk.size() != storedSizes[i] || sha256(onDisk) != stored[i].second)
            return fail("stored " + stored[i].first + " holds " + std::to_string(onDisk.size()) + " of " +
                        std::to_string(storedSizes[i]) + " bytes or different ones"),
                   result;
        result.bytesChecked += onDisk.size();
    }
    return result;
}

// Runs sessions in threads, one plan each, and collects their results.
std::vector<SessionResult> runSessions(const ServerProcess &server, const std::vector<SourceFile> &files,
                                       const std::vector<std::vector<Op>> &plans, Millis timeLimit)
{
    auto deadline = Clock::now() + timeLimit;
    std::vector<SessionResult> results(plans.size());
    std::vector<std::thread> threads;
    for (size_t s = 0; s < plans.size(); s++)
        threads.emplace_back([&, s] { results[s] = runSession(server, files, plans[s], deadline); });
    for (auto &t : threads)
        t.join();
    return results;
}

// The debug log a child writes for a session that runs plan and then Q.
std::vector<std::string> expectedChildLines(pid_t pid, const std::vector<Op> &plan,
                                            const std::vector<SourceFile> &files)
{
    std::string me = "Child " + std::to_string(pid) + ": ";
    const std::string host = loopbackName();
    std::vector<std::string> lines = {me + "started", me + "Connection accepted from host " + host};
    auto add = [&](std::initializer_list<std::string> more) {
        for (auto &l : more)
            lines.push_back(me + l);
    };
    for (const Op &op : plan) {
        add({"Establishing data connection", "data socket created with descriptor %d",
             "data socket bound to port %d", "listening on data socket", "Sending acknowledgement -> A%d",
             "Accepted connection from host " + host + " on the data socket with descriptor %d",
             "Data socket port number on the client end is %d"});
        if (op.kind == 'G')
            add({"Reading file " + files[op.file].name, "Sending positive acknowledgement",
                 "transmitting file " + files[op.file].name + " to client", "Done transmitting file to client."});
        else if (op.kind == 'P')
            add({"Writing file " + op.name, "Sending positive acknowledgement",
                 "receiving file " + op.name + " from client", "Done receiving file."});
        else
            add({"Sending positive acknowledgement", "forking ls process", "ls command completed"});
    }
    add({"Quitting", "Sending positive acknowledgement", "exiting normally."});
    return lines;
}

// Checks a debug log after sessions that all ran their plans: every line is a
// line the server writes, whole and once, each child's lines are exactly
// those of its session in order, and every session's child was collected with
// exit code 0. Extra connections (still open) may have their first two lines.
// Returns the problems found, empty when there are none.
std::vector<std::string> checkLog(const std::string &log, const std::vector<std::vector<Op>> &plans,
                                  const std::vector<SourceFile> &files, int port, size_t connections)
{
    std::vector<std::string> problems;
    if (!log.empty() && log.back() != '\n')
        problems.push_back("the log ends in the middle of a line");
    std::vector<std::string> parentLines;
    std::map<pid_t, std::vector<std::string>> childLines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Parent", 0) == 0) {
            parentLines.push_back(line);
            continue;
        }
        size_t start = line.rfind("Child**** ", 0) == 0 ? 10 : line.rfind("Child ", 0) == 0 ? 6 : 0;
        size_t colon = line.find(": ", start);
        if (start == 0 || colon == std::string::npos ||
            line.find_first_not_of("0123456789", start) != colon) {
            problems.push_back("line of no process: '" + line + "'");
            continue;
        }
        childLines[std::stoi(line.substr(start, colon - start))].push_back(line);
    }

    // The parent: its start-up lines, then per connection an accepted and a
    // spawned line, and collecting lines with exit code 0.
    const std::vector<std::string> header = {"Parent: Debug output enabled.",
                                             "Parent: socket created with descriptor %d",
                                             "Parent: socket bound to port " + std::to_string(port),
                                             "Parent: listening with connection queue of %d"};
    for (size_t i = 0; i < header.size(); i++)
        if (i >= parentLines.size() || !matchesFormat(header[i], parentLines[i]))
            problems.push_back("parent start-up line " + std::to_string(i) + " is not '" + header[i] + "'");
    size_t accepted = 0;
    std::map<pid_t, int> spawned, collected;
    for (size_t i = std::min(header.size(), parentLines.size()); i < parentLines.size(); i++) {
        const std::string &l = parentLines[i];
        int pid = 0, code = -1;
        if (matchesFormat("Parent: accepted client connection with descriptor %d", l))
            accepted++;
        else if (sscanf(l.c_str(), "Parent: spawned child %d, waiting for new connection", &pid) == 1 &&
                 matchesFormat("Parent: spawned child %d, waiting for new connection", l))
            spawned[pid]++;
        else if (sscanf(l.c_str(), "Parent detected termination of child process %d, exit code: %d", &pid,
                        &code) == 2 &&
                 matchesFormat("Parent detected termination of child process %d, exit code: %d", l))
            collected[pid] += code == 0 ? 1 : 1000;
        else
            problems.push_back("unexpected parent line: '" + l + "'");
    }
    if (accepted != connections || spawned.size() != connections)
        problems.push_back(std::to_string(connections) + " connections made, " + std::to_string(accepted) +
                           " accepted and " + std::to_string(spawned.size()) + " children spawned in the log");
    for (auto &[pid, n] : spawned)
        if (n != 1)
            problems.push_back("child " + std::to_string(pid) + " spawned " + std::to_string(n) + " times");

    // Which child served which session: the first transfer of every plan is
    // a P of a name of its own.
    std::map<std::string, size_t> sessionOfName;
    for (size_t s = 0; s < plans.size(); s++)
        sessionOfName[plans[s][0].name] = s;
    std::set<size_t> seen;
    for (auto &[pid, lines] : childLines) {
        if (!spawned.count(pid))
            problems.push_back("lines of child " + std::to_string(pid) + " that the parent never spawned");
        std::optional<size_t> session;
        std::string prefix = "Child " + std::to_string(pid) + ": Writing file ";
        for (auto &l : lines)
            if (l.rfind(prefix, 0) == 0 && sessionOfName.count(l.substr(prefix.size()))) {
                session = sessionOfName[l.substr(prefix.size())];
                break;
            }
        if (!session) {
            // One of the extra connections, still open.
            std::string me = "Child " + std::to_string(pid) + ": ";
            if (lines.size() != 2 || lines[0] != me + "started" ||
                lines[1] != me + "Connection accepted from host " + loopbackName())
                problems.push_back("child " + std::to_string(pid) + " of no session wrote " +
                                   std::to_string(lines.size()) + " lines, first '" + lines[0] + "'");
            if (collected.count(pid))
                problems.push_back("open child " + std::to_string(pid) + " reported as ended");
            continue;
        }
        if (!seen.insert(*session).second)
            problems.push_back("session " + std::to_string(*session) + " served by two children");
        auto want = expectedChildLines(pid, plans[*session], files);
        for (size_t i = 0; i < std::max(want.size(), lines.size()); i++) {
            if (i < want.size() && i < lines.size() && matchesFormat(want[i], lines[i]))
                continue;
            problems.push_back("session " + std::to_string(*session) + " line " + std::to_string(i) +
                               ": expected '" + (i < want.size() ? want[i] : "(end)") + "', logged '" +
                               (i < lines.size() ? lines[i] : "(end)") + "'");
            break;
        }
        if (collected[pid] != 1)
            problems.push_back("child " + std::to_string(pid) + " collected " +
                               (collected[pid] >= 1000 ? "with an exit code other than 0"
                                                       : std::to_string(collected[pid]) + " times"));
    }
    if (seen.size() != plans.size())
        problems.push_back(std::to_string(seen.size()) + " of " + std::to_string(plans.size()) +
                           " sessions found in the log");
    return problems;
}

std::vector<pid_t> zombiesOf(pid_t parent)
{
    std::vector<pid_t> zombies;
    for (auto &c : childrenOf(parent))
        if (c.state == 'Z')
            zombies.push_back(c.pid);
    return zombies;
}

// Runs sessions x transfers with the full set of checks, and prints what was
// measured.
void mixedLoad(int sessions, int transfers, Millis timeLimit)
{
    raiseDescriptorLimit(4096);
    ServerProcess::Options options;
    options.args = {"-d"};
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    auto files = makeSourceFiles(server);
    auto descriptorsBefore = openDescriptors(server.pid());
    ASSERT_FALSE(descriptorsBefore.empty());

    std::vector<std::vector<Op>> plans;
    for (int s = 0; s < sessions; s++)
        plans.push_back(planSession(s, transfers, files.size()));
    auto started = Clock::now();
    auto results = runSessions(server, files, plans, timeLimit);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    int done = 0;
    uint64_t bytes = 0;
    for (size_t s = 0; s < results.size(); s++) {
        EXPECT_EQ(results[s].error, "") << "session " << s;
        done += results[s].transfers;
        bytes += results[s].bytesChecked;
    }
    std::cout << "mixed load: " << sessions << " sessions, " << done << " of " << sessions * transfers
              << " transfers checked, " << bytes << " bytes checked by SHA-256, in " << seconds << " s\n";
    testing::Test::RecordProperty("sessions", sessions);
    testing::Test::RecordProperty("transfers", done);
    testing::Test::RecordProperty("bytes_checked", std::to_string(bytes));

    // Ended children are collected after the next accepted connection: wait
    // until every session's child has ended, then connect once more.
    EXPECT_TRUE(eventually(
        [&] {
            auto children = childrenOf(server.pid());
            return std::all_of(children.begin(), children.end(), [](auto &c) { return c.state == 'Z'; });
        },
        10s));
    RawClient extra;
    ASSERT_TRUE(extra.connect(server.port()));
    ASSERT_GT(server.waitForChild(static_cast<size_t>(sessions) + 1), 0);
    auto allCollected = [&] {
        auto log = server.log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("Parent detected termination", at)) != std::string::npos; at++)
            n++;
        return n >= static_cast<size_t>(sessions);
    };
    EXPECT_TRUE(eventually(allCollected, 10s)) << "not every child was collected";
    EXPECT_TRUE(eventually([&] { return zombiesOf(server.pid()).empty(); }, 5s))
        << zombiesOf(server.pid()).size() << " zombies left";
    EXPECT_EQ(openDescriptors(server.pid()), descriptorsBefore) << "the parent's descriptors changed";

    for (auto &problem : checkLog(server.log(), plans, files, server.port(), static_cast<size_t>(sessions) + 1))
        ADD_FAILURE() << problem;
}

}  // namespace

#ifdef ZORVIK_LONG_LOAD

TEST(Load, MixedSessionsLong) { mixedLoad(128, 50, 1500s); }

#else

TEST(Load, MixedSessions) { mixedLoad(32, 20, 150s); }

// All of a burst of simultaneous clients are served, and with the deep listen
// queue none of them waits for a retried handshake.
TEST(Load, BurstOfConnects)
{
    const int clients = 200;
    raiseDescriptorLimit(4096);
    ServerProcess server;
    ASSERT_TRUE(server.start());

    std::vector<RawClient> connections(clients);
    std::vector<double> connectMillis(clients, -1);
    // Not vector<bool>: its elements share words, and the threads write
    // theirs at the same time.
    std::vector<char> served(clients, false);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&, i] {
            ready++;
            start.wait();
            auto t0 = Clock::now();
            if (!connections[i].connect(server.port(), "127.0.0.1", 30s))
                return;
            connectMillis[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            served[i] = connections[i].request("Q\n", 30s) == "A\n" && connections[i].waitForClose(30s);
        });
    ASSERT_TRUE(eventually([&] { return ready == clients; }, 30s));
    go.set_value();
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(std::count(served.begin(), served.end(), true), clients);
    std::vector<double> sorted;
    for (double ms : connectMillis)
        if (ms >= 0)
            sorted.push_back(ms);
    ASSERT_EQ(sorted.size(), static_cast<size_t>(clients)) << "some connects failed";
    std::sort(sorted.begin(), sorted.end());
    auto percentile = [&](double q) {
        size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
        return sorted[std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0)];
    };
    std::cout << "burst of " << clients << " connects, connect time in ms: p50 " << percentile(0.50) << ", p90 "
              << percentile(0.90) << ", p99 " << percentile(0.99) << ", max " << sorted.back() << "\n";
    testing::Test::RecordProperty("connect_p50_ms", std::to_string(percentile(0.50)));
    testing::Test::RecordProperty("connect_p99_ms", std::to_string(percentile(0.99)));
    testing::Test::RecordProperty("connect_max_ms", std::to_string(sorted.back()));
    EXPECT_LT(percentile(0.99), 100.0);
    EXPECT_TRUE(eventually([&] { return server.childPids().size() == clients; }, 10s));
    EXPECT_EQ(server.log().find("Error accepting"), std::string::npos) << server.log();
}

// Clients that hold their control connections without a word do not keep
// busy ones from being served, and are served themselves afterwards.
TEST(Load, IdleConnectionsBesideActiveSessions)
{
    const size_t idleClients = 500;
    const int activeSessions = 8;
    raiseDescriptorLimit(4096);
    ServerProcess server;
    ASSERT_TRUE(server.start());
    auto files = makeSourceFiles(server);

    std::vector<RawClient> idle(idleClients);
    for (auto &c : idle)
        ASSERT_TRUE(c.connect(server.port()));
    ASSERT_GT(server.waitForChild(idleClients, 30s), 0);

    std::vector<std::vector<Op>> plans;
    for (int s = 0; s < activeSessions; s++)
        plans.push_back(planSession(1000 + s, 10, files.size()));
    auto results = runSessions(server, files, plans, 60s);
    int done = 0;
    for (size_t s = 0; s < results.size(); s++) {
        EXPECT_EQ(results[s].error, "") << "active session " << s;
        done += results[s].transfers;
    }

    size_t answered = 0;
    for (auto &c : idle)
        answered += c.request("Q\n") == "A\n";
    std::cout << idleClients << " idle connections held while " << activeSessions << " sessions made " << done
              << " transfers; " << answered << " idle clients answered afterwards\n";
    EXPECT_EQ(answered, idleClients);
}

#endif
