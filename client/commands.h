// The commands of the zorvik program, one parser for the three places they
// come from (the command line, a batch file, the interactive prompt), and the
// runner that carries them out in one session and reports each failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zorvik_client.h"

namespace zorvik {

constexpr int exitUsage = 64;

// Where commands come from. The command line has no line ends, so there an
// optional second argument is taken unless it is a command word; a line of a
// batch or of the prompt holds one command exactly. help and quit exist only
// in those two.
enum class Origin { commandLine, batch, prompt };

struct Command {
    std::string word;
    std::vector<std::string> args;
    bool passOver = false;  // a batch line that began with '-': its failure does not stop the batch

    std::string text() const;  // "get a b", for messages
};

// Parses the command at words[pos] and moves pos past it. On failure returns
// the reason, a usage error; "" on success. stdinTaken says that standard
// input holds the commands, so that put cannot read a file from it.
std::string parseCommand(const std::vector<std::string> &words, size_t &pos, Origin source, bool stdinTaken,
                         Command &out);

// A line of a batch or of the prompt cut into words, as parseLine reads it.
struct LineWords {
    std::vector<std::string> words;  // the words that ended in a blank
    std::string last;                // the word the line ends in (inWord), so far
    bool inWord = false;
    char quote = 0;                  // the quote left open at the end, or 0
    bool comment = false;            // the line ends in a comment
    bool passOver = false;           // a batch line marked with a leading '-'
};
LineWords splitLine(const std::string &line, Origin source);

// Parses one line of a batch or of the prompt: words separated by blanks,
// '...' and "..." quote (\ escapes inside "..." and outside quotes), and an
// unquoted # at the start of a word starts a comment. A line with no command
// leaves out empty. Returns the reason on failure, "" on success.
std::string parseLine(const std::string &line, Origin source, bool stdinTaken, std::optional<Command> &out);

// The command words that source knows, for Tab at the prompt.
std::vector<std::string> commandWords(Origin source);

// The commands with a line each, as help and --help print them.
const char *commandHelp();

struct Options {
    std::string host;
    int port = defaultPort;
    bool quiet = false;
    bool force = false;
    bool verbose = false;
    std::chrono::milliseconds timeout = defaultTimeout;
    // Commands come from the interactive prompt: a cd that fails when a new
    // connection repeats the session's cd commands does not end the session.
    bool atPrompt = false;
};

// One session with the server: connects, runs commands, and ends with Q.
// Every failure is printed as one line on standard error, "zorvik: what:
// why", and told by its exit status.
class Runner {
  public:
    explicit Runner(Options options);

    // 0, or the status of the failed connect (its message printed).
    int connect();
    // Runs one command; 0 or the failed command's status (its message
    // printed), or that of an earlier transfer that its first reply showed
    // failed. After an interruption that left the session out of step, or a
    // transfer that failed after the server accepted it, the next command
    // connects again and repeats the cd commands that worked.
    int run(const Command &command);
    // Sends Q when connected; 0 or the failure's status (its message printed).
    int quit();
    // A transfer is done (a get's file in place, a put reported stored) only
    // once the server has answered a later line, which the next command or
    // the Q does. Where none follows at once (the prompt, before it waits
    // for a line) this sends a probe that changes nothing; 0, or the
    // transfer's status when it failed (its message printed).
    int settle();

    // The cd commands that worked, in order: the session's directory.
    const std::vector<std::string> &directories() const { return directories_; }
    // The server's listing of the session's directory, for Tab at the
    // prompt: prints nothing and opens no connection. False when there is
    // none to be had.
    bool listing(std::string &out);
    // Closes the connection when the server has closed its end, so that the
    // next command opens a new one (the prompt, after a wait for a line).
    void dropClosedConnection();

    // Set when the last command was interrupted (the signal's number).
    int interruption() const { return interruption_; }
    // Set when the last command failed on its control connection: the
    // session is over (ErrorKind::connection, not inTransfer).
    bool lost() const { return lost_; }
    // Set when standard output was closed by its reader (a pipe into head).
    bool outputGone() const { return outputGone_; }
    // Set when the status of the last command is that of an earlier
    // transfer, which failed when it settled: a batch line passed over does
    // not pass over that.
    bool earlierFailed() const { return earlierFailed_; }

  private:
    zorvik::Result execute(const Command &command);
    zorvik::Result fetch(const Command &command);
    int report(const Command &command, const zorvik::Result &result);
    // Reports the outcome of command's transfer when it settles.
    Confirmed confirmation(const Command &command);
    // Sends the probe when a transfer waits; a failed probe closes the
    // session, so that the next command opens a new one.
    void confirmNow();

    Options options_;
    Session session_;
    ProgressLine meter_;
    bool showMeter_;
    bool outputIsTerminal_;
    std::vector<std::string> directories_;  // the cd commands that worked, in order
    int confirmStatus_ = 0;                 // the status of an earlier transfer that failed to settle
    int interruption_ = 0;
    bool lost_ = false;
    bool outputGone_ = false;
    bool earlierFailed_ = false;
};

// The interactive session on the terminal: a prompt with line editing and
// history, until quit or the end of input. Ctrl-C clears the line at the
// prompt and stops a transfer in progress. Returns the exit status: 0, or 2
// when the connection was lost.
int interactiveSession(Runner &runner);

}  // namespace zorvik
