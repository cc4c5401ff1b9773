#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zorvik {

namespace {

struct Syntax {
    const char *word;
    size_t least;
    size_t most;
    bool lineOnly;  // help and quit: only in a batch or at the prompt
};

constexpr size_t many = static_cast<size_t>(-1);

const Syntax syntaxes[] = {
    {"cd", 1, 1, false},     {"ls", 0, 0, false},      {"get", 1, 2, false}, {"cat", 1, 1, false},
    {"put", 1, 2, false},    {"mget", 1, many, false}, {"mput", 1, many, false},
    {"lcd", 1, 1, false},    {"help", 0, 0, true},     {"quit", 0, 0, true},
};

// The commands of the interactive prompt alone, which interactiveSession
// carries out itself: pwd, lpwd, lls [ARG]..., exit and bye (quit), ? (help).
const Syntax promptSyntaxes[] = {
    {"pwd", 0, 0, true},  {"lpwd", 0, 0, true}, {"lls", 0, SIZE_MAX, true},
    {"exit", 0, 0, true}, {"bye", 0, 0, true},  {"?", 0, 0, true},
};

const Syntax *findSyntax(const std::string &word, Origin source)
{
    for (const Syntax &s : syntaxes)
        if (word == s.word && (!s.lineOnly || source != Origin::commandLine))
            return &s;
    if (source == Origin::prompt)
        for (const Syntax &s : promptSyntaxes)
            if (word == s.word)
                return &s;
    return nullptr;
}

bool namesNoFile(const std::string &name) { return name.empty() || name == "." || name == ".."; }

// The name a get or a put writes to: its second argument, or else the base
// name of its first.
std::string targetName(const Command &c) { return c.args.size() > 1 ? c.args[1] : baseName(c.args[0]); }

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A shell glob that matched two files turns put *.txt into put a.txt b.txt,
// which would store a.txt under the other's name: on the command line a
// REMOTE that is itself a local file is taken for that mistake.
bool looksLikeTwoLocalFiles(const Command &c)
{
    struct stat local, remote;
    return c.args.size() == 2 && c.args[0] != "-" && ::stat(c.args[1].c_str(), &remote) == 0 &&
           S_ISREG(remote.st_mode) && !(::stat(c.args[0].c_str(), &local) == 0 && sameFile(local, remote));
}

// The checks that need no server: names that fit a command line, a local
// name to create, and a name for what put reads from standard input.
std::string check(const Command &c, Origin source, bool stdinTaken)
{
    if (c.word == "mget" || c.word == "mput") {
        for (const std::string &name : c.args) {
            std::string error = check(Command{c.word.substr(1), {name}}, source, stdinTaken);
            if (!error.empty())
                return error;
        }
        return "";
    }
    const std::string &first = c.args.empty() ? "" : c.args[0];
    std::string sent;
    if (c.word == "cd")
        sent = "C" + first;
    else if (c.word == "get" || c.word == "cat")
        sent = "G" + first;
    else if (c.word == "put")
        sent = "P" + targetName(c);
    if (!sent.empty()) {
        Result fits = checkCommandLine(sent);
        if (!fits)
            return c.word + ": " + fits.message;
    }
    if (c.word == "get" && c.args.size() == 1 && namesNoFile(baseName(first)))
        return "get " + first + ": names no file to create here";
    if ((c.word == "get" || c.word == "put") && c.args.size() > 1 && c.args[1].empty())
        return c.word + " " + first + ": an empty name";
    if (c.word == "put" && first == "-") {
        if (c.args.size() < 2)
            return "put -: standard input needs a remote name";
        if (stdinTaken)
            return "put -: standard input holds the commands";
    }
    if (c.word == "put" && source == Origin::commandLine && looksLikeTwoLocalFiles(c))
        return "put " + first + " " + c.args[1] + ": " + c.args[1] +
               " is a local file too (mput stores several files; a batch line or the prompt renames)";
    return "";
}

bool isDirectory(const std::string &path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The local names that a get or a put looks at before its first reply.
std::vector<std::string> localNames(const Command &c)
{
    if (c.word == "put")
        return c.args[0] == "-" ? std::vector<std::string>{} : std::vector<std::string>{c.args[0]};
    if (c.word != "get")
        return {};
    std::string local = targetName(c);
    std::vector<std::string> names{local};
    if (c.args.size() > 1 && (local.back() == '/' || isDirectory(local)))
        names.push_back(local + (local.back() == '/' ? "" : "/") + baseName(c.args[0]));
    return names;
}

}  // namespace

std::string Command::text() const
{
    std::string out = word;
    for (const std::string &a : args)
        out += " " + a;
    return out;
}

const char *commandHelp()
{
    return "  cd DIR       change the session's directory on the server\n"
           "  ls           print the server's listing of that directory\n"
           "  get REMOTE [LOCAL]\n"
           "               fetch a file, by default into the current directory under its\n"
           "               base name; LOCAL names the file or a directory to put it in\n"
           "  cat REMOTE   fetch a file to standard output\n"
           "  put LOCAL [REMOTE]\n"
           "               store a local file, by default under its base name; LOCAL -\n"
           "               reads standard input and needs REMOTE\n"
           "  mget REMOTE...\n"
           "               fetch each file into the current directory under its base name\n"
           "  mput LOCAL...\n"
           "               store each local file under its base name\n"
           "  lcd DIR      change the local directory\n";
}

std::vector<std::string> commandWords(Origin source)
{
    std::vector<std::string> words;
    for (const Syntax &s : syntaxes)
        if (!s.lineOnly || source != Origin::commandLine)
            words.push_back(s.word);
    if (source == Origin::prompt)
        for (const Syntax &s : promptSyntaxes)
            words.push_back(s.word);
    return words;
}

std::string parseCommand(const std::vector<std::string> &words, size_t &pos, Origin source, bool stdinTaken,
                         Command &out)
{
    out = Command{};
    out.word = words[pos++];
    const Syntax *syntax = findSyntax(out.word, source);
    if (syntax == nullptr)
        return "unknown command '" + out.word + "'" +
               (source == Origin::commandLine && out.word[0] == '-' ? " (options go before HOST)" : "");
    while (out.args.size() < syntax->most && pos < words.size()) {
        // On the command line a command word always starts the next command.
        if (source == Origin::commandLine && out.args.size() >= syntax->least &&
            findSyntax(words[pos], source) != nullptr)
            break;
        out.args.push_back(words[pos++]);
    }
    if (out.args.size() < syntax->least)
        return "'" + out.word + "' needs an argument";
    if (source != Origin::commandLine && pos < words.size())
        return "'" + out.word + "' takes " +
               (syntax->most == 0 ? std::string("no argument")
                                  : "at most " + std::to_string(syntax->most) +
                                        (syntax->most == 1 ? " argument" : " arguments"));
    return check(out, source, stdinTaken);
}

LineWords splitLine(const std::string &line, Origin source)
{
    LineWords out;
    std::string &word = out.last;
    bool &inWord = out.inWord;
    char &quote = out.quote;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                word += line[++i];
            else
                word += c;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord)
                out.words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            out.comment = true;
            break;
        } else if (c == '-' && !inWord && out.words.empty() && !out.passOver && source == Origin::batch) {
            // A leading '-' marks a batch line whose failure is passed over.
            out.passOver = true;
        } else {
            inWord = true;
            if (c == '\'' || c == '"')
                quote = c;
            else if (c == '\\' && i + 1 < line.size())
                word += line[++i];
            else
                word += c;
        }
    }
    return out;
}

