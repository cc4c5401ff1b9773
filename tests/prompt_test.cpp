// The zorvik program's interactive prompt on a pseudo-terminal: lines of
// every length and of the locale's characters, standard output elsewhere,
// the prompt's own commands, the ways a session ends, reconnection, and,
// where the program has line editing, Tab, the history and redrawing. The
// tests that every prompt must pass run against the program as built and
// against one built without line editing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "harness.h"
#include "procfs.h"
#include "terminal.h"

using namespace zt;
namespace fs = std::filesystem;

namespace {

const std::string prompt = "zorvik> ";

int countContaining(const std::vector<std::string> &lines, const std::string &part)
{
    return countLines(lines, lineHolding(part));
}

struct Build {
    const char *name;
    const char *binary;
};
void PrintTo(const Build &build, std::ostream *out) { *out << build.name; }

const Build builds[] = {
    {"as_built", ZORVIK_CLIENT_BINARY},
    {"without_line_editing", ZORVIK_PLAIN_CLIENT_BINARY},
};

class PromptBase {
  protected:
    explicit PromptBase(ServerProcess::Options options = {}) : server(std::move(options)) {}

    // The client's prompt against the server, in the local directory, with
    // a home of its own and a UTF-8 locale unless options say otherwise.
    std::unique_ptr<Terminal> start(const std::string &binary, TerminalOptions options = {})
    {
        options.environment.emplace("HOME", home.path());
        options.environment.emplace("XDG_STATE_HOME", home.path() + "/state");
        options.environment.emplace("LC_ALL", "C.UTF-8");
        std::vector<std::string> args = clientOptions;
        args.insert(args.end(), {"-p", std::to_string(server.port()), "127.0.0.1"});
        auto terminal = std::make_unique<Terminal>(binary, args, local.path(), options);
        EXPECT_GT(terminal->pid(), 0);
        EXPECT_TRUE(terminal->expect(prompt)) << terminal->output();
        return terminal;
    }

    ServerProcess server;
    TempDir local;
    TempDir home;
    std::vector<std::string> clientOptions = {"-q"};  // before -p and the host
};

class EveryPrompt : public PromptBase, public ::testing::TestWithParam<Build> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        writeFile(server.path("hello.txt"), "hello\n");
    }
    std::unique_ptr<Terminal> start(TerminalOptions options = {})
    {
        return PromptBase::start(GetParam().binary, std::move(options));
    }
    // Types "cd dir", then ends the session's server process while the
    // prompt waits, as a server that went away between two commands.
    void cdThenEndTheSession(Terminal &terminal, const std::string &dir)
    {
        terminal.type("cd " + dir + "\r");
        ASSERT_TRUE(terminal.expectLine(prompt)) << terminal.output();
        pid_t child = server.waitForChild(1);
        ASSERT_GT(child, 0);
        ASSERT_TRUE(signalProcess(child, SIGKILL));
        ASSERT_TRUE(waitForEnd(child));
    }
};

INSTANTIATE_TEST_SUITE_P(Builds, EveryPrompt, ::testing::ValuesIn(builds), byName);

// A line far longer than any command line is refused with a message (the
// terminal's own line mode keeps a part of it, which is refused as well);
// the session goes on.
TEST_P(EveryPrompt, LongLineIsRefusedAndTheSessionGoesOn)
{
    auto terminal = start();
    terminal->type("get " + std::string(8000, 'x') + "\r");
    EXPECT_TRUE(terminal->expect("zorvik: get")) << terminal->output().substr(0, 200);
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->rest();
    terminal->type("get hello.txt\r");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->rest();
    EXPECT_EQ(readFile(local.path() + "/hello.txt"), "hello\n");
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->rest();
    EXPECT_EQ(countContaining(server.logLines(), "Reading file x"), 0);
}

// With standard output in a file the prompt and what is typed stay on the
// terminal, the commands' output goes to the file, and the end of input
// still ends the session.
TEST_P(EveryPrompt, PromptStaysOnTheTerminalWhenOutputIsRedirected)
{
    TerminalOptions options;
    options.outputFile = home.path() + "/out.log";
    auto terminal = start(options);
    terminal->type("ls\r");
    ASSERT_TRUE(terminal->expect("ls\r\n")) << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("pwd\r");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("\x04");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
    EXPECT_EQ(terminal->output().find("hello.txt"), std::string::npos) << terminal->output();
    std::string out = readFile(options.outputFile);
    EXPECT_NE(out.find(" hello.txt\n"), std::string::npos) << out;
    EXPECT_NE(out.find("(no cd yet"), std::string::npos) << out;
    EXPECT_TRUE(server.waitForLineContaining(": Quitting"));
}

