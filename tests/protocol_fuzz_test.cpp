// A protocol fuzzer against the real server: random command lines (every
// letter in both cases, empty lines, lines up to and past the 511-byte limit,
// NUL, CR, bytes 0x80-0xFF, format directives) sent in random groupings. Each
// reply is checked against a model of the command table, in which the file
// system of the scratch directory is the oracle for C, G and P; each log line
// must be one of the server's own lines. Meanwhile a well-behaved session
// transfers files and must not notice anything.
//
// The seed is fixed and printed; ZORVIK_FUZZ_SEED, ZORVIK_FUZZ_LINES and
// ZORVIK_FUZZ_SECONDS change it and the bounds for a longer run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "procfs.h"

using namespace zt;

namespace {

using Clock = std::chrono::steady_clock;

unsigned long envNumber(const char *name, unsigned long fallback)
{
    const char *value = getenv(name);
    return value && *value ? strtoul(value, nullptr, 10) : fallback;
}

std::string printable(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out.size() > 160 ? out.substr(0, 160) + "...(" + std::to_string(bytes.size()) + " bytes)" : out;
}

// ---- The model of one session.

enum class Kind { Reply, DataPort, Terminal };

struct Step {
    std::string bytes;   // what is sent, newline included
    char letter = 0;     // the command byte as the server sees it
    std::string reply;   // the exact reply, when Kind::Reply or a terminal with a reply
    Kind kind = Kind::Reply;
    bool closeEarly = false;      // D: connect, then close the data connection at once
    bool fetchesData = false;     // G or L accepted: read the data connection to its end
    std::optional<std::string> fileContent;  // G accepted: the bytes, when known
    bool listing = false;         // L accepted
    std::optional<std::string> storeContent;  // P accepted: the bytes to send
};

class Fuzzer {
  public:
    Fuzzer(const std::string &root, unsigned seed) : root_(root), gen_(seed)
    {
        known_[root + "/data.bin"] = randomBytes(3000, seed);
        known_[root + "/empty"] = "";
        known_[root + "/sub/inner.txt"] = "inner\n";
        for (auto &[path, bytes] : known_)
            writeFile(path, bytes);
        unknownContent_ = {root + "/server.log", root + "/server.err"};
    }

