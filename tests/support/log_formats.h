// The server's log lines as its printf formats write them, and the one
// matcher of a log line against such a format.
#pragma once

#include <string>
#include <vector>

namespace zt {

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

}  // namespace zt