// The prompt's own commands, Ctrl-C dropping a typed line, and the three
// words that end the session with Q.
TEST_P(EveryPrompt, PromptCommandsRunAndEndTheSession)
{
    fs::create_directory(server.path("sub"));
    writeFile(local.path() + "/mine.txt", "");
    auto terminal = start();
    terminal->type("cd sub\r");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("cd nowhere");
    ASSERT_TRUE(terminal->expect("cd nowhere")) << terminal->output();
    terminal->type("\x03");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    struct Case {
        const char *line;
        std::string shows;
    };
    const Case cases[] = {
        {"pwd", "\ncd sub\r\n"},
        {"lpwd", "\n" + fs::canonical(local.path()).string() + "\r\n"},
        {"lls", "mine.txt\r\n"},
        {"lls -d .", "\n.\r\n"},
        {"!echo $((6 * 7))", "\n42\r\n"},
        {"?", "  lpwd  "},
        {"help", "  !COMMAND  "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        terminal->type(std::string(c.line) + "\r");
        EXPECT_TRUE(terminal->expect(c.shows)) << terminal->output();
        ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    }
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
    EXPECT_EQ(countContaining(server.logLines(), "cd to nowhere"), 0);

    for (const char *word : {"exit", "bye"}) {
        SCOPED_TRACE(word);
        auto again = start();
        again->type(std::string(word) + "\r");
        EXPECT_EQ(again->finish(), 0) << again->output();
    }
    EXPECT_TRUE(eventually([&] { return countContaining(server.logLines(), ": Quitting") == 3; }, 10s))
        << server.log();
}

// A session whose server process ended while the prompt waited goes on at
// the next command in a new one, in the directory its cd commands chose.
TEST_P(EveryPrompt, ConnectionCutWhileIdleIsReopenedInTheSameDirectory)
{
    fs::create_directory(server.path("sub"));
    writeFile(server.path("sub/inner.txt"), "");
    auto terminal = start();
    ASSERT_NO_FATAL_FAILURE(cdThenEndTheSession(*terminal, "sub"));
    terminal->type("ls\r");
    EXPECT_TRUE(terminal->expect(" inner.txt\r\n")) << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
    EXPECT_EQ(countContaining(server.logLines(), "Changed current directory to sub"), 2) << server.log();
}

// When the new session cannot return to the old one's directory, that is
// told, the command meant for it is not run, and the session goes on where
// it is.
TEST_P(EveryPrompt, FailedReplayOfCdIsToldAndTheSessionGoesOn)
{
    fs::create_directory(server.path("sub"));
    auto terminal = start();
    ASSERT_NO_FATAL_FAILURE(cdThenEndTheSession(*terminal, "sub"));
    fs::remove(server.path("sub"));
    terminal->type("ls\r");
    EXPECT_TRUE(terminal->expect("zorvik: cd sub: the server refused: No such file or directory\r\n"))
        << terminal->output();
    EXPECT_TRUE(terminal->expect("zorvik: ls: not run")) << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("ls\r");
    EXPECT_TRUE(terminal->expect(" hello.txt\r\n")) << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("pwd\r");
    EXPECT_TRUE(terminal->expect("(no cd yet")) << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
}

// At the prompt mput's patterns match local files and mget's the names in
// the listing of the session's directory, a quoted one is a name, one that
// matches nothing is an error that says so; ~ is the home directory in
// local arguments.
TEST_P(EveryPrompt, PatternsAndTheHomeDirectoryInArguments)
{
    for (const char *name : {"a.txt", "b.txt", "c.md"})
        writeFile(local.path() + "/" + name, name);
    fs::create_directory(local.path() + "/d.txt");
    writeFile(home.path() + "/h.txt", "home");
    for (const char *name : {"r1.bin", "r2.bin", "other.bin"})
        writeFile(server.path(name), name);
    fs::create_directory(server.path("rdir.bin"));
    auto terminal = start();
    struct Case {
        const char *line;
        std::string shows;  // "" for a line that says nothing
    };
    const Case cases[] = {
        {"mput *.txt", ""},
        {"mput ~/h.txt", ""},
        {"mput *.none", "zorvik: mput *.none: no local file matches *.none\r\n"},
        {"mget r*.bin", ""},
        {"mget '*.bin'", "zorvik: get *.bin: the server refused: No such file or directory\r\n"},
        {"mget *.none", "zorvik: mget *.none: no remote file matches *.none\r\n"},
        {"lcd ~", ""},
        {"lpwd", "\n" + fs::canonical(home.path()).string() + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        terminal->type(std::string(c.line) + "\r");
        if (!c.shows.empty()) {
            EXPECT_TRUE(terminal->expect(c.shows)) << terminal->output();
        }
        ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    }
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
    EXPECT_EQ(terminal->output().find("zorvik: mput *.txt"), std::string::npos) << terminal->output();
    EXPECT_EQ(readFile(server.path("a.txt")), "a.txt");
    EXPECT_EQ(readFile(server.path("b.txt")), "b.txt");
    EXPECT_EQ(readFile(server.path("h.txt")), "home");
    EXPECT_FALSE(fs::exists(server.path("c.md")));
    EXPECT_EQ(readFile(local.path() + "/r1.bin"), "r1.bin");
    EXPECT_EQ(readFile(local.path() + "/r2.bin"), "r2.bin");
    EXPECT_FALSE(fs::exists(local.path() + "/other.bin"));
}

// A get whose file appeared at its local name meanwhile fails at its last
// step, although the probe that confirms it is answered.
TEST_P(EveryPrompt, AGetWhoseLastStepFailsStaysFailedAfterTheProbe)
{
    std::string fifo = server.path("slow");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto terminal = start();
    terminal->type("get slow t\r");
    bool holding = eventually([&] { return !fs::is_empty(local.path()); }, 10s);
    writeFile(local.path() + "/t", "mine");
    EXPECT_EQ(write(writer, "theirs", 6), 6);
    close(writer);
    ASSERT_TRUE(holding) << terminal->output();
    EXPECT_TRUE(terminal->expect("zorvik: get slow t: local file t: File exists\r\n")) << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
    EXPECT_EQ(readFile(local.path() + "/t"), "mine");
    EXPECT_EQ(countContaining(server.logLines(), "Changed current directory to ."), 1) << server.log();
}

// A transfer that fails after the server accepted it fails that command
// only: a put past the server's file size limit, a get whose data stop
// (past -t). The session goes on at the prompt, in a new connection where
// the server ended or holds the old one, in the directory that cd chose.
class FailingTransfers : public PromptBase, public ::testing::TestWithParam<Build> {
  protected:
    FailingTransfers() : PromptBase(limited()) {}
    static ServerProcess::Options limited()
    {
        ServerProcess::Options options;
        options.wrapper = {"prlimit", "--fsize=4096", "--"};
        return options;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        clientOptions = {"-q", "-t", "1"};
    }
};

INSTANTIATE_TEST_SUITE_P(Builds, FailingTransfers, ::testing::ValuesIn(builds), byName);

TEST_P(FailingTransfers, TheSessionGoesOnAtThePrompt)
{
    fs::create_directory(server.path("sub"));
    writeFile(server.path("sub/inner.txt"), "");
    std::string fifo = server.path("sub/slow");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    writeFile(local.path() + "/big.bin", std::string(256 * 1024, 'b'));
    auto terminal = start(GetParam().binary);
    terminal->type("cd sub\r");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    const struct {
        const char *line;
        std::string message;
    } cases[] = {
        {"put big.bin", "zorvik: put big.bin: data connection: "},
        {"get slow", "zorvik: get slow: data connection: Connection timed out\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        terminal->type(std::string(c.line) + "\r");
        EXPECT_TRUE(terminal->expect(c.message)) << terminal->output();
        ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
        terminal->type("ls\r");
        EXPECT_TRUE(terminal->expect(" inner.txt\r\n")) << terminal->output();
        ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    }
    close(writer);
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
    EXPECT_EQ(countContaining(server.logLines(), "Changed current directory to sub"), 3) << server.log();
}

// SIGTERM and SIGHUP at the prompt: Q is sent, nothing is said, and the
// program ends as the signal ends it.
TEST_P(EveryPrompt, TermAndHupSendQuitAndSayNothing)
{
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        int quits = countContaining(server.logLines(), ": Quitting");
        auto terminal = start();
        terminal->type("cd nowh");
        ASSERT_TRUE(terminal->expect("cd nowh")) << terminal->output();
        ASSERT_TRUE(signalProcess(terminal->pid(), sig));
        EXPECT_EQ(terminal->finish(), -1);
        EXPECT_EQ(terminal->signal(), sig);
        EXPECT_EQ(terminal->rest().find("zorvik"), std::string::npos) << terminal->output();
        EXPECT_TRUE(eventually([&] { return countContaining(server.logLines(), ": Quitting") == quits + 1; }, 10s))
            << server.log();
    }
}

// A stop and continue (Ctrl-Z, then fg) draws the prompt again.
TEST_P(EveryPrompt, PromptIsDrawnAgainAfterStopAndContinue)
{
    auto terminal = start();
    ASSERT_TRUE(signalProcess(terminal->pid(), SIGSTOP));
    ASSERT_TRUE(waitForState(terminal->pid(), 'T'));
    ASSERT_TRUE(signalProcess(terminal->pid(), SIGCONT));
    EXPECT_TRUE(terminal->expect("\r" + prompt)) << terminal->output();
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
}

// The prompt without line editing, in the terminal's own line mode.
class PlainPrompt : public PromptBase, public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    std::unique_ptr<Terminal> start() { return PromptBase::start(ZORVIK_PLAIN_CLIENT_BINARY); }
};

// A partial line at the end of input (Ctrl-D twice after it) runs before
// the session ends with Q.
TEST_F(PlainPrompt, PartialLineAtTheEndOfInputRuns)
{
    auto terminal = start();
    terminal->type("lpwd\x04\x04");
    EXPECT_TRUE(terminal->expect(fs::canonical(local.path()).string() + "\r\n")) << terminal->output();
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
    EXPECT_TRUE(server.waitForLineContaining(": Quitting"));
}

// The prompt with line editing (libedit).
class EditingPrompt : public PromptBase, public ::testing::Test {
  protected:
    // With debug lines, which show each listing.
    EditingPrompt() : PromptBase(ServerProcess::debug()) {}
    void SetUp() override
    {
        if (!ZORVIK_LINE_EDITING)
            GTEST_SKIP() << "built without line editing";
        ASSERT_TRUE(server.start());
    }
    std::unique_ptr<Terminal> start(TerminalOptions options = {})
    {
        return PromptBase::start(ZORVIK_CLIENT_BINARY, std::move(options));
    }
};

// A name outside ASCII is taken whole in a UTF-8 locale; where the locale
// cannot read its bytes the line is refused, never run without them.
TEST_F(EditingPrompt, LineOutsideAsciiIsTakenWholeOrRefused)
{
    writeFile(local.path() + "/data.txt", "plain");
    writeFile(local.path() + "/\xc3\xa4" "data.txt", "umlaut");
    TerminalOptions c;
    c.environment["LC_ALL"] = "C";
    auto terminal = start(c);
    terminal->type("put \xc3\xa4" "data.txt\r");
    EXPECT_TRUE(terminal->expect("zorvik: the line holds bytes that are not characters of the locale"))
        << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
    EXPECT_FALSE(fs::exists(server.path("data.txt")));
    EXPECT_FALSE(fs::exists(server.path("\xc3\xa4" "data.txt")));

    terminal = start();
    terminal->type("put \xc3\xa4" "data.txt\r");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
    EXPECT_EQ(readFile(server.path("\xc3\xa4" "data.txt")), "umlaut");
    EXPECT_FALSE(fs::exists(server.path("data.txt")));
}

// Tab: command words, local names for local arguments (under ~/ too),
// remote names (one listing per directory) for remote ones, quoted as the
// line needs them.
TEST_F(EditingPrompt, TabCompletesWordsAndNamesOfTheRightSide)
{
    writeFile(server.path("remote.txt"), "remote\n");
    writeFile(server.path("my remote.txt"), "spaced\n");
    fs::create_directory(server.path("rdir"));
    writeFile(local.path() + "/local.txt", "local\n");
    writeFile(local.path() + "/lonely.txt", "");
    writeFile(home.path() + "/homefile.txt", "at home\n");
    // A terminal that can erase a line, which a redraw does.
    TerminalOptions xterm;
    xterm.environment["TERM"] = "xterm";
    auto terminal = start(xterm);

    terminal->type("pw\t\r");
    EXPECT_TRUE(terminal->expect("(no cd yet")) << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    // Several words: shown under the line, which is drawn again below them
    // as it was.
    terminal->type("l\t");
    EXPECT_TRUE(terminal->expectScreen({prompt + "l", "lcd  lls  lpwd  ls", prompt + "l"}))
        << testing::PrintToString(terminal->screen());
    terminal->type("\x03");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();

    terminal->type("put loc\t\r");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    EXPECT_EQ(readFile(server.path("local.txt")), "local\n") << terminal->output();
    terminal->type("put ~/homef\t\r");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    EXPECT_EQ(readFile(server.path("homefile.txt")), "at home\n") << terminal->output();
    terminal->type("cat rem\t\r");
    EXPECT_TRUE(terminal->expect("remote\r\n")) << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("get my\t\r");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    EXPECT_EQ(readFile(local.path() + "/my remote.txt"), "spaced\n");
    // A local name is no candidate for a remote argument.
    terminal->type("cat lon\t\r");
    EXPECT_TRUE(terminal->expect("zorvik: cat lon: the server refused: No such file or directory"))
        << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    EXPECT_EQ(countContaining(server.logLines(), "forking ls process"), 1) << server.log();
    terminal->type("cd rd\t\r");
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    EXPECT_TRUE(server.waitForLineContaining("Changed current directory to rdir/")) << server.log();
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
}

// The history is kept in a file only its owner may read, under
// $XDG_STATE_HOME or by default ~/.local/state, and a later session calls
// its lines back.
TEST_F(EditingPrompt, HistoryIsKeptPrivatelyAndCalledBack)
{
    struct Case {
        const char *stateHome;
        std::string file;
    };
    const Case cases[] = {
        {"state", home.path() + "/state/zorvik/history"},
        {"", home.path() + "/.local/state/zorvik/history"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        TerminalOptions options;
        options.environment["XDG_STATE_HOME"] = *c.stateHome != '\0' ? home.path() + "/" + c.stateHome : "";
        auto terminal = start(options);
        terminal->type("lpwd\r");
        ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
        terminal->type("quit\r");
        EXPECT_EQ(terminal->finish(), 0) << terminal->output();
        struct stat info;
        ASSERT_EQ(stat(c.file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_NE(readFile(c.file).find("lpwd"), std::string::npos);
        ASSERT_EQ(stat(fs::path(c.file).parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);

        // A wider mode is not kept.
        chmod(c.file.c_str(), 0644);
        terminal = start(options);
        terminal->type("\x10\x10\r");  // Ctrl-P twice: the line before quit
        EXPECT_TRUE(terminal->expect(fs::canonical(local.path()).string() + "\r\n")) << terminal->output();
        ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
        terminal->type("quit\r");
        EXPECT_EQ(terminal->finish(), 0) << terminal->output();
        ASSERT_EQ(stat(c.file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// Two prompts at once keep each other's lines in the history.
TEST_F(EditingPrompt, PromptsAtOnceKeepEachOthersHistory)
{
    auto first = start();
    auto second = start();
    for (auto [terminal, line] : {std::pair{first.get(), "lpwd"}, {second.get(), "pwd"}, {first.get(), "quit"}}) {
        terminal->type(std::string(line) + "\r");
        if (std::string(line) != "quit") {
            ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
        }
    }
    EXPECT_EQ(first->finish(), 0) << first->output();
    second->type("quit\r");
    EXPECT_EQ(second->finish(), 0) << second->output();
    std::string saved = readFile(home.path() + "/state/zorvik/history");
    for (const char *line : {"\nlpwd\n", "\npwd\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << saved;
}

// A resize, a stop and continue, and Ctrl-Z draw the prompt and the typed
// line again, which stays as typed.
TEST_F(EditingPrompt, LineIsRedrawnAfterResizeAndStop)
{
    auto terminal = start();
    terminal->type("cd nowh");
    ASSERT_TRUE(terminal->expect("cd nowh")) << terminal->output();
    ASSERT_TRUE(signalProcess(terminal->pid(), SIGWINCH));
    EXPECT_TRUE(terminal->expect("\rzorvik> cd nowh")) << terminal->output();
    ASSERT_TRUE(signalProcess(terminal->pid(), SIGSTOP));
    ASSERT_TRUE(waitForState(terminal->pid(), 'T'));
    ASSERT_TRUE(signalProcess(terminal->pid(), SIGCONT));
    EXPECT_TRUE(terminal->expect("\rzorvik> cd nowh")) << terminal->output();
    // Ctrl-Z: the terminal's program group has no shell to stop it for, so
    // the program goes on at once, as after fg.
    terminal->type("\x1a");
    EXPECT_TRUE(terminal->expect("\rzorvik> cd nowh")) << terminal->output();
    terminal->type("ere\r");
    EXPECT_TRUE(terminal->expect("zorvik: cd nowhere: the server refused: No such file or directory"))
        << terminal->output();
    ASSERT_TRUE(terminal->expectLine(prompt)) << terminal->output();
    terminal->type("quit\r");
    EXPECT_EQ(terminal->finish(), 0) << terminal->output();
}

}  // namespace
