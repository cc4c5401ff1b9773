// The protocol side of the zorvik client. All sockets are non-blocking and
// every wait goes through poll with the session's time limit, so that a slow
// or silent server ends a call with ErrorKind::connection instead of hanging.
#include "zorvik_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zorvik {

namespace {

using Clock = std::chrono::steady_clock;

// The server reads command lines into 512 bytes, newline included; a longer
// line would end its process without a reply.
constexpr size_t maxCommandLine = 511;
// Replies are short; anything longer than this is not the server speaking.
constexpr size_t maxReplyLine = 4096;
constexpr size_t chunkSize = 64 * 1024;
constexpr std::chrono::milliseconds progressInterval{200};

std::string errorText(int error) { return std::strerror(error); }

int millisLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events. 1 when ready, 0 on timeout (errno
// ETIMEDOUT), -1 on a poll failure.
int waitFor(int fd, short events, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, millisLeft(deadline));
        if (n > 0)
            return 1;
        if (n == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (errno != EINTR)
            return -1;
    }
}

// Sends all bytes; a stall longer than timeout fails with ETIMEDOUT.
bool sendAll(int fd, const char *data, size_t size, std::chrono::milliseconds timeout)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(fd, POLLOUT, timeout) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Writes all bytes to a caller's descriptor, which may be a pipe or a file.
bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else {
            if (n == 0)
                errno = EIO;
            return false;
        }
    }
    return true;
}

ssize_t readSome(int fd, char *data, size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// A non-blocking IPv4 stream socket, bound to source when its address is set,
// connected to peer within timeout. -1 with errno set on failure.
int connectTo(const sockaddr_in &peer, const sockaddr_in *source, std::chrono::milliseconds timeout)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A bind to an address with port 0 would take a port there and then,
    // and such a bind skips every port that any socket holds, TIME_WAIT
    // included: after a minute of many transfers the range looks full and
    // the bind fails. With this option the bind fixes only the address, and
    // connect picks the port, which may reuse one in TIME_WAIT as long as
    // the pair of addresses differs. Kernels without it just bind as before.
    if (source != nullptr && source->sin_port == 0) {
        int on = 1;
        (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    }
    if (source != nullptr && ::bind(fd, reinterpret_cast<const sockaddr *>(source), sizeof *source) < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) < 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        if (waitFor(fd, POLLOUT, timeout) <= 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
            ::close(fd);
            errno = error != 0 ? error : EIO;
            return -1;
        }
    }
    return fd;
}

// The process's umask, read once without leaving it changed. Temporary files
// are made private by mkstemp; the finished file gets the mode that an
// ordinary new file would have.
mode_t processUmask()
{
    static const mode_t mask = [] {
        mode_t old = ::umask(077);
        ::umask(old);
        return old;
    }();
    return mask;
}

// The temporary file that getFile holds, for temporaryFile().
char heldTemporaryFile[4096];

void holdTemporaryFile(const std::string &path)
{
    heldTemporaryFile[0] = '\0';
    if (path.size() < sizeof heldTemporaryFile)
        std::memcpy(heldTemporaryFile, path.c_str(), path.size() + 1);
}

// Reports progress at most every progressInterval, and always at the end.
class Meter {
  public:
    Meter(const Progress &progress, int64_t total) : progress_(progress), total_(total)
    {
        if (progress_)
            progress_(0, total_);
    }
    void add(size_t count)
    {
        moved_ += count;
        if (!progress_)
            return;
        auto now = Clock::now();
        if (now - last_ >= progressInterval) {
            last_ = now;
            progress_(moved_, total_);
        }
    }
    void finish()
    {
        if (progress_)
            progress_(moved_, total_);
    }

  private:
    const Progress &progress_;
    int64_t total_;
    uint64_t moved_ = 0;
    Clock::time_point last_ = Clock::now();
};

