/*
 * Speaks a line protocol over blocking IPv4 sockets: requests and replies on a control connection,
 * contents on separate data connections. RawClient keeps what it received beyond a line in
 * pending_, so replies that arrive together are handed out one by one. For a transfer, openData()
 * asks for a port and connects to it; then the request goes out on the control connection and the
 * bytes move on the data connection. Reads wait in waitReadable() against one deadline for the
 * whole call. The functions that read or write a data connection to its end also close it, so the
 * caller must not use that descriptor again.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace zt {

namespace {

using Clock = std::chrono::steady_clock;

// The time left is worked out anew in each round, so interrupting signals do not lengthen the
// wait. A closed or failed connection also counts as readable; the recv that follows tells which
// it was.
bool waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, millisLeft(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

}  // namespace

// ---- Sockets ----

int connectTcp(int port, const ConnectOptions &options)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from = loopbackAddress(options.sourcePort, options.source.c_str());
    sockaddr_in to = loopbackAddress(port, options.address.c_str());
    // Without a source port, it is chosen at the connect, where it may be one
    // that only TIME_WAIT connections to other peers hold: under sustained
    // load a bind to port 0 runs out of ports long before connect does.
    int one = 1;
    // With a fixed source port, SO_REUSEADDR lets the bind succeed while an earlier connection
    // from that port is still in TIME_WAIT.
    if (options.sourcePort == 0)
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    else
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Before the connect: the window scale is agreed in the handshake.
    if (options.receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
    // Loopback connects complete at once or are refused; the time limit
    // bounds a full listen queue, or a host of a test network that is gone.
    auto ms = options.timeout.count();
    // 2500 ms becomes 2 s and 500000 us. On Linux the send timeout also bounds a blocking connect.
    // It stays on the socket, so a later send that blocks as long fails too, and 0 means no limit.
    struct timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in loopbackAddress(int port, const char *address)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

int listenLoopback(int *port, int backlog, int receiveBuffer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set on the listening socket before listen, because accepted connections inherit it and their
    // window scale is agreed in the handshake.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = loopbackAddress(0);
    // Port 0 lets the kernel choose a free port, which localPort() then reads back. When bind or
    // listen fails, *port is left untouched.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, backlog) < 0 ||
        (*port = localPort(fd)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0)
        return -1;
    return ntohs(a.sin_port);
}

// A send may take only part of the bytes, so done moves on until all are handed over. MSG_NOSIGNAL
// turns writing to a closed connection into an EPIPE error instead of a SIGPIPE that would end the
// test. On false, errno is still that of the failed send, which sendToServerEnd() relies on.
bool sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void abortConnection(int fd)
{
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of an
    // orderly end.
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

std::string errorReply(int error) { return "E" + std::string(strerror(error)) + "\n"; }

// ---- The control connection ----

RawClient::~RawClient() { close(); }

bool RawClient::connect(int port, const char *source, Millis timeout, int sourcePort)
{
    // Also empties pending_, so no reply of the previous connection is taken for one of the new.
    close();
    fd_ = connectTcp(port, ConnectOptions().from(source, sourcePort).within(timeout));
    return fd_ >= 0;
}

bool RawClient::send(const std::string &bytes) { return sendAll(fd_, bytes); }

std::optional<std::string> RawClient::readLine(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the socket is waited for, so a line already received is
        // returned even with no time left. After receiving "A\nE" this returns "A\n" and keeps "E"
        // for the next call; an unfinished line stays in pending_ on a timeout too.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl + 1);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (fd_ < 0 || !waitReadable(fd_, deadline))
            return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Replies are matched to requests by order alone: a reply left unread earlier would be returned
// here in place of the new one.
std::optional<std::string> RawClient::request(const std::string &line, Millis timeout)
{
    if (!send(line))
        return std::nullopt;
    return readLine(timeout);
}

// Bytes that arrive before the close go to pending_, where readLine() can still find them. A reset
// counts as a close; a timeout or a client that is not connected gives false. The descriptor stays
// open until close().
bool RawClient::waitForClose(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (fd_ < 0 || !waitReadable(fd_, deadline))
            return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void RawClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // With -1 here, the destructor or a new connect() does not close the same number twice.
    fd_ = -1;
    pending_.clear();
}

// ---- Data connections ----

std::optional<std::string> readToEnd(int fd, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string data;
    for (;;) {
        // What was read so far is dropped on a timeout, and on a reset below, so a cut-off
        // transfer is not taken for a complete one.
        if (!waitReadable(fd, deadline)) {
            ::close(fd);
            return std::nullopt;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

// True means that the kernel took all the bytes, not that the other side has read them.
bool writeAndClose(int fd, const std::string &bytes)
{
    bool sent = sendAll(fd, bytes);
    ::close(fd);
    return sent;
}

int announcedPort(const std::optional<std::string> &reply)
{
    // "A40123\n" gives 40123. A plain "A\n", an error reply or no reply at all gives -1.
    static const std::regex announcement(R"(^A(\d+)\n$)");
    std::smatch m;
    if (!reply || !std::regex_match(*reply, m, announcement))
        return -1;
    return std::stoi(m[1]);
}

// Unlike readToEnd(), treats a reset as a result: the bytes read before it are returned with reset
// set. Timeouts and other errors leave the loop and give nullopt.
std::optional<DataEnd> readToServerEnd(int fd, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    DataEnd end;
    for (;;) {
        if (!waitReadable(fd, deadline))
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            ::close(fd);
            return end;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            end.reset = errno == ECONNRESET;
            if (!end.reset)
                break;
            ::close(fd);
            return end;
        }
        end.bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

std::optional<DataEnd> sendToServerEnd(int fd, const std::string &bytes, Millis timeout)
{
    // A send fails only once the server has reset the connection (and a
    // reset that a send reports is not reported again to the recv).
    if (!sendAll(fd, bytes)) {
        // Saved before the close, which may change errno.
        bool reset = errno == ECONNRESET || errno == EPIPE;
        ::close(fd);
        if (!reset)
            return std::nullopt;
        return DataEnd{"", true};
    }
    // Closes the sending direction only: the server sees the end of the bytes, while its own end
    // can still be read here.
    shutdown(fd, SHUT_WR);
    return readToServerEnd(fd, timeout);
}

// ---- Whole transfers ----

int openData(RawClient &client)
{
    // A failed request gives no reply, which announcedPort() turns into -1, so one check covers
    // both failures.
    int port = announcedPort(client.request("D\n"));
    return port < 0 ? -1 : connectTcp(port);
}

std::optional<std::string> fetch(RawClient &client, const std::string &name)
{
    int data = openData(client);
    if (data < 0)
        return std::nullopt;
    auto reply = client.request("G" + name + "\n");
    // A missing reply compares unequal as well, so it also closes the data connection here.
    if (reply != "A\n") {
        ::close(data);
        return std::nullopt;
    }
    return readToEnd(data);
}

// Returns the reply to the request, whether it was accepted or refused. When accepted, closing the
// data connection after the bytes marks their end. Nullopt means that no data connection was made
// or no reply came.
std::optional<std::string> store(RawClient &client, const std::string &name, const std::string &bytes)
{
    int data = openData(client);
    if (data < 0)
        return std::nullopt;
    auto reply = client.request("P" + name + "\n");
    if (reply == "A\n")
        writeAndClose(data, bytes);
    else
        ::close(data);
    return reply;
}

std::optional<std::string> list(RawClient &client)
{
    int data = openData(client);
    if (data < 0)
        return std::nullopt;
    // As in fetch(), the data connection is open before the request goes out, and it is closed
    // here unless the server accepts.
    if (client.request("L\n") != "A\n") {
        ::close(data);
        return std::nullopt;
    }
    return readToEnd(data);
}

}  // namespace zt
