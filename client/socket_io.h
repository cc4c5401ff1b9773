// Socket and descriptor helpers of the client: a descriptor that closes
// itself, waits with a time limit, whole writes and a connect with a limit.
// Every wait also ends when a signal handler has set interruptSignal (see
// zorvik_client.h): the call then fails with errno EINTR.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>

namespace zorvik {

extern volatile std::sig_atomic_t interruptSignal;

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it when it goes out of scope or is reset;
// the close keeps errno, so that a failure path can close and then report
// the error that made it fail.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports close's own failure (for files just written).
    bool close();

  private:
    int fd_ = -1;
};

int millisLeft(Clock::time_point deadline);

// Called a few times a second while a wait goes on, so that a progress meter
// keeps its clock moving through a stall.
using Tick = std::function<void()>;

// Waits until fd is ready for events. 1 when ready; 0 on timeout (errno
// ETIMEDOUT); -1 on a poll failure or an interruption (errno EINTR).
int waitFor(int fd, short events, std::chrono::milliseconds timeout, const Tick &tick = nullptr);

// Sends all bytes on a socket without raising SIGPIPE; a stall longer than
// timeout fails with ETIMEDOUT.
bool sendAll(int fd, const char *data, size_t size, std::chrono::milliseconds timeout, const Tick &tick = nullptr);

// Writes all bytes to a caller's descriptor, which may be a pipe or a file.
bool writeAll(int fd, const char *data, size_t size);

// Waits up to timeout for bytes on the socket fd and receives up to size of
// them: the count, 0 at the end of the stream, or -1 with errno set
// (ETIMEDOUT, EINTR on an interruption, or the socket's error).
ssize_t receiveSome(int fd, char *data, size_t size, std::chrono::milliseconds timeout,
                    const Tick &tick = nullptr);

// One read that retries an EINTR unless an interruption was asked for.
ssize_t readSome(int fd, char *data, size_t size);

// A non-blocking IPv4 stream socket, bound to source when given, connected
// to peer within timeout. Empty with errno set on failure.
Fd connectTo(const sockaddr_in &peer, const sockaddr_in *source, std::chrono::milliseconds timeout);

}  // namespace zorvik
