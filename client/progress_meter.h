// Progress of a transfer: the throttled reports a session makes, and the
// one-line meter that the zorvik program draws from them on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>

namespace zorvik {

// Called with 0 when a transfer's data start to move, a few times a second
// while it runs (also while nothing moves), and once when the transfer ended
// normally: bytes moved so far and the total (-1 when unknown, as for get and
// list).
using Progress = std::function<void(uint64_t moved, int64_t total)>;

// Counts a transfer's bytes and reports them to progress at most every
// interval, and at the start and the end.
class Meter {
  public:
    Meter(const Progress &progress, int64_t total);
    void add(size_t count);
    // A wait's timer: reports the count again once the interval has passed,
    // so that a stalled transfer's clock moves on.
    void tick();
    void finish();
    uint64_t moved() const { return moved_; }

  private:
    const Progress &progress_;
    int64_t total_;
    uint64_t moved_ = 0;
    std::chrono::steady_clock::time_point last_;
};

// The meter line on a terminal: bytes, rate over the last seconds (or
// "stalled" when nothing moved for a while) and time, and for a known total
// the percentage and the time left. Drawn over itself with a carriage return,
// cut to the terminal's width so that it never wraps onto a second line, and
// cleared when the transfer is over, so that it never mixes with messages or
// ends up in a log. The first update after a clear starts a new transfer.
class ProgressLine {
  public:
    explicit ProgressLine(FILE *out) : out_(out) {}
    void update(uint64_t moved, int64_t total);
    void clear();

  private:
    using Clock = std::chrono::steady_clock;
    struct Sample {
        Clock::time_point at;
        uint64_t moved;
    };

    FILE *out_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastMove_ = start_;
    std::deque<Sample> samples_;  // the last seconds' counts, oldest first
    bool drawn_ = false;
};

}  // namespace zorvik
