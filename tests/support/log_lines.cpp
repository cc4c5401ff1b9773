/*
 * Recognises lines of the server's log and waits for them to appear in a file. One recursive
 * matcher compares a line with a printf format; formatOf runs it over the table logFormats, and
 * lineOfFormat wraps it as a LineMatch. The waiting, finding and counting functions take such
 * predicates, so how a line is recognised stays apart from where it is looked for. The waits
 * reread the whole file at each look and keep no position between calls, so a line already there
 * before the call satisfies them too.
 */
#include "log_lines.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>

#include "raw_client.h"
#include "scratch.h"

namespace zt {

namespace {

// Walks both strings in step and succeeds only if they end together, so a format that fits just
// the start of a line does not match.
bool matches(const char *format, const char *line)
{
    for (;; format++, line++) {
        // A number takes the whole run of digits, with no backtracking. For "%i:" against "12:",
        // line stops on the 2 and format on the i, and the loop's own increments then bring both
        // to the colon.
        if (format[0] == '%' && (format[1] == 'i' || format[1] == 'd')) {
            if (*line < '0' || *line > '9')
                return false;
            while (line[1] >= '0' && line[1] <= '9')
                line++;
            format++;
        } else if (format[0] == '%' && format[1] == 's') {
            // Tries the rest of the format at every possible end of the text, the empty text
            // first. "%s failed" against "a failed" fails at "a failed" and succeeds at " failed".
            // The terminator is tried as well before giving up, which lets a %s at the end of a
            // format match nothing.
            for (const char *rest = line;; rest++) {
                if (matches(format + 2, rest))
                    return true;
                if (*rest == '\0')
                    return false;
            }
        } else if (*format != *line) {
            // Also ends the walk when line runs out before format, since its terminator differs
            // from the expected character; neither pointer goes past its end.
            return false;
        } else if (*format == '\0') {
            return true;
        }
    }
}

}  // namespace

// ---- Lines a test expects ----

std::string childLine(pid_t pid, const std::string &text) { return "Child " + std::to_string(pid) + ": " + text; }

// Must agree with the "Parent detected termination" entry of logFormats, which has no colon after
// Parent.
std::string collectedLine(pid_t pid, int code)
{
    return "Parent detected termination of child process " + std::to_string(pid) +
           ", exit code: " + std::to_string(code);
}

std::string loopbackName()
{
    // The port plays no part in the name lookup, so 0 will do.
    sockaddr_in a = loopbackAddress(0);
    char name[1025];
    // An address without a name is no failure here: without NI_NAMEREQD, getnameinfo gives the
    // numeric form itself. The fallback covers its other errors.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&a), sizeof a, name, sizeof name, nullptr, 0, NI_NUMERICSERV) != 0)
        return "127.0.0.1";
    return name;
}

// ---- Placeholders ----

std::string fill(std::string text, const Placeholders &values)
{
    // Values are put in one placeholder after another, so a later placeholder is also replaced
    // inside an earlier value. Stepping over the inserted value keeps one that contains its own
    // placeholder from being expanded forever. A placeholder must not be empty, as find would then
    // succeed at every position.
    for (auto &[placeholder, value] : values)
        for (size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size())
            text.replace(at, placeholder.size(), value);
    return text;
}

// ---- The server's formats ----

bool matchesFormat(const std::string &format, const std::string &line)
{
    return matches(format.c_str(), line.c_str());
}

// formatOf takes the first entry that matches, so order counts where a %s lets two formats fit one
// line. The literal "spawned child -1" has its own entry because %i accepts digits only, which
// lets a failed fork be marked as needing a fault while a normal spawn is not.
const std::vector<LogFormat> logFormats = {
    {"Parent: Debug output enabled.", false},
    {"Parent: Fatal error creating socket -> %s", true},
    {"Parent: socket created with descriptor %i", false},
    {"Parent: Fatal error binding socket to port %i -> %s", true},
    {"Parent: socket bound to port %i", false},
    {"Parent: Fatal error listening to socket -> %s", true},
    {"Parent: listening with connection queue of %i", false},
    {"Parent: Fatal error accepting a connection -> %s", true},
    {"Parent: accepted client connection with descriptor %i", false},
    {"Parent: spawned child %i, waiting for new connection", false},
    {"Parent: spawned child -1, waiting for new connection", true},
    {"Parent detected termination of child process %i, exit code: %i", false},
    {"Parent: Fatal error, waitpid by parent failed -> %s", true},
    {"Parent: Error accepting a connection -> %s", true},
    {"Parent: Error creating child process -> %s", true},
    {"Parent: Error reading %s, data ports are chosen by the system -> %s", true},
    {"Child %i: started", false},
    {"Child %i: Translation of client hostname failed -> %s", true},
    {"Child %i: Client IP address -> %s", true},
    {"Child %i: Connection accepted from host %s", false},
    {"Child %i: exiting normally.", false},
    {"Child %i: Command buffer overflow error", false},
    {"Child %i: Control Socket EOF detected, exiting", false},
    {"Child %i: Error reading command from control socket -> %s", false},
    {"Child %i: Sending acknowledgement -> %s", false},
    {"Child %i: error sending acknowledgement -> %s", true},
    {"Child %i: Sending positive acknowledgement", false},
    {"Child %i: unable to write to control socket -> %s", true},
    {"Child %i: Fatal error, exiting.", false},
    {"Child %i: cd to %s failed with error E%s", false},
    {"Child %i: Changed current directory to %s", false},
    {"Child %i: Quitting", false},
    {"Child %i: Ignored unknown command '%s'", false},
    {"Child %i: Establishing data connection", false},
    {"Child %i: data socket created with descriptor %i", false},
    {"Child %i: Error creating data socket -> %s", true},
    {"Child %i: Error binding data socket -> %s", true},
    {"Child %i: Error getting socket name -> %s", true},
    {"Child %i: data socket bound to port %i", false},
    {"Child %i: Error listening to data socket -> %s", true},
    {"Child %i: listening on data socket", false},
    {"Child %i: Error accepting a connection on the data socket -> %s", true},
    {"Child %i: Refused data connection from %s", true},
    {"Child**** %i: Error translating host address for data socket -> %s", true},
    {"Child %i: Accepted connection on the data socket with descriptor %i", true},
    {"Child %i: Accepted connection from host %s on the data socket with descriptor %i", false},
    {"Child %i: Data socket port number on the client end is %i", false},
    {"Child %i: Client issued redundant D command, fatal error", false},
    {"Child %i: Reading file %s", false},
    {"Child %i: open of %s failed: %s", false},
    {"Child %i: fstat of server file %s failed -> %s", true},
    {"Child %i: fcntl of server file %s failed -> %s", true},
    {"Child %i: attempt to read directory %s", false},
    {"Child %i: transmitting file %s to client", false},
    {"Child %i: Error transmitting data to client -> %s", false},  // the client closed its data connection early
    {"Child %i: Error reading file %s -> %s", true},
    {"Child %i: Done transmitting file to client.", false},
    {"Child %i: Writing file %s", false},
    {"Child %i: receiving file %s from client", false},
    {"Child %i: Error writing data to file -> %s", true},
    {"Child %i: Error reading data from client -> %s", false},  // the client reset its data connection
    {"Child %i: Done receiving file.", false},
    {"Child %i: forking ls process", false},
    {"Child %i: Execution of ls command failed -> %s", true},
    {"Child %i: Error creating listing process -> %s", true},
    {"Child %i: ls command completed", false},
};

// The pointer leads into logFormats itself, which is const, so it stays valid and the caller frees
// nothing.
const LogFormat *formatOf(const std::string &line)
{
    for (const auto &f : logFormats)
        if (matchesFormat(f.format, line))
            return &f;
    return nullptr;
}

// ---- Reading lines ----

std::vector<std::string> splitLines(const std::string &text)
{
    // Only text closed by a newline counts as a line: "a\nb" gives just "a". A line still being
    // written is therefore not seen until it is complete. Empty lines are kept, so indices match
    // the file's lines.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

bool waitForFileLine(const std::string &path, const LineMatch &match, Millis timeout)
{
    return waitForFileLine(path, match, timeout, [] { return false; });
}

// Gives up early once gone() holds, instead of sitting out the timeout. The condition is tested
// before the first sleep, so even a zero timeout looks once.
bool waitForFileLine(const std::string &path, const LineMatch &match, Millis timeout,
                     const std::function<bool()> &gone)
{
    auto found = [&] {
        for (auto &l : splitLines(readFile(path)))
            if (match(l))
                return true;
        return false;
    };
    // Tells why the polling stopped. If gone() was true, found() was skipped in that round, and
    // one last read decides; if a line was found, ended is false and no second read is made; on a
    // timeout the result is false.
    bool ended = false;
    // Checked before the read: a line written before the end is then read.
    return eventually([&] { return (ended = gone()) || found(); }, timeout) && (!ended || found());
}

bool waitForFileLine(const std::string &path, const std::string &line, Millis timeout)
{
    return waitForFileLine(path, lineIs(line), timeout);
}

// Like the other makers here, it captures its argument by value, so the predicate may outlive the
// string it was made from.
LineMatch lineIs(std::string text)
{
    return [text](const std::string &l) { return l == text; };
}

LineMatch lineHolding(std::string part)
{
    return [part](const std::string &l) { return l.find(part) != std::string::npos; };
}

LineMatch lineEndingWith(std::string end)
{
    return [end](const std::string &l) {
        // The size test must come first: for a line shorter than end the subtraction would wrap
        // around, and compare would throw out_of_range.
        return l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
    };
}

LineMatch lineOfFormat(std::string format)
{
    return [format](const std::string &l) { return matchesFormat(format, l); };
}

LineMatch lineMatching(const std::string &pattern)
{
    // Compiled once, not for each line; a malformed pattern throws std::regex_error here, before
    // any waiting starts. regex_match wants the whole line, so "Child" alone does not match "Child
    // 5: started".
    std::regex re(pattern);
    return [re](const std::string &l) { return std::regex_match(l, re); };
}

// ---- Finding and counting lines ----

int findLine(const std::vector<std::string> &lines, const LineMatch &match, size_t from)
{
    // The index returned counts from the start of lines, not from from; passing it plus one finds
    // the next match. A from beyond the end gives -1.
    for (size_t i = from; i < lines.size(); i++)
        if (match(lines[i]))
            return static_cast<int>(i);
    return -1;
}

// Equal lines count separately, so a test can check that something was logged exactly once.
int countLines(const std::vector<std::string> &lines, const LineMatch &match)
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), match));
}

}  // namespace zt
