#include "socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorvik {

volatile std::sig_atomic_t interruptSignal = 0;

namespace {

// A signal that arrives between the check of interruptSignal and the start
// of poll does not interrupt poll, so no wait lasts longer than this before
// it looks again.
constexpr int interruptCheckMillis = 250;

bool interrupted()
{
    if (interruptSignal == 0)
        return false;
    errno = EINTR;
    return true;
}

}  // namespace

void Fd::reset(int fd)
{
    if (fd_ >= 0) {
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

bool Fd::close()
{
    int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

int millisLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int waitFor(int fd, short events, std::chrono::milliseconds timeout, const Tick &tick)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (interrupted())
            return -1;
        int left = millisLeft(deadline);
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, std::min(left, interruptCheckMillis));
        if (n > 0)
            return 1;
        if (n == 0 && left <= interruptCheckMillis) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (n == 0 && tick)
            tick();
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

bool sendAll(int fd, const char *data, size_t size, std::chrono::milliseconds timeout, const Tick &tick)
{
    while (size > 0) {
        if (interrupted())
            return false;
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(fd, POLLOUT, timeout, tick) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        if (interrupted())
            return false;
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A reader that takes its time is no failure: no time limit here.
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, interruptCheckMillis);
        } else {
            if (n == 0)
                errno = EIO;
            return false;
        }
    }
    return true;
}

ssize_t receiveSome(int fd, char *data, size_t size, std::chrono::milliseconds timeout, const Tick &tick)
{
    for (;;) {
        if (waitFor(fd, POLLIN, timeout, tick) <= 0)
            return -1;
        ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return n;
    }
}

ssize_t readSome(int fd, char *data, size_t size)
{
    for (;;) {
        if (interrupted())
            return -1;
        ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

Fd connectTo(const sockaddr_in &peer, const sockaddr_in *source, std::chrono::milliseconds timeout)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    // A bind to an address with port 0 would take a port there and then,
    // and such a bind skips every port that any socket holds, TIME_WAIT
    // included: after a minute of many transfers the range looks full and
    // the bind fails. With this option the bind fixes only the address, and
    // connect picks the port, which may reuse one in TIME_WAIT as long as
    // the pair of addresses differs. Kernels without it just bind as before.
    if (source != nullptr && source->sin_port == 0) {
        int on = 1;
        (void)::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    }
    if (source != nullptr && ::bind(fd.get(), reinterpret_cast<const sockaddr *>(source), sizeof *source) < 0)
        return Fd();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0)
        return fd;
    if (errno != EINPROGRESS && errno != EINTR)
        return Fd();
    if (waitFor(fd.get(), POLLOUT, timeout) <= 0)
        return Fd();
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return Fd();
    if (error != 0) {
        fd.reset();
        errno = error;
    }
    return fd;
}

}  // namespace zorvik