    // One session's steps; the last may end it.
    std::vector<Step> session()
    {
        dir_ = root_;
        data_ = false;
        std::vector<Step> steps;
        size_t length = 1 + pick(30);
        while (steps.size() < length) {
            steps.push_back(step());
            if (steps.back().kind == Kind::Terminal)
                break;
        }
        return steps;
    }

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen_); }
    bool chance(int percent) { return pick(100) < static_cast<size_t>(percent); }
    std::mt19937 &gen() { return gen_; }
    const std::map<std::string, std::string> &known() const { return known_; }

  private:
    char randomByte()
    {
        static const char specials[] = {'\0', '\r', '%', ' ', '\t', '/', '.', '\'', '\\', '"'};
        switch (pick(4)) {
        case 0: return specials[pick(sizeof specials)];
        case 1: return static_cast<char>(0x80 + pick(0x80));
        default: {
            char c;
            do
                c = static_cast<char>(1 + pick(255));
            while (c == '\n');
            return c;
        }
        }
    }

    std::string randomText(size_t length)
    {
        static const char *pieces[] = {"%s", "%n", "%x", "%p", "%999999d", "%s%n%s%n", "\r", "..", "."};
        std::string text;
        while (text.size() < length) {
            if (chance(15))
                text += pieces[pick(sizeof pieces / sizeof *pieces)];
            else if (chance(60))
                text += static_cast<char>(chance(50) ? 'a' + pick(26) : 'A' + pick(26));
            else
                text += randomByte();
        }
        text.resize(length);
        return text;
    }

    std::string parameterFor(char letter)
    {
        static const char *names[] = {"data.bin", "empty", "sub", "deeper", "inner.txt", ".", "",
                                      "server.log", "missing", "sub\r", "%s%n", "\xff\x80"};
        if (chance(40))
            return names[pick(sizeof names / sizeof *names)];
        if (letter == 'G' && !stored_.empty() && chance(40))
            return stored_[pick(stored_.size())];
        size_t length = chance(85) ? pick(20) : chance(50) ? 200 + pick(311) : 510;
        return randomText(length);
    }

    Step step()
    {
        Step s;
        int roll = static_cast<int>(pick(100));
        char letter;
        if (roll < 60)
            letter = "CDGLPQ"[pick(6)];
        else if (roll < 85)
            letter = static_cast<char>(chance(50) ? 'a' + pick(26) : 'A' + pick(26));
        else
            letter = randomByte();
        if (data_ && chance(50))
            letter = "GLP"[pick(3)];  // use the data connection more often than not
        if (letter == 'Q' && chance(60))
            letter = "CDGLP"[pick(5)];  // Q ends the session: keep sessions long enough

        if (chance(3)) {
            // Past the limit: 512 bytes or more without a newline end the child.
            s.bytes = std::string(1, letter) + randomText(511 + pick(40));
            for (auto &c : s.bytes)
                if (c == '\n')
                    c = 'n';
            s.kind = Kind::Terminal;
            return s;
        }
        std::string parameter = parameterFor(letter);
        if (chance(2))
            parameter = randomText(510);  // the longest line that fits
        if (parameter.size() > 510)
            parameter.resize(510);
        // C and G stay inside the scratch directory: no path separators and
        // no way up. P may name a path: the server refuses those itself.
        if (letter == 'C' || letter == 'G') {
            for (auto &c : parameter)
                if (c == '/')
                    c = '_';
            if (std::string(parameter.c_str()) == "..")
                parameter = "...";
        }
        s.bytes = std::string(1, letter) + parameter + "\n";
        s.letter = letter;
        expect(s, std::string(parameter.c_str()));
        return s;
    }

    // The reply the command table gives, with the file system as the oracle.
    void expect(Step &s, const std::string &parameter)
    {
        switch (s.letter) {
        case 'C': {
            std::string full = dir_ + "/" + parameter;
            int fd = parameter.empty() ? (errno = ENOENT, -1) : open(full.c_str(), O_PATH | O_DIRECTORY);
            if (fd < 0 && !(errno == ENOENT && created(full))) {
                s.reply = errorReply(errno);
                return;
            }
            if (fd < 0) {  // a file this session is about to create
                s.reply = errorReply(ENOTDIR);
                return;
            }
            close(fd);
            s.reply = "A\n";
            if (parameter != ".")
                dir_ = full;
            return;
        }
        case 'D':
            if (data_) {
                s.reply = "EUnexpected D command, data connection exists\n";
                s.kind = Kind::Terminal;
                return;
            }
            s.kind = Kind::DataPort;
            s.closeEarly = chance(8);
            data_ = true;
            closedEarly_ = s.closeEarly;
            return;
        case 'G':
        case 'L':
        case 'P':
            if (!data_) {
                s.reply = "ENo data connection established\n";
                return;
            }
            data_ = false;
            if (s.letter == 'L') {
                s.reply = "A\n";
                s.fetchesData = !closedEarly_;
                s.listing = true;
            } else if (s.letter == 'G') {
                expectFetch(s, parameter);
            } else {
                expectStore(s, parameter);
            }
            return;
        case 'Q':
            s.reply = "A\n";
            s.kind = Kind::Terminal;
            return;
        default:
            s.reply = "EUnknown command detected by server\n";
            return;
        }
    }

    bool created(const std::string &full) const { return known_.count(full) > 0; }

    void expectFetch(Step &s, const std::string &name)
    {
        std::string full = dir_ + "/" + name;
        if (name.empty()) {
            s.reply = errorReply(ENOENT);
            return;
        }
        auto it = known_.find(full);
        if (it == known_.end()) {
            int fd = open(full.c_str(), O_RDONLY);
            if (fd < 0) {
                s.reply = errorReply(errno);
                return;
            }
            struct stat st;
            fstat(fd, &st);
            close(fd);
            if (S_ISDIR(st.st_mode)) {
                s.reply = "EFile is a directory\n";
                return;
            }
        }
        s.reply = "A\n";
        s.fetchesData = !closedEarly_;
        if (it != known_.end())
            s.fileContent = it->second;
        else if (!unknownContent_.count(full))
            ADD_FAILURE() << "fetch of a file the model does not know: " << printable(full);
    }

    void expectStore(Step &s, const std::string &name)
    {
        std::string full = dir_ + "/" + name;
        struct stat st;
        if (name.find('/') != std::string::npos)
            s.reply = "EError, server was sent a pathname.  Base file name expected.\n";
        else if (name.empty())
            s.reply = errorReply(ENOENT);
        else if (name.size() > NAME_MAX)
            s.reply = errorReply(ENAMETOOLONG);
        else if (created(full) || lstat(full.c_str(), &st) == 0)
            s.reply = errorReply(EEXIST);
        else
            s.reply = "A\n";
        if (s.reply != "A\n")
            return;
        std::string content = closedEarly_ ? "" : randomBytes(pick(5000), static_cast<unsigned>(gen_()));
        s.storeContent = content;
        known_[full] = content;
        if (dir_ == root_)
            stored_.push_back(name);
    }

    std::string root_;
    std::mt19937 gen_;
    std::string dir_;
    bool data_ = false;
    bool closedEarly_ = false;
    std::map<std::string, std::string> known_;  // path -> content, files made here
    std::set<std::string> unknownContent_;
    std::vector<std::string> stored_;
};