std::string printable(const std::string &line)
{
    std::string out;
    for (unsigned char c : line.substr(0, 60)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

int exitStatus(ErrorKind kind) { return static_cast<int>(kind); }

const char *temporaryFile() { return heldTemporaryFile; }

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Session::Session() = default;

Session::~Session() { close(); }

Session::Session(Session &&other) noexcept { *this = std::move(other); }

Session &Session::operator=(Session &&other) noexcept
{
    if (this != &other) {
        close();
        control_ = other.control_;
        other.control_ = -1;
        peer_ = other.peer_;
        local_ = other.local_;
        pending_ = std::move(other.pending_);
        timeout_ = other.timeout_;
        progress_ = std::move(other.progress_);
        broken_ = other.broken_;
    }
    return *this;
}

// A connection or protocol failure leaves the control stream in an unknown
// state (a reply may still be on its way), so the session is marked broken:
// quit then sends Q without waiting for the answer.
// A command line the server takes: one line of at most maxCommandLine bytes.
static Result checkLine(const std::string &line)
{
    if (line.find('\n') != std::string::npos)
        return Result::failure(ErrorKind::local, "a name cannot hold a newline");
    if (line.size() > maxCommandLine)
        return Result::failure(ErrorKind::local, errorText(ENAMETOOLONG));
    return Result::success();
}

Result Session::fail(ErrorKind kind, std::string message)
{
    if (kind == ErrorKind::connection)
        broken_ = true;
    return Result::failure(kind, std::move(message));
}

Result Session::connect(const std::string &host, int port, const std::string &source)
{
    close();
    sockaddr_in from{};
    if (!source.empty()) {
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1)
            return fail(ErrorKind::connection, "bad source address " + source);
    }
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0)
        return fail(ErrorKind::connection, status == EAI_SYSTEM ? errorText(errno) : gai_strerror(status));

    int error = EHOSTUNREACH;
    for (struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
        sockaddr_in peer{};
        std::memcpy(&peer, a->ai_addr, sizeof peer);
        int fd = connectTo(peer, source.empty() ? nullptr : &from, timeout_);
        if (fd < 0) {
            error = errno;
            continue;
        }
        socklen_t length = sizeof local_;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local_), &length) < 0) {
            error = errno;
            ::close(fd);
            continue;
        }
        control_ = fd;
        peer_ = peer;
        break;
    }
    freeaddrinfo(found);
    if (control_ < 0)
        return fail(ErrorKind::connection, errorText(error));
    pending_.clear();
    broken_ = false;
    return Result::success();
}

Result Session::sendLine(const std::string &line)
{
    if (control_ < 0)
        return fail(ErrorKind::connection, "not connected");
    std::string bytes = line + "\n";
    if (!sendAll(control_, bytes.data(), bytes.size(), timeout_))
        return fail(ErrorKind::connection, errorText(errno));
    return Result::success();
}