std::string parseLine(const std::string &line, Origin source, bool stdinTaken, std::optional<Command> &out)
{
    out.reset();
    LineWords split = splitLine(line, source);
    if (split.quote != 0)
        return "unterminated quote";
    std::vector<std::string> &words = split.words;
    if (split.inWord)
        words.push_back(split.last);
    if (words.empty())
        return split.passOver ? "'-' without a command" : "";
    Command command;
    size_t pos = 0;
    std::string error = parseCommand(words, pos, source, stdinTaken, command);
    if (!error.empty())
        return error;
    command.passOver = split.passOver;
    out = command;
    return "";
}

Runner::Runner(Options options)
    : options_(std::move(options)), meter_(stderr), showMeter_(!options_.quiet && isatty(STDERR_FILENO)),
      outputIsTerminal_(isatty(STDOUT_FILENO))
{
    session_.setTimeout(options_.timeout);
    if (options_.verbose)
        session_.setTrace([](char direction, const std::string &line) {
            std::fprintf(stderr, "zorvik: %c %s\n", direction, visible(line).c_str());
        });
}

int Runner::connect()
{
    Result r = session_.connect(options_.host, options_.port);
    if (r)
        return 0;
    interruption_ = r.kind == ErrorKind::interrupted ? static_cast<int>(interruptSignal) : 0;
    std::fprintf(stderr, "zorvik: connect %s port %d: %s\n", options_.host.c_str(), options_.port,
                 r.message.c_str());
    return exitStatus(r.kind);
}