// A client that only does what the protocol allows, in a directory of its
// own, checking every byte, until told to stop.
struct GoodSession {
    std::atomic<bool> stop{false};
    int rounds = 0;
    std::string failure;

    void run(int port)
    {
        RawClient client;
        if (!client.connect(port) || client.request("Cgood\n") != "A\n") {
            failure = "could not start";
            return;
        }
        auto deadline = Clock::now() + 60s;
        while (!stop && rounds < 2000 && Clock::now() < deadline) {
            std::string name = "good" + std::to_string(rounds);
            std::string bytes = randomBytes(1000 + 37 * rounds % 20000, rounds);
            if (store(client, name, bytes) != "A\n") {
                failure = "store of " + name;
                return;
            }
            if (fetch(client, name) != bytes) {
                failure = "fetch of " + name;
                return;
            }
            auto listing = list(client);
            if (!listing || listing->find(name) == std::string::npos) {
                failure = "listing after " + name;
                return;
            }
            rounds++;
        }
        if (client.request("Q\n") != "A\n")
            failure = "quit";
    }
};

// What the sessions sent and what came of it.
struct Tally {
    unsigned long lines = 0;
    int sessions = 0;
    std::map<std::string, int> outcomes;
};

// The data connection of an accepted G, L or P: the bytes sent or received
// must be the model's; a refused transfer's connection must close empty.
void checkTransfer(const Step &s, int data)
{
    if (s.storeContent && data >= 0) {
        ASSERT_TRUE(writeAndClose(data, *s.storeContent));
    } else if (s.fetchesData) {
        auto got = readToEnd(data, 10s);
        ASSERT_TRUE(got) << "no end of the data connection";
        if (s.fileContent) {
            EXPECT_EQ(*got, *s.fileContent) << "bytes of the fetched file differ";
        }
        if (s.listing) {
            EXPECT_EQ(got->rfind("total ", 0), 0u) << "listing: " << printable(*got);
        }
    } else if (data >= 0) {
        // Refused: the server has closed its end.
        auto rest = readToEnd(data, 10s);
        EXPECT_EQ(rest, "") << "bytes on a refused transfer's data connection";
    }
}

// Sends one session of the model on a connection of its own, in random
// groupings, and checks every reply and transfer as it goes.
void replaySession(Fuzzer &fuzzer, int port, Tally &tally)
{
    std::vector<Step> steps = fuzzer.session();
    tally.sessions++;
    // A line past the limit goes last and alone: the server closes with
    // its tail unread, the reset that follows may discard replies not yet
    // read, and those are checked first.
    bool overLong = steps.back().kind == Kind::Terminal && steps.back().reply.empty();
    std::string stream;
    for (auto &s : steps)
        if (!overLong || &s != &steps.back())
            stream += s.bytes;
    bool quitAtEnd = steps.back().kind != Kind::Terminal && fuzzer.chance(50);
    if (quitAtEnd)
        stream += "Q\n";

    RawClient client;
    ASSERT_TRUE(client.connect(port)) << "session " << tally.sessions;
    // Random groupings: several lines in one send, lines cut across sends.
    for (size_t at = 0; at < stream.size();) {
        size_t size = fuzzer.chance(30) ? 1 + fuzzer.pick(3) : 1 + fuzzer.pick(stream.size());
        size = std::min(size, stream.size() - at);
        ASSERT_TRUE(client.send(stream.substr(at, size)));
        at += size;
    }

    int data = -1;
    struct CloseData {
        int &fd;
        ~CloseData()
        {
            if (fd >= 0)
                close(fd);
        }
    } closeData{data};
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &s = steps[i];
        tally.lines++;
        SCOPED_TRACE("session " + std::to_string(tally.sessions) + " line " + std::to_string(i) + ": " +
                     printable(s.bytes));
        if (s.kind == Kind::DataPort) {
            auto reply = client.readLine(10s);
            int dataPort = announcedPort(reply);
            ASSERT_GT(dataPort, 0) << "reply " << printable(reply.value_or("<none>"));
            data = connectTcp(dataPort);
            ASSERT_GE(data, 0);
            if (s.closeEarly) {
                close(data);
                data = -1;
            }
            tally.outcomes["D"]++;
            continue;
        }
        if (s.kind == Kind::Terminal && s.reply.empty()) {
            ASSERT_TRUE(client.send(s.bytes));
            EXPECT_TRUE(client.waitForClose(10s)) << "over-long line left the session open";
            tally.outcomes["over-long"]++;
            return;
        }
        auto reply = client.readLine(10s);
        ASSERT_EQ(reply, s.reply) << "got " << printable(reply.value_or("<none>")) << ", expected "
                                  << printable(s.reply);
        if (strchr("CDGLPQ", s.letter) != nullptr && s.letter != '\0')
            tally.outcomes[std::string(1, s.letter) + (s.reply == "A\n" ? " A" : " E")]++;
        else
            tally.outcomes["unknown"]++;
        if (s.kind == Kind::Terminal) {
            EXPECT_TRUE(client.waitForClose(10s)) << "session not ended";
            return;
        }
        bool usesData = (s.letter == 'G' || s.letter == 'L' || s.letter == 'P') &&
                        s.reply != "ENo data connection established\n";
        if (!usesData)
            continue;
        int transfer = data;
        data = -1;  // the check below closes it
        checkTransfer(s, transfer);
        if (testing::Test::HasFatalFailure())
            return;
    }
    if (quitAtEnd) {
        ASSERT_EQ(client.readLine(10s), "A\n") << "session " << tally.sessions << ": Q at the end";
        EXPECT_TRUE(client.waitForClose(10s));
    }
}

