// A program on the slave side of a pseudo-terminal, as a user at a terminal
// runs it: what it writes there, keys typed to it, and its end. Every read
// has a deadline.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "deadline.h"
#include "process.h"

namespace zt {

struct TerminalOptions {
    // Set in the program's environment besides TERM=dumb (the simplest
    // terminal: its output is plain text to compare), which a TERM here
    // replaces.
    std::map<std::string, std::string> environment;
    // When set, the program's standard output goes to this file instead.
    std::string outputFile;
};

class Terminal {
  public:
    // Starts binary with args in dir.
    Terminal(const std::string &binary, const std::vector<std::string> &args, const std::string &dir,
             const TerminalOptions &options = {});
    // Starts launch with all three standard streams on the terminal, its
    // controlling one (standard output in a file where launch names one),
    // and TERM=dumb unless launch sets it.
    explicit Terminal(Launch launch);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    pid_t pid() const { return process_.pid(); }
    const std::string &output() const { return output_; }

    // Writes keys as typed, reading the program's output meanwhile, so that
    // a long line cannot fill both directions of the terminal.
    void type(const std::string &keys);

    // Waits until text appears in the output after what earlier calls
    // consumed, and consumes the output up to its end.
    bool expect(const std::string &text, Millis timeout = 10s);
    // The same for text at the start of a line (a prompt, where a line
    // editor also draws it again inside a line).
    bool expectLine(const std::string &text, Millis timeout = 10s);
    // The output after what expect consumed, read for a moment more.
    std::string rest(Millis wait = 200ms);

    // The output so far as a terminal shows it, a row each, without the
    // blanks at their ends: carriage returns, backspaces, tabs and the
    // cursor movements and erasures of ANSI terminals done.
    std::vector<std::string> screen() const;
    // Waits until the screen's last rows (the cursor's row last) are rows.
    bool expectScreen(const std::vector<std::string> &rows, Millis timeout = 10s);

    // Reads to the end of the output and reaps the program: its exit
    // status, -1 on a signal (signal() says which) or when it did not end
    // within timeout.
    int finish(Millis timeout = 10s);
    int signal() const { return signal_; }

  private:
    // False at the end of the output (EIO once the slave is closed) or at the deadline.
    bool readSome(std::chrono::steady_clock::time_point deadline);

    Process process_;
    int signal_ = 0;
    std::string output_;
    size_t seen_ = 0;
};

}  // namespace zt