int Runner::run(const Command &command)
{
    interruption_ = 0;
    lost_ = false;
    outputGone_ = false;
    earlierFailed_ = false;
    if (command.word == "help") {
        std::fputs(commandHelp(), stdout);
        std::fputs("  help         print this text\n"
                   "  quit         end the session (so does the end of input)\n",
                   stdout);
        std::fflush(stdout);
        return 0;
    }
    if (command.word == "lcd") {
        // The waiting file's name is relative to the directory it was fetched in.
        int settled = settle();
        if (settled != 0)
            return settled;
        if (::chdir(command.args[0].c_str()) == 0)
            return 0;
        return report(command, Result::failure(ErrorKind::local, "local directory " + command.args[0] + ": " +
                                                                     std::strerror(errno)));
    }
    if (command.word == "mget" || command.word == "mput") {
        // One get or put each, reported as such, up to the first failure.
        for (const std::string &name : command.args) {
            int status = run(Command{command.word.substr(1), {name}, command.passOver});
            if (status != 0)
                return status;
        }
        return 0;
    }
    // The command finds the local files as the transfers before it left
    // them: a waiting download that may be at one of its names settles
    // first. A server that ended the session after the last transfer (one
    // that it cut short) has mostly closed the connection by now: that
    // transfer failed, and the command runs in a new session, unless the
    // failure stops the run.
    for (const std::string &name : localNames(command))
        if (session_.mayMeetWaitingFile(name))
            confirmNow();
    if (session_.transferWaiting() && session_.controlClosed())
        confirmNow();
    if (confirmStatus_ != 0) {
        earlierFailed_ = true;
        return std::exchange(confirmStatus_, 0);
    }
    if (!session_.connected()) {
        // An interrupted command left the session out of step and closed
        // it, a transfer failed after its A, or the server closed the
        // session: a new one in the same directory takes its place.
        int status = connect();
        if (status != 0) {
            lost_ = true;
            return status;
        }
        for (size_t i = 0; i < directories_.size(); i++) {
            Command cd{"cd", {directories_[i]}};
            Result r = session_.cd(directories_[i]);
            if (r)
                continue;
            if (!options_.atPrompt || r.kind != ErrorKind::refused) {
                lost_ = true;
                return report(cd, r);
            }
            // At the prompt the new session goes on where the cd commands
            // stopped; the command was meant for the old directory.
            report(cd, r);
            directories_.resize(i);
            return report(command, Result::failure(ErrorKind::local, "not run: the new connection is not in the "
                                                                     "session's directory (pwd shows where it is)"));
        }
    }
    // ls and cat to a terminal: the meter would be drawn into the output.
    bool toOutput = command.word == "ls" || command.word == "cat";
    if (showMeter_ && !(toOutput && outputIsTerminal_))
        session_.setProgress([this](uint64_t moved, int64_t total) { meter_.update(moved, total); });
    else
        session_.setProgress(nullptr);
    Result r = execute(command);
    meter_.clear();
    // An earlier transfer that the server confirmed only now, or not at all.
    int earlierStatus = std::exchange(confirmStatus_, 0);
    earlierFailed_ = earlierStatus != 0;
    if (r && toOutput && std::fflush(stdout) != 0) {
        outputGone_ = errno == EPIPE;
        r = Result::failure(ErrorKind::local, std::string("standard output: ") + std::strerror(errno));
    }
    if (r) {
        if (command.word == "cd")
            directories_.push_back(command.args[0]);
        return earlierStatus;
    }
    if (r.inTransfer) {
        // The server ends a session after a transfer that it cut short, and
        // one whose data connection stalled may be stuck: the next command
        // opens a new session in the same directory.
        session_.quit();
    } else if (r.kind == ErrorKind::connection) {
        lost_ = true;
    }
    int status = report(command, r);
    return earlierStatus != 0 ? earlierStatus : status;
}