// Every log line is one of the server's and one that a run on a sound
// machine, with every client on 127.0.0.1, may write; no child crashed.
void checkLog(const std::vector<std::string> &lines)
{
    int checked = 0;
    for (auto &line : lines) {
        const LogFormat *f = formatOf(line);
        EXPECT_TRUE(f != nullptr) << "unknown log line: " << printable(line);
        if (f == nullptr)
            continue;
        EXPECT_FALSE(f->needsFault) << "unexpected log line: " << printable(line);
        int pid, code;
        if (sscanf(line.c_str(), "Parent detected termination of child process %d, exit code: %d", &pid,
                   &code) == 2) {
            EXPECT_TRUE(code == 0 || code == 1) << line;
        }
        checked++;
    }
    std::cout << "protocol fuzz: " << checked << " log lines checked" << std::endl;
}

TEST(ProtocolFuzz, RandomLinesGetTheCommandTablesRepliesAndKnownLogLines)
{
    const unsigned seed = static_cast<unsigned>(envNumber("ZORVIK_FUZZ_SEED", 20261220));
    const unsigned long maxLines = envNumber("ZORVIK_FUZZ_LINES", 8000);
    const auto budget = std::chrono::seconds(envNumber("ZORVIK_FUZZ_SECONDS", 20));
    std::cout << "protocol fuzz seed " << seed << " (ZORVIK_FUZZ_SEED), up to " << maxLines << " lines in "
              << budget.count() << " s" << std::endl;
    RecordProperty("seed", static_cast<int>(seed));

    ServerProcess::Options options;
    options.args = {"-d"};
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    ASSERT_EQ(mkdir(server.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(server.path("sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(server.path("good").c_str(), 0755), 0);
    Fuzzer fuzzer(server.dir(), seed);

    GoodSession good;
    std::thread goodThread([&] { good.run(server.port()); });
    struct Join {
        GoodSession &good;
        std::thread &thread;
        ~Join()
        {
            good.stop = true;
            if (thread.joinable())
                thread.join();
        }
    } join{good, goodThread};

    auto start = Clock::now();
    Tally tally;
    while (tally.lines < maxLines && Clock::now() - start < budget) {
        replaySession(fuzzer, server.port(), tally);
        if (HasFatalFailure())
            return;
        if (HasFailure())
            break;
    }
    auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
    good.stop = true;
    goodThread.join();

    std::cout << "protocol fuzz: " << tally.lines << " lines in " << tally.sessions << " sessions, " << elapsed
              << " ms;";
    for (auto &[what, count] : tally.outcomes)
        std::cout << " [" << printable(what) << "] " << count;
    std::cout << "; good session rounds " << good.rounds << std::endl;

    EXPECT_EQ(good.failure, "") << "the well-behaved session failed after " << good.rounds << " rounds";
    EXPECT_GT(good.rounds, 0);
    EXPECT_GE(tally.lines, std::min(maxLines, 500ul)) << "too few lines in the time allowed";

    // The server is still up and serves as before.
    ASSERT_TRUE(server.running());
    {
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        EXPECT_EQ(fetch(client, "data.bin"), fuzzer.known().at(server.path("data.bin")));
        EXPECT_EQ(client.request("Q\n"), "A\n");
        EXPECT_TRUE(client.waitForClose());
    }

    // Every stored file holds what was sent, once every child has ended: the
    // last session may still have been reading an upload.
    EXPECT_TRUE(eventually(
        [&] {
            for (auto &c : childrenOf(server.pid()))
                if (c.state != 'Z')
                    return false;
            return true;
        },
        30s));
    for (auto &[path, bytes] : fuzzer.known())
        EXPECT_EQ(readFile(path), bytes) << printable(path);

    server.stop();
    checkLog(server.logLines());
}

}  // namespace
