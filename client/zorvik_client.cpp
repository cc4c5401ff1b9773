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
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "local_files.h"

namespace zorvik {

namespace {

// Replies are short; anything longer than this is not the server speaking.
constexpr size_t maxReplyLine = 4096;
constexpr size_t chunkSize = 64 * 1024;
// How much of an unexpected reply a message quotes.
constexpr size_t quotedReply = 60;

std::string errorText(int error) { return std::strerror(error); }

bool interruptedNow(int error) { return error == EINTR && interruptSignal != 0; }

}  // namespace

int exitStatus(ErrorKind kind) { return kind == ErrorKind::interrupted ? 130 : static_cast<int>(kind); }

namespace {

// text with each byte for which shown is false written as \xHH.
template <typename Shown> std::string escaped(const std::string &text, Shown shown)
{
    std::string out;
    for (unsigned char c : text) {
        if (shown(c)) {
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

std::string visible(const std::string &text)
{
    return escaped(text, [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

std::string visibleLines(const std::string &text)
{
    return escaped(text, [](unsigned char c) { return c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f); });
}

Result checkCommandLine(const std::string &line)
{
    if (line.find('\n') != std::string::npos)
        return Result::failure(ErrorKind::local, "a name cannot hold a newline");
    if (line.size() > maxCommandLine)
        return Result::failure(ErrorKind::local, "the name is longer than the server takes (" +
                                                     std::to_string(maxCommandLine - 1) + " bytes)");
    return Result::success();
}

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// path with its directory resolved (realpath): the one name of the entry it
// names, or "" when its directory cannot be resolved.
std::string resolvedName(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char *real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr)
        return "";
    std::string name = real;
    std::free(real);
    return (name == "/" ? "" : name) + "/" + baseName(path);
}

}  // namespace

// A transfer whose data have ended, and for a get into a temporary file
// where that goes once the server has shown that it lived on past them.
struct Session::Waiting {
    PartialFile file;
    std::string target;    // empty: no file to move into place
    std::string resolved;  // target by resolvedName
    bool replace = false;
    int64_t sent = -1;     // a put's bytes
    Confirmed confirmed;
};

Session::Session() = default;

Session::~Session() { close(); }

Session::Session(Session &&other) noexcept = default;

Session &Session::operator=(Session &&other) noexcept = default;

// A connection or protocol failure leaves the control connection in an
// unknown state (a reply may still be on its way), so the session is marked
// broken: quit then sends Q without waiting for the answer.
Result Session::fail(ErrorKind kind, std::string message)
{
    Result failure = Result::failure(kind, std::move(message));
    if (kind == ErrorKind::connection) {
        broken_ = true;
        settle(&failure);
    }
    return failure;
}

// A reply (failure null) shows that the server process outlived the waiting
// transfer's data, and a download's file is moved into place; a failure of
// the session first makes it a failed transfer, and removes the file.
void Session::settle(const Result *failure)
{
    if (!waiting_)
        return;
    std::unique_ptr<Waiting> waiting = std::move(waiting_);
    Result outcome;
    if (failure != nullptr) {
        outcome = Result::failure(failure->kind, "not confirmed by the server: " + failure->message);
        outcome.partialPut = waiting->sent;
    } else if (!waiting->target.empty() && !waiting->file.commit(waiting->target, waiting->replace)) {
        outcome = Result::failure(ErrorKind::local, "local file " + waiting->target + ": " + errorText(errno));
        outcome.existed = errno == EEXIST;
    }
    waiting->confirmed(outcome);
}

// The transfer that just ended waits for a later reply; without confirmed
// the probe goes out now, and the result is how the transfer settled.
Result Session::await(std::unique_ptr<Waiting> waiting, Confirmed confirmed)
{
    if (confirmed) {
        waiting->confirmed = std::move(confirmed);
        waiting_ = std::move(waiting);
        return Result::success();
    }
    Result outcome;
    waiting->confirmed = [&outcome](const Result &r) { outcome = r; };
    waiting_ = std::move(waiting);
    Result probe = confirm();
    // Every answer to the probe, and every failure, has settled it; this
    // only keeps the callback from outliving outcome.
    settle(&probe);
    return outcome;
}

Result Session::confirm() { return waiting_ ? request("C.") : Result::success(); }

bool Session::mayMeetWaitingFile(const std::string &path) const
{
    if (!waiting_ || waiting_->target.empty())
        return false;
    // A symbolic link may name it, and a name whose directory cannot be
    // resolved may lead through it.
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return true;
    std::string name = resolvedName(path);
    const std::string &waiting = waiting_->resolved;
    return name.empty() || waiting.empty() || name == waiting ||
           name.compare(0, waiting.size() + 1, waiting + "/") == 0;
}

// An interruption while a command line goes out or its reply is awaited
// leaves the session out of step for good, so it ends.
Result Session::failOutOfStep()
{
    Result failure = fail(ErrorKind::interrupted, "interrupted");
    settle(&failure);
    close();
    return failure;
}

// A failure on a data connection, by its errno.
Result Session::failData(ErrorKind kind, int error)
{
    if (interruptedNow(error))
        return fail(ErrorKind::interrupted, "interrupted");
    Result failure =
        fail(kind, kind == ErrorKind::connection ? "data connection: " + errorText(error) : errorText(error));
    failure.inTransfer = kind == ErrorKind::connection;
    return failure;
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
    for (struct addrinfo *a = found; a != nullptr && !control_; a = a->ai_next) {
        sockaddr_in peer{};
        std::memcpy(&peer, a->ai_addr, sizeof peer);
        Fd fd = connectTo(peer, source.empty() ? nullptr : &from, timeout_);
        socklen_t length = sizeof local_;
        if (!fd || getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local_), &length) < 0) {
            error = errno;
            if (interruptedNow(error))
                break;
            continue;
        }
        control_ = std::move(fd);
        peer_ = peer;
    }
    freeaddrinfo(found);
    if (!control_)
        return interruptedNow(error) ? fail(ErrorKind::interrupted, "interrupted")
                                     : fail(ErrorKind::connection, errorText(error));
    pending_.clear();
    broken_ = false;
    return Result::success();
}

Result Session::sendLine(const std::string &line)
{
    if (!control_)
        return fail(ErrorKind::connection, "not connected");
    if (trace_)
        trace_('>', line);
    std::string bytes = line + "\n";
    if (!sendAll(control_.get(), bytes.data(), bytes.size(), timeout_)) {
        if (interruptedNow(errno))
            return failOutOfStep();
        return fail(ErrorKind::connection, errorText(errno));
    }
    return Result::success();
}

Result Session::readReply(std::string &reply)
{
    if (!control_)
        return fail(ErrorKind::connection, "not connected");
    auto deadline = Clock::now() + timeout_;
    for (;;) {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            reply = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            if (trace_)
                trace_('<', reply);
            // The server answers each command with one line and sends
            // nothing unasked; more is not the server speaking.
            if (!pending_.empty())
                return fail(ErrorKind::connection,
                            "unexpected bytes after the reply \"" + visible(reply.substr(0, quotedReply)) + "\"");
            return Result::success();
        }
        if (pending_.size() > maxReplyLine)
            return fail(ErrorKind::connection, "reply line too long");
        char buffer[1024];
        auto left = std::chrono::milliseconds(millisLeft(deadline));
        ssize_t n = receiveSome(control_.get(), buffer, sizeof buffer, left);
        if (n == 0)
            return fail(ErrorKind::connection, "connection closed by server");
        if (n < 0) {
            if (interruptedNow(errno))
                return failOutOfStep();
            return fail(ErrorKind::connection,
                        errno == ETIMEDOUT ? "no reply from server (timed out)" : errorText(errno));
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

Result Session::request(const std::string &line, std::string *reply)
{
    Result fits = checkCommandLine(line);
    return fits ? exchange(line, reply) : fits;
}

// One line out, its reply in, for a line known to fit.
Result Session::exchange(const std::string &line, std::string *reply)
{
    Result sent = sendLine(line);
    if (!sent)
        return sent;
    std::string answer;
    Result got = readReply(answer);
    if (!got)
        return got;
    if (reply != nullptr)
        *reply = answer;
    if (!answer.empty() && (answer[0] == 'A' || answer[0] == 'E'))
        settle(nullptr);
    // Only D's acknowledgement carries text (its port); every other one is
    // exactly "A".
    if (answer == "A" || (line == "D" && !answer.empty() && answer[0] == 'A'))
        return Result::success();
    if (!answer.empty() && answer[0] == 'E')
        return Result::failure(ErrorKind::refused, answer.substr(1));
    return fail(ErrorKind::connection, "unexpected reply \"" + visible(answer.substr(0, quotedReply)) + "\"");
}

Result Session::cd(const std::string &dir) { return request("C" + dir); }

// D: the announced port, then a connection to it at the control connection's
// peer address, from the control connection's own address (the server takes
// data connections only from there).
Result Session::openData(Fd &fd)
{
    std::string reply;
    Result r = request("D", &reply);
    if (!r)
        return r;
    char *end = nullptr;
    errno = 0;
    long port = reply.size() > 1 ? std::strtol(reply.c_str() + 1, &end, 10) : 0;
    if (reply.size() < 2 || !std::isdigit(static_cast<unsigned char>(reply[1])) || *end != '\0' || errno != 0 ||
        port < 1 || port > 65535)
        return fail(ErrorKind::connection, "unexpected reply \"" + visible(reply.substr(0, quotedReply)) + "\" to D");
    sockaddr_in peer = peer_;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_in from = local_;
    from.sin_port = 0;
    fd = connectTo(peer, &from, timeout_);
    if (!fd) {
        // The server waits for this connection before it reads another
        // command: without it the session cannot go on in step.
        if (interruptedNow(errno))
            return failOutOfStep();
        return failData(ErrorKind::connection, errno);
    }
    return Result::success();
}

// D, then the command; on an "A" reply fd is the open data connection.
Result Session::startTransfer(const std::string &line, Fd &fd)
{
    // Checked before D, so that no data connection is opened for nothing.
    Result r = checkCommandLine(line);
    if (!r)
        return r;
    r = openData(fd);
    if (!r)
        return r;
    r = exchange(line, nullptr);
    if (!r)
        fd.reset();
    return r;
}

// Reads the data connection to its end into sink.
Result Session::receive(Fd fd, const Sink &sink)
{
    std::vector<char> buffer(chunkSize);
    Meter meter(progress_, -1);
    Tick tick = [&meter] { meter.tick(); };
    for (;;) {
        ssize_t n = receiveSome(fd.get(), buffer.data(), buffer.size(), timeout_, tick);
        if (n == 0)
            break;
        if (n < 0)
            return failData(ErrorKind::connection, errno);
        errno = 0;
        if (!sink(buffer.data(), static_cast<size_t>(n)))
            return failData(ErrorKind::local, errno != 0 ? errno : EIO);
        meter.add(static_cast<size_t>(n));
    }
    fd.reset();
    // The end of the payload is only the end of the stream, and a server
    // process that dies mid-transfer ends the stream too. Its exit closes the
    // control connection as well, mostly before the data connection, so a
    // control connection that is already closed here means the payload is
    // cut short. Where it closes later, only the next reply tells (Confirmed).
    if (controlClosed())
        return failEndedDuringTransfer();
    meter.finish();
    return Result::success();
}

Result Session::failEndedDuringTransfer()
{
    Result failure = fail(ErrorKind::connection, "connection closed by server during the transfer");
    failure.inTransfer = true;
    return failure;
}

bool Session::controlClosed()
{
    if (!pending_.empty())
        return false;
    char byte;
    ssize_t n = ::recv(control_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Result Session::list(const Sink &sink)
{
    Fd fd;
    Result r = startTransfer("L", fd);
    return r ? receive(std::move(fd), sink) : r;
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

Result Session::get(const std::string &remote, const Sink &sink, Confirmed confirmed)
{
    Fd fd;
    Result r = startTransfer("G" + remote, fd);
    if (r)
        r = receive(std::move(fd), sink);
    return r && confirmed ? await(std::make_unique<Waiting>(), std::move(confirmed)) : r;
}

Result Session::get(const std::string &remote, int fd, Confirmed confirmed)
{
    return get(remote, [fd](const char *data, size_t size) { return writeAll(fd, data, size); },
               std::move(confirmed));
}

Result Session::get(const std::string &remote, std::string &out)
{
    out.clear();
    return get(remote, [&out](const char *data, size_t size) {
        out.append(data, size);
        return true;
    });
}

Result Session::getFile(const std::string &remote, const std::string &localPath, bool replace, Confirmed confirmed)
{
    std::string path = localPath;
    auto localFailure = [&](int error) {
        if (interruptedNow(error))
            return fail(ErrorKind::interrupted, "interrupted");
        return fail(ErrorKind::local, "local file " + path + ": " + errorText(error));
    };
    auto named = [&](Result r) {
        if (r.kind == ErrorKind::local)
            r.message = "local file " + path + ": " + r.message;
        return r;
    };
    struct stat info;
    LocalTarget target = localTarget(path, info);
    if (target == LocalTarget::link && replace) {
        char *real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr)
            return localFailure(errno);
        path = real;
        std::free(real);
        target = localTarget(path, info);
    }
    if (target == LocalTarget::stream) {
        // Written into as it is: a reader at the other end takes the bytes as
        // they come, and nothing can be taken back.
        Fd out(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        if (!out)
            return localFailure(errno);
        Result r = named(get(remote, out.get()));
        if (r && !out.close())
            return localFailure(errno);
        // What was written stays written; the outcome still waits for the server.
        return r ? await(std::make_unique<Waiting>(), std::move(confirmed)) : r;
    }
    if (target != LocalTarget::none && !replace) {
        Result r = localFailure(EEXIST);
        r.existed = true;
        return r;
    }
    auto download = std::make_unique<Waiting>();
    if (!download->file.create(path, target == LocalTarget::file ? &info : nullptr)) {
        // Where the directory refused the new file, it is the directory to look at.
        if (errno != EACCES && errno != EPERM && errno != EROFS)
            return localFailure(errno);
        size_t slash = path.find_last_of('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        return fail(ErrorKind::local, "local directory " + dir + ": " + errorText(errno));
    }
    Result r = named(get(remote, download->file.fd()));
    if (!r)
        return r;
    download->target = path;
    download->resolved = resolvedName(path);
    download->replace = replace;
    return await(std::move(download), std::move(confirmed));
}

Result Session::put(const std::string &remoteName, const Source &source, int64_t size, Confirmed confirmed)
{
    // The first bytes are read before anything is sent: a source that cannot
    // be read at all (a closed standard input) stores nothing.
    std::vector<char> buffer(chunkSize);
    ssize_t n = source(buffer.data(), buffer.size());
    if (n < 0)
        return failData(ErrorKind::local, errno);
    Fd fd;
    Result r = startTransfer("P" + remoteName, fd);
    if (!r)
        return r;
    Meter meter(progress_, size);
    Tick tick = [&meter] { meter.tick(); };
    // From here on the server holds a file of this name.
    auto partial = [&](Result failed) {
        failed.partialPut = static_cast<int64_t>(meter.moved());
        return failed;
    };
    while (n > 0) {
        if (!sendAll(fd.get(), buffer.data(), static_cast<size_t>(n), timeout_, tick))
            return partial(failData(ErrorKind::connection, errno));
        meter.add(static_cast<size_t>(n));
        n = source(buffer.data(), buffer.size());
        if (n < 0)
            return partial(failData(ErrorKind::local, errno));
    }
    // The end of the file is the end of our half of the stream. The server
    // closes its half once it has written and closed the file, so its end of
    // stream tells that the file is complete; a reset instead, before or
    // after our end of stream, tells that it is not.
    if (::shutdown(fd.get(), SHUT_WR) < 0) {
        // A connection reset before our end of stream is no longer connected;
        // its pending error tells the reset.
        int error = errno, pending = 0;
        socklen_t length = sizeof pending;
        if (error == ENOTCONN && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) == 0)
            error = pending != 0 ? pending : ECONNRESET;
        return partial(failData(ErrorKind::connection, error));
    }
    char discard[512];
    while ((n = receiveSome(fd.get(), discard, sizeof discard, timeout_, tick)) != 0)
        if (n < 0)
            return partial(failData(ErrorKind::connection, errno));
    fd.reset();
    if (controlClosed())
        return partial(failEndedDuringTransfer());
    meter.finish();
    if (!confirmed)
        return Result::success();
    auto waiting = std::make_unique<Waiting>();
    waiting->sent = static_cast<int64_t>(meter.moved());
    return await(std::move(waiting), std::move(confirmed));
}

Result Session::put(const std::string &remoteName, int fd, Confirmed confirmed)
{
    struct stat info;
    int64_t size = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : -1;
    return put(remoteName, [fd](char *data, size_t count) { return readSome(fd, data, count); }, size,
               std::move(confirmed));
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

Result Session::putFile(const std::string &localPath, const std::string &remoteName, Confirmed confirmed)
{
    auto localFailure = [&](int error) {
        return fail(ErrorKind::local, "local file " + localPath + ": " + errorText(error));
    };
    Fd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return localFailure(errno);
    struct stat info;
    if (::fstat(fd.get(), &info) < 0)
        return localFailure(errno);
    if (S_ISDIR(info.st_mode))
        return localFailure(EISDIR);
    Result r = put(remoteName.empty() ? baseName(localPath) : remoteName, fd.get(), std::move(confirmed));
    if (r.kind == ErrorKind::local)
        r.message = "local file " + localPath + ": " + r.message;
    return r;
}

Result Session::quit()
{
    if (!control_)
        return fail(ErrorKind::connection, "not connected");
    Result r;
    if (broken_ || interruptSignal != 0) {
        // Best effort: the server may be waiting elsewhere, so do not wait.
        if (trace_)
            trace_('>', "Q");
        std::string bytes = "Q\n";
        ::send(control_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
        r = request("Q");
    }
    close();
    return r;
}

void Session::close()
{
    Result closed = Result::failure(ErrorKind::connection, "the session was closed");
    settle(&closed);
    control_.reset();
    pending_.clear();
}

}  // namespace zorvik