Result Session::readReply(std::string &reply)
{
    if (control_ < 0)
        return fail(ErrorKind::connection, "not connected");
    auto deadline = Clock::now() + timeout_;
    for (;;) {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            reply = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            // The server answers each command with one line and sends
            // nothing unasked; more is not the server speaking.
            if (!pending_.empty())
                return fail(ErrorKind::connection, "unexpected bytes after the reply \"" + printable(reply) + "\"");
            return Result::success();
        }
        if (pending_.size() > maxReplyLine)
            return fail(ErrorKind::connection, "reply line too long");
        auto left = std::chrono::milliseconds(millisLeft(deadline));
        if (waitFor(control_, POLLIN, left) <= 0)
            return fail(ErrorKind::connection,
                        errno == ETIMEDOUT ? "no reply from server (timed out)" : errorText(errno));
        char buffer[1024];
        ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
        if (n == 0)
            return fail(ErrorKind::connection, "connection closed by server");
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return fail(ErrorKind::connection, errorText(errno));
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

Result Session::request(const std::string &line, std::string *reply)
{
    Result fits = checkLine(line);
    if (!fits)
        return fits;
    Result sent = sendLine(line);
    if (!sent)
        return sent;
    std::string answer;
    Result got = readReply(answer);
    if (!got)
        return got;
    if (reply != nullptr)
        *reply = answer;
    // Only D's acknowledgement carries text (its port); every other one is
    // exactly "A".
    if (answer == "A" || (line == "D" && !answer.empty() && answer[0] == 'A'))
        return Result::success();
    if (!answer.empty() && answer[0] == 'E')
        return Result::failure(ErrorKind::refused, answer.substr(1));
    return fail(ErrorKind::connection, "unexpected reply \"" + printable(answer) + "\"");
}

Result Session::cd(const std::string &dir) { return request("C" + dir); }

// D: the announced port, then a connection to it at the control connection's
// peer address, from the control connection's own address (the server takes
// data connections only from there).
Result Session::openData(int &fd)
{
    fd = -1;
    std::string reply;
    Result r = request("D", &reply);
    if (!r)
        return r;
    char *end = nullptr;
    errno = 0;
    long port = reply.size() > 1 ? std::strtol(reply.c_str() + 1, &end, 10) : 0;
    if (reply.size() < 2 || !std::isdigit(static_cast<unsigned char>(reply[1])) || *end != '\0' || errno != 0 ||
        port < 1 || port > 65535)
        return fail(ErrorKind::connection, "unexpected reply \"" + printable(reply) + "\" to D");
    sockaddr_in peer = peer_;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_in from = local_;
    from.sin_port = 0;
    fd = connectTo(peer, &from, timeout_);
    if (fd < 0)
        return fail(ErrorKind::connection, "data connection: " + errorText(errno));
    return Result::success();
}

// D, then the command; on an "A" reply fd is the open data connection.
Result Session::startTransfer(const std::string &line, int &fd)
{
    // Checked before D, so that no data connection is opened for nothing.
    Result r = checkLine(line);
    if (!r)
        return r;
    r = openData(fd);
    if (!r)
        return r;
    r = request(line);
    if (!r) {
        ::close(fd);
        fd = -1;
    }
    return r;
}

// Reads the data connection to its end into sink; closes fd.
Result Session::receive(int fd, const Sink &sink)
{
    std::vector<char> buffer(chunkSize);
    Meter meter(progress_, -1);
    for (;;) {
        if (waitFor(fd, POLLIN, timeout_) <= 0) {
            int error = errno;
            ::close(fd);
            return fail(ErrorKind::connection, "data connection: " + errorText(error));
        }
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            int error = errno;
            ::close(fd);
            return fail(ErrorKind::connection, "data connection: " + errorText(error));
        }
        errno = 0;
        if (!sink(buffer.data(), static_cast<size_t>(n))) {
            int error = errno != 0 ? errno : EIO;
            ::close(fd);
            return fail(ErrorKind::local, errorText(error));
        }
        meter.add(static_cast<size_t>(n));
    }
    ::close(fd);
    // The end of the payload is only the end of the stream, and a server
    // process that dies mid-transfer ends the stream too. Its exit closes the
    // control connection as well, before the data connection, so a control
    // connection that is already closed here means the payload is cut short.
    if (controlClosed())
        return fail(ErrorKind::connection, "connection closed by server during the transfer");
    meter.finish();
    return Result::success();
}