Confirmed Runner::confirmation(const Command &command)
{
    return [this, command](const Result &outcome) {
        if (outcome)
            return;
        int status = report(command, outcome);
        // A batch line whose failure is passed over does not fail a later one.
        if (confirmStatus_ == 0 && !command.passOver)
            confirmStatus_ = status;
    };
}

void Runner::confirmNow()
{
    Result probe = session_.confirm();
    // The probe failed, its transfer with it: the session is out of step or
    // gone, and the next command opens a new one. An E is an answer too.
    if (!probe && probe.kind != ErrorKind::refused && session_.connected())
        session_.quit();
}

int Runner::settle()
{
    confirmNow();
    return std::exchange(confirmStatus_, 0);
}

bool Runner::listing(std::string &out)
{
    if (!session_.connected() || session_.transferWaiting())
        return false;
    session_.setProgress(nullptr);
    Result r = session_.list(out);
    // The next command opens a new connection instead of failing on this one.
    if (r.kind == ErrorKind::connection)
        session_.close();
    return r.ok();
}

void Runner::dropClosedConnection()
{
    if (session_.connected() && session_.controlClosed())
        session_.close();
}

Result Runner::execute(const Command &c)
{
    if (c.word == "cd")
        return session_.cd(c.args[0]);
    if (c.word == "ls" || c.word == "cat") {
        std::fflush(stdout);
        int error = 0;
        // The listing holds names that anyone who can store a file chose: on
        // a terminal their control bytes are shown, not obeyed. A pipe or a
        // file gets the bytes as they are, and so does a fetched file.
        bool shown = c.word == "ls" && outputIsTerminal_;
        Sink out = [&error, shown](const char *data, size_t size) {
            std::string text = shown ? visibleLines(std::string(data, size)) : std::string();
            if (shown ? writeAll(STDOUT_FILENO, text.data(), text.size()) : writeAll(STDOUT_FILENO, data, size))
                return true;
            error = errno;
            return false;
        };
        Result r = c.word == "ls" ? session_.list(out) : session_.get(c.args[0], out, confirmation(c));
        if (r.kind == ErrorKind::local) {
            r.message = "standard output: " + r.message;
            outputGone_ = error == EPIPE;
        }
        return r;
    }
    if (c.word == "get")
        return fetch(c);
    // put
    const std::string &local = c.args[0];
    std::string remote = targetName(c);
    if (local != "-")
        return session_.putFile(local, remote, confirmation(c));
    Result r = session_.put(remote, STDIN_FILENO, confirmation(c));
    if (r.kind == ErrorKind::local)
        r.message = "standard input: " + r.message;
    return r;
}

Result Runner::fetch(const Command &c)
{
    const std::string &remote = c.args[0];
    std::string local = targetName(c);
    if (c.args.size() > 1 && (local.back() == '/' || isDirectory(local))) {
        std::string name = baseName(remote);
        if (namesNoFile(name))
            return Result::failure(ErrorKind::local, "get " + remote + ": names no file to create in " + local);
        local += (local.back() == '/' ? "" : "/") + name;
    }
    Result r = session_.getFile(remote, local, options_.force, confirmation(c));
    if (r.existed)
        r.message = "local file " + local + " exists (-f replaces it)";
    return r;
}

int Runner::report(const Command &command, const Result &r)
{
    if (r.kind == ErrorKind::interrupted)
        interruption_ = static_cast<int>(interruptSignal);
    // A reader that went away (cat into head) ends the program quietly, as
    // it ends cat.
    if (outputGone_)
        return exitStatus(r.kind);
    std::string why = r.kind == ErrorKind::refused ? "the server refused: " + visible(r.message) : r.message;
    if (r.partialPut >= 0) {
        why += "; the server keeps what arrived of the " + std::to_string(r.partialPut) + " bytes sent as " +
               targetName(command) + ", and cannot remove or replace it";
    }
    std::fprintf(stderr, "zorvik: %s: %s\n", command.text().c_str(), why.c_str());
    return exitStatus(r.kind);
}

int Runner::quit()
{
    Result r = session_.connected() ? session_.quit() : Result::success();
    // Where the last transfer was not confirmed, that is the failure to tell.
    int earlier = std::exchange(confirmStatus_, 0);
    if (r || earlier != 0)
        return earlier;
    return report(Command{"quit", {}}, r);
}

}  // namespace zorvik
