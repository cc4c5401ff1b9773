// The client side of the protocol, byte-exact: a control connection, data
// connections, and whole transfers made of the two.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

#include "deadline.h"

namespace zt {

// ---- Sockets ----

// How connectTcp connects: to an address from a source address (and port),
// with a receive buffer of its own, within a time limit.
struct ConnectOptions {
    std::string address = "127.0.0.1";
    std::string source = "127.0.0.1";
    int sourcePort = 0;     // 0: chosen at the connect
    int receiveBuffer = 0;  // 0: the system's
    Millis timeout = 10s;

    ConnectOptions &to(std::string a) { address = std::move(a); return *this; }
    ConnectOptions &from(std::string a, int port = 0) { source = std::move(a); sourcePort = port; return *this; }
    // A small receive window, so that a large file cannot be wholly in
    // flight in the socket buffers while the test holds the connection.
    ConnectOptions &window(int bytes) { receiveBuffer = bytes; return *this; }
    ConnectOptions &within(Millis t) { timeout = t; return *this; }
};
// A TCP connection to port; -1 on failure. The one way a test connects.
int connectTcp(int port, const ConnectOptions &options = {});

// The IPv4 address address:port.
sockaddr_in loopbackAddress(int port, const char *address = "127.0.0.1");
// A socket listening on 127.0.0.1 at a port of the system's choosing, which
// goes to *port; its accepted connections get receiveBuffer bytes of window
// where that is not 0. -1 on failure.
int listenLoopback(int *port, int backlog = 1, int receiveBuffer = 0);
// The local port of socket fd, -1 when it has none.
int localPort(int fd);
// Sends all of bytes on fd; false when the peer is gone.
bool sendAll(int fd, const std::string &bytes);
// Closes fd with a zero linger, so that the peer sees a reset: the client is
// gone, not finished.
void abortConnection(int fd);
// The refusal the server sends for a failed system call: "E" and the text of error.
std::string errorReply(int error);

// ---- The control connection ----

class RawClient {
  public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connect(int port, const char *source = "127.0.0.1", Millis timeout = 10s, int sourcePort = 0);
    bool send(const std::string &bytes);
    // The next reply line, its newline included; nullopt on end of stream or timeout.
    std::optional<std::string> readLine(Millis timeout = 10s);
    // Sends one line and reads one reply.
    std::optional<std::string> request(const std::string &line, Millis timeout = 10s);
    // True when the server closes the connection within timeout.
    bool waitForClose(Millis timeout = 10s);
    void close();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string pending_;
};

// ---- Data connections ----

// Reads fd to its end and closes it; nullopt on timeout or error.
std::optional<std::string> readToEnd(int fd, Millis timeout = 30s);
// Writes all bytes to fd and closes it.
bool writeAndClose(int fd, const std::string &bytes);
// Port of an "A%i\n" announcement, or -1.
int announcedPort(const std::optional<std::string> &reply);

// What a data connection carried and how the server ended it: a FIN for a
// whole transfer, a reset for one cut short.
struct DataEnd {
    std::string bytes;
    bool reset = false;
};
// Reads fd to the server's end and closes it; nullopt on timeout or an error
// other than a reset.
std::optional<DataEnd> readToServerEnd(int fd, Millis timeout = 30s);
// Sends bytes on fd as far as the server takes them, ends this side's half
// and reads to the server's end, as a client of P does.
std::optional<DataEnd> sendToServerEnd(int fd, const std::string &bytes, Millis timeout = 30s);

// ---- Whole transfers ----

// Runs D and connects; returns the data connection or -1.
int openData(RawClient &client);
// Fetches name with D and G; nullopt unless the reply is "A\n" and the data arrive.
std::optional<std::string> fetch(RawClient &client, const std::string &name);
// Stores bytes as name with D and P; the reply to P.
std::optional<std::string> store(RawClient &client, const std::string &name, const std::string &bytes);
// Lists the session's directory with D and L.
std::optional<std::string> list(RawClient &client);

}  // namespace zt
