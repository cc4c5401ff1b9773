// Progress of a transfer: the throttled reports a session makes, and the
// one-line meter that the zorvik program draws from them on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace zorvik {

// Called with 0 when a transfer's data start to move, a few times a second at
// most while they do, and once when the transfer ended normally: bytes moved
// so far and the total (-1 when unknown, as for get and list).
using Progress = std::function<void(uint64_t moved, int64_t total)>;

// Counts a transfer's bytes and reports them to progress at most every
// interval, and at the start and the end.
class Meter {
  public:
    Meter(const Progress &progress, int64_t total);
    void add(size_t count);
    void finish();
    uint64_t moved() const { return moved_; }

  private:
    const Progress &progress_;
    int64_t total_;
    uint64_t moved_ = 0;
    std::chrono::steady_clock::time_point last_;
};

// The meter line on a terminal: bytes, rate and time, and for a known total
// the percentage and the time left. Drawn over itself with a carriage return
// and cleared when the transfer is over, so that it never mixes with
// messages or ends up in a log.
class ProgressLine {
  public:
    explicit ProgressLine(FILE *out) : out_(out) {}
    void update(uint64_t moved, int64_t total);
    void clear();

  private:
    FILE *out_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool drawn_ = false;
};

}  // namespace zorvik
