/*
 * Runs a program on a pseudo-terminal and plays its user: type sends keys, and what the program
 * prints there gathers in output_, read by type itself or by readSome. expect and expectLine
 * search that record from seen_ and move seen_ past the match, so expectations follow the order of
 * the output. screen ignores seen_ and replays the whole record into rows of text. finish reads on
 * until the output ends, then collects the exit status.
 */
#include "terminal.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "server_process.h"

namespace zt {

using Clock = std::chrono::steady_clock;

Terminal::Terminal(const std::string &binary, const std::vector<std::string> &args, const std::string &dir,
                   const TerminalOptions &options)
    : Terminal([&] {
          Launch launch;
          launch.argv = {binary};
          launch.argv.insert(launch.argv.end(), args.begin(), args.end());
          launch.dir = dir;
          if (!options.outputFile.empty())
              launch.out = Stream::toFile(options.outputFile);
          launch.env.assign(options.environment.begin(), options.environment.end());
          return launch;
      }())
{
}

Terminal::Terminal(Launch launch)
{
    // All three on one terminal, the program's controlling one.
    bool ownOutput = launch.out.kind == Stream::file;
    launch.in = Stream::toPty();
    if (!ownOutput)
        launch.out = Stream::sameAsInput();
    launch.err = Stream::sameAsInput();
    // Only a session leader can take a terminal as its controlling one.
    launch.newSession = true;
    bool term = false;
    for (auto &[name, value] : launch.env)
        term = term || name == "TERM";
    if (!term)
        launch.env.insert(launch.env.begin(), {"TERM", "dumb"});
    process_.start(launch);
}

Terminal::~Terminal() { process_.stopNow(); }

void Terminal::type(const std::string &keys)
{
    auto deadline = Clock::now() + 10s;
    size_t done = 0;
    while (done < keys.size() && process_.fd(0) >= 0) {
        // Output is read while keys are still going in: a program blocked on a full terminal would
        // stop taking input, and neither side would move. What is read here stays in output_ for
        // later expectations.
        struct pollfd p = {process_.fd(0), POLLIN | POLLOUT, 0};
        if (poll(&p, 1, millisLeft(deadline)) <= 0)
            return;
        if (p.revents & POLLIN) {
            char buffer[4096];
            ssize_t n = read(process_.fd(0), buffer, sizeof buffer);
            if (n <= 0)
                return;
            output_.append(buffer, static_cast<size_t>(n));
        }
        if (p.revents & POLLOUT) {
            // A little at a time: the terminal's input queue is small.
            size_t chunk = std::min<size_t>(keys.size() - done, 256);
            ssize_t n = write(process_.fd(0), keys.data() + done, chunk);
            // After EAGAIN or EINTR nothing was written, so done stays put and the same keys are
            // tried again.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            if (n > 0)
                done += static_cast<size_t>(n);
        }
    }
}

bool Terminal::expect(const std::string &text, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The record is searched before more is read, since type may have gathered the text
        // already. Each search starts again at seen_, so text split over two reads is found too.
        size_t at = output_.find(text, seen_);
        if (at != std::string::npos) {
            seen_ = at + text.size();
            return true;
        }
        if (!readSome(deadline))
            return false;
    }
}

bool Terminal::expectLine(const std::string &text, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The line end before text may be consumed already.
        size_t from = seen_ > 0 ? seen_ - 1 : 0;
        // For example, with output "a\nb" and seen_ at 2 after "a\n", the search starts at 1,
        // finds "\nb" there and moves seen_ to 3. Text at the very start of the output has no
        // newline before it and does not match.
        size_t at = output_.find("\n" + text, from);
        if (at != std::string::npos) {
            seen_ = at + 1 + text.size();
            return true;
        }
        if (!readSome(deadline))
            return false;
    }
}

std::string Terminal::rest(Millis wait)
{
    auto deadline = Clock::now() + wait;
    while (readSome(deadline)) {
    }
    // seen_ stays where it is, so a later expect can still match this text.
    return output_.substr(seen_);
}

