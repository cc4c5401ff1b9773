// The server's log lines: the lines a test expects, the catalogue of the
// server's printf formats with the one matcher of a line against them, and
// the one way to read, find, count and wait for lines of a log.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"

namespace zt {

// ---- Lines a test expects ----

// A child's log line: "Child PID: text".
std::string childLine(pid_t pid, const std::string &text);
// The parent's debug line for a child it has collected.
std::string collectedLine(pid_t pid, int code);
// The name the server finds for a peer on 127.0.0.1, looked up as it does.
std::string loopbackName();

// ---- Placeholders ----

// A table's expected text names what is known only when the test runs by a
// placeholder: a percent sign and a capital letter, %D for the scratch
// directory wherever it stands. fill replaces each one of values.
using Placeholders = std::vector<std::pair<std::string, std::string>>;
std::string fill(std::string text, const Placeholders &values);

// ---- The server's formats ----

// Whether line is what format writes: %i and %d stand for a number (the
// server never writes a negative one: pids, descriptors, ports, exit codes),
// %s for any text, the empty text too.
bool matchesFormat(const std::string &format, const std::string &line);

struct LogFormat {
    const char *format;
    // Written only when a system call or a name lookup fails, or when a data
    // connection comes from another host than the client's.
    bool needsFault;
};

// Every line the server writes once it has read its options.
extern const std::vector<LogFormat> logFormats;

// The format line is written by; nullptr when it is none of the server's.
const LogFormat *formatOf(const std::string &line);

// ---- Reading lines ----

// The newline-ended lines of text, without their newlines; an unfinished
// last line (one the server is still writing) is left out.
std::vector<std::string> splitLines(const std::string &text);
// The one wait for a line: until a newline-ended line of the file at path
// (a log) is line, or is what match accepts; false past timeout.
using LineMatch = std::function<bool(const std::string &)>;
bool waitForFileLine(const std::string &path, const LineMatch &match, Millis timeout);
bool waitForFileLine(const std::string &path, const std::string &line, Millis timeout);
// The same for the output of a process that may end first: once gone()
// holds, the file is read once more and the wait ends, found or not.
bool waitForFileLine(const std::string &path, const LineMatch &match, Millis timeout,
                     const std::function<bool()> &gone);
// Matches for it and for finding and counting lines: a line that is text,
// that holds part, that ends with end, that format writes (as matchesFormat
// takes it: a line of the server's own formats with any values), that the
// regular expression pattern matches whole.
LineMatch lineIs(std::string text);
LineMatch lineHolding(std::string part);
LineMatch lineEndingWith(std::string end);
LineMatch lineOfFormat(std::string format);
LineMatch lineMatching(const std::string &pattern);

// ---- Finding and counting lines ----

// The index of the first of lines at or after from that match accepts; -1
// for none.
int findLine(const std::vector<std::string> &lines, const LineMatch &match, size_t from = 0);
// How many of lines match accepts.
int countLines(const std::vector<std::string> &lines, const LineMatch &match);

}  // namespace zt