bool Session::controlClosed()
{
    if (!pending_.empty())
        return false;
    char byte;
    ssize_t n = ::recv(control_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Result Session::list(const Sink &sink)
{
    int fd;
    Result r = startTransfer("L", fd);
    return r ? receive(fd, sink) : r;
}

Result Session::list(std::string &out)
{
    out.clear();
    return list([&out](const char *data, size_t size) {
        out.append(data, size);
        return true;
    });
}

Result Session::list(int fd)
{
    return list([fd](const char *data, size_t size) { return writeAll(fd, data, size); });
}

Result Session::get(const std::string &remote, const Sink &sink)
{
    int fd;
    Result r = startTransfer("G" + remote, fd);
    return r ? receive(fd, sink) : r;
}

Result Session::get(const std::string &remote, int fd)
{
    return get(remote, [fd](const char *data, size_t size) { return writeAll(fd, data, size); });
}

Result Session::get(const std::string &remote, std::string &out)
{
    out.clear();
    return get(remote, [&out](const char *data, size_t size) {
        out.append(data, size);
        return true;
    });
}

Result Session::getFile(const std::string &remote, const std::string &localPath, bool replace)
{
    struct stat existing;
    if (!replace && ::lstat(localPath.c_str(), &existing) == 0)
        return fail(ErrorKind::local, errorText(EEXIST));

    // The temporary file lives beside the target so that the rename stays in
    // one file system and is atomic; its name starts with a dot to keep it out
    // of ordinary listings while the transfer runs, and is short, so that any
    // name the target may have still fits.
    size_t slash = localPath.rfind('/');
    std::string dir = slash == std::string::npos ? "" : localPath.substr(0, slash + 1);
    std::string temp = dir + ".zorvik-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(ErrorKind::local, errorText(errno));
    temp = name.data();
    holdTemporaryFile(temp);
    if (::fchmod(fd, 0666 & ~processUmask()) < 0) {
        int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        holdTemporaryFile("");
        return fail(ErrorKind::local, errorText(error));
    }

    Result r = get(remote, fd);
    if (::close(fd) < 0 && r) {
        r = fail(ErrorKind::local, errorText(errno));
    }
    holdTemporaryFile("");
    if (!r) {
        ::unlink(temp.c_str());
        return r;
    }
    // Without replace, a file that appeared at the target meanwhile is not
    // overwritten either.
    int moved = replace ? ::rename(temp.c_str(), localPath.c_str())
                        : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, localPath.c_str(), RENAME_NOREPLACE);
    if (moved < 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without renameat2 flags: link refuses an existing name too.
        moved = ::link(temp.c_str(), localPath.c_str());
        if (moved == 0)
            ::unlink(temp.c_str());
    }
    if (moved < 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return fail(ErrorKind::local, errorText(error));
    }
    return Result::success();
}

Result Session::put(const std::string &remoteName, const Source &source, int64_t size)
{
    int fd;
    Result r = startTransfer("P" + remoteName, fd);
    if (!r)
        return r;
    std::vector<char> buffer(chunkSize);
    Meter meter(progress_, size);
    for (;;) {
        ssize_t n = source(buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return fail(ErrorKind::local, errorText(error));
        }
        if (!sendAll(fd, buffer.data(), static_cast<size_t>(n), timeout_)) {
            int error = errno;
            ::close(fd);
            return fail(ErrorKind::connection, "data connection: " + errorText(error));
        }
        meter.add(static_cast<size_t>(n));
    }
    // The end of the file is the end of our half of the stream. The server
    // closes its half once it has written and closed the file, so its end of
    // stream tells that the file is complete.
    if (::shutdown(fd, SHUT_WR) < 0) {
        int error = errno;
        ::close(fd);
        return fail(ErrorKind::connection, "data connection: " + errorText(error));
    }
    for (;;) {
        if (waitFor(fd, POLLIN, timeout_) <= 0) {
            int error = errno;
            ::close(fd);
            return fail(ErrorKind::connection, "data connection: " + errorText(error));
        }
        char discard[512];
        ssize_t n = ::recv(fd, discard, sizeof discard, 0);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            int error = errno;
            ::close(fd);
            return fail(ErrorKind::connection, "data connection: " + errorText(error));
        }
    }
    ::close(fd);
    meter.finish();
    return Result::success();
}

Result Session::put(const std::string &remoteName, int fd)
{
    struct stat info;
    int64_t size = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : -1;
    return put(remoteName, [fd](char *data, size_t count) { return readSome(fd, data, count); }, size);
}

Result Session::putBytes(const std::string &remoteName, const std::string &bytes)
{
    size_t offset = 0;
    return put(remoteName,
               [&](char *data, size_t count) {
                   size_t n = std::min(count, bytes.size() - offset);
                   std::memcpy(data, bytes.data() + offset, n);
                   offset += n;
                   return static_cast<ssize_t>(n);
               },
               static_cast<int64_t>(bytes.size()));
}

Result Session::putFile(const std::string &localPath)
{
    int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(ErrorKind::local, errorText(errno));
    struct stat info;
    int error = ::fstat(fd, &info) < 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (error != 0) {
        ::close(fd);
        return fail(ErrorKind::local, errorText(error));
    }
    Result r = put(baseName(localPath), fd);
    ::close(fd);
    return r;
}

Result Session::quit()
{
    if (control_ < 0)
        return fail(ErrorKind::connection, "not connected");
    Result r;
    if (broken_) {
        // Best effort: the server may be waiting elsewhere, so do not wait.
        std::string bytes = "Q\n";
        ::send(control_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
        r = request("Q");
    }
    close();
    return r;
}

void Session::close()
{
    if (control_ >= 0)
        ::close(control_);
    control_ = -1;
    pending_.clear();
}

}  // namespace zorvik