std::vector<std::string> Terminal::screen() const
{
    std::vector<std::string> rows(1);
    size_t row = 0, column = 0;
    // The cursor may move below the last row; the row comes into being when something is first
    // done on it.
    auto at = [&](size_t r) -> std::string & {
        if (rows.size() <= r)
            rows.resize(r + 1);
        return rows[r];
    };
    for (size_t i = 0; i < output_.size(); i++) {
        char c = output_[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            row++;
        } else if (c == '\b') {
            column = column > 0 ? column - 1 : 0;
        } else if (c == '\t') {
            // Goes to the next multiple of 8: from column 5 to 8, from column 8 to 16.
            column = (column / 8 + 1) * 8;
        } else if (c == '\033' && i + 1 < output_.size() && output_[i + 1] == '[') {
            // A control sequence: parameters, then its final byte.
            size_t end = i + 2;
            while (end < output_.size() && !(output_[end] >= 0x40 && output_[end] <= 0x7e))
                end++;
            // A sequence cut off by the end of the output is left out for now; the next call
            // replays from the start and sees it whole once the rest has been read.
            if (end == output_.size())
                break;
            std::string parameters = output_.substr(i + 2, end - i - 2);
            // A missing or zero count becomes 1, and of several parameters the first counts: "3;1"
            // gives 3.
            size_t n = std::max(1, std::atoi(parameters.c_str()));
            std::string &line = at(row);
            switch (output_[end]) {
            case 'K':
                // Erasing leaves the cursor where it is. The min keeps resize from lengthening a
                // row that ends before the cursor.
                if (parameters == "2")
                    line.clear();
                else if (parameters.empty() || parameters == "0")
                    line.resize(std::min(line.size(), column));
                break;
            case 'J':
                line.resize(std::min(line.size(), column));
                rows.resize(row + 1);
                break;
            case 'A':
                row = row >= n ? row - n : 0;
                break;
            case 'B':
                row += n;
                break;
            case 'C':
                column += n;
                break;
            case 'D':
                column = column >= n ? column - n : 0;
                break;
            case 'G':
                // Columns are numbered from 1 in the sequence and from 0 here, so 5 goes to column
                // 4.
                column = n - 1;
                break;
            default:
                break;
            }
            i = end;
        } else if (c == '\033') {
            i++;
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            // A byte replaces what stood in its column, and a gap before it is filled with spaces.
            // Columns count bytes, so a three-byte UTF-8 character takes three.
            std::string &line = at(row);
            if (line.size() <= column)
                line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    // The cursor's row exists even when nothing is on it, so output ending in a newline gives an
    // empty last row.
    at(row);
    for (std::string &line : rows)
        line.erase(line.find_last_not_of(' ') + 1);
    return rows;
}

bool Terminal::expectScreen(const std::vector<std::string> &want, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::vector<std::string> rows = screen();
        // Only the last rows are compared, each one whole: of five rows and two wanted, the fourth
        // and fifth. Wanted rows must have no trailing spaces, as screen strips them.
        if (rows.size() >= want.size() && std::equal(want.begin(), want.end(), rows.end() - want.size()))
            return true;
        if (!readSome(deadline))
            return false;
    }
}

int Terminal::finish(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    // The output is drained first, because a program blocked on writing to a full terminal could
    // not exit.
    while (readSome(deadline)) {
    }
    // Reading may have used up the time, so what is left is kept from going below zero.
    if (!process_.wait(std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now())))) {
        process_.stopNow();
        return -1;
    }
    signal_ = process_.termSignal();
    return process_.exitCode();
}

bool Terminal::readSome(Clock::time_point deadline)
{
    if (process_.fd(0) < 0)
        return false;
    struct pollfd p = {process_.fd(0), POLLIN, 0};
    if (poll(&p, 1, millisLeft(deadline)) <= 0)
        return false;
    char buffer[4096];
    ssize_t n = read(process_.fd(0), buffer, sizeof buffer);
    // On Linux, reading a pseudo-terminal fails with EIO once the program's side is closed, so an
    // error counts as the end just as 0 does.
    if (n <= 0)
        return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace zt
