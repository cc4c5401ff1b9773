#include "progress_meter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace zorvik {

namespace {

constexpr std::chrono::milliseconds progressInterval{200};
// The rate is over this much of the recent past, so that it follows a change
// of speed; nothing moved for stallAfter shows as stalled.
constexpr std::chrono::seconds rateWindow{5};
constexpr std::chrono::seconds stallAfter{3};

// The width of the terminal on out, 80 when it cannot be told.
size_t terminalWidth(FILE *out)
{
    struct winsize size {};
    if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::string amount(double bytes)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string clock(double seconds)
{
    long s = static_cast<long>(std::min(seconds, 359999.0));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

Meter::Meter(const Progress &progress, int64_t total)
    : progress_(progress), total_(total), last_(std::chrono::steady_clock::now())
{
    if (progress_)
        progress_(0, total_);
}

void Meter::add(size_t count)
{
    moved_ += count;
    tick();
}

void Meter::tick()
{
    if (!progress_)
        return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= progressInterval) {
        last_ = now;
        progress_(moved_, total_);
    }
}

void Meter::finish()
{
    if (progress_)
        progress_(moved_, total_);
}

void ProgressLine::update(uint64_t moved, int64_t total)
{
    auto now = Clock::now();
    // A transfer's first report starts the clock; later ones before its
    // first byte must not, or a transfer that never starts never stalls.
    if (!drawn_) {
        start_ = now;
        lastMove_ = now;
        samples_.clear();
    }
    if (!samples_.empty() && moved != samples_.back().moved)
        lastMove_ = now;
    samples_.push_back({now, moved});
    while (samples_.size() > 2 && now - samples_[1].at >= rateWindow)
        samples_.pop_front();
    const Sample &oldest = samples_.front();
    double span = std::chrono::duration<double>(now - oldest.at).count();
    double rate = span > 0 ? static_cast<double>(moved - oldest.moved) / span : 0;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    bool stalled = now - lastMove_ >= stallAfter;
    std::string line = amount(static_cast<double>(moved)) + "  " + (stalled ? "stalled" : amount(rate) + "/s") +
                       "  " + clock(elapsed);
    if (total > 0) {
        // A file may grow while it is sent: never past 100 %.
        double done = std::min(static_cast<double>(moved) / static_cast<double>(total), 1.0);
        line = std::to_string(static_cast<int>(done * 100)) + "%  " + line;
        if (rate > 0 && !stalled && static_cast<int64_t>(moved) < total)
            line += "  " + clock(static_cast<double>(total - static_cast<int64_t>(moved)) / rate) + " left";
    }
    // One column stays free: a line that fills the last one wraps on some
    // terminals, and the next carriage return would then leave it behind.
    line.resize(std::min(line.size(), terminalWidth(out_) - 1));
    std::fprintf(out_, "\r%s\033[K", line.c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressLine::clear()
{
    if (drawn_) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
    }
    drawn_ = false;
}

}  // namespace zorvik
