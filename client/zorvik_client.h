// The client side of the zorvikserve protocol: one Session is one control
// connection, and every transfer opens a data connection of its own (D, then
// G, P or L). Used by the zorvik program, by tests that need a well-behaved
// client, and by the load generator.
//
// Every call returns a Result. It says whether the step worked and, if not,
// whose fault it was: the server refused (its "E" text in message), the
// connection or the protocol failed, or a local file could not be used. The
// kinds map one to one onto the exit statuses of the zorvik program.
//
// A Session is not thread-safe; use one per thread. No call raises SIGPIPE:
// socket writes use MSG_NOSIGNAL. Writes to a caller's descriptor (get to an
// fd) may, unless the caller ignores SIGPIPE.
//
// A signal handler that sets interruptSignal (socket_io.h) to its signal's
// number ends the call in progress within a fraction of a second with
// ErrorKind::interrupted; the caller clears it again.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "progress_meter.h"
#include "socket_io.h"

namespace zorvik {

constexpr int defaultPort = 49999;
constexpr std::chrono::milliseconds defaultTimeout{30000};

enum class ErrorKind {
    none = 0,        // success
    refused = 1,     // the server answered "E..."; message is the text after the E
    connection = 2,  // cannot connect, connection closed, timeout, reply neither A nor E
    local = 3,       // a local file or descriptor could not be opened, read or written
    // interruptSignal was set. An interruption while a reply was awaited
    // leaves the session out of step, so it is closed then (connected() is
    // false); one during the data of a transfer leaves it usable.
    interrupted = 4,
};

// The zorvik program's exit status for a kind (0, 1, 2 or 3; 130 for an
// interruption, as a shell reports one by SIGINT). A usage error (64) is the
// program's business, not the library's.
int exitStatus(ErrorKind kind);

struct Result {
    ErrorKind kind = ErrorKind::none;
    std::string message;  // empty on success
    // A put that failed after the server had accepted it: the bytes sent on
    // the data connection by then. The server keeps what of them arrived as
    // the new file, and the protocol can neither remove nor replace it.
    int64_t partialPut = -1;
    // A get refused because its local file exists and replace was not asked for.
    bool existed = false;

    bool ok() const { return kind == ErrorKind::none; }
    explicit operator bool() const { return ok(); }

    static Result success() { return Result{}; }
    static Result failure(ErrorKind kind, std::string message) { return Result{kind, std::move(message)}; }
};

// Receives payload bytes as they arrive. Returning false stops the transfer;
// the call then fails with ErrorKind::local, and the sink should have set
// errno (its strerror text becomes the message).
using Sink = std::function<bool(const char *data, size_t size)>;
// Supplies payload bytes for put: fills up to size bytes, returns the count,
// 0 at the end, -1 with errno set on failure (reported as ErrorKind::local).
using Source = std::function<ssize_t(char *data, size_t size)>;
// Sees each command line sent ('>') and each reply line received ('<'),
// without their newlines.
using Trace = std::function<void(char direction, const std::string &line)>;

// The server reads command lines into 512 bytes, newline included; a longer
// line would end its process without a reply.
constexpr size_t maxCommandLine = 511;
// Whether the server takes line as one command line: no newline, at most
// maxCommandLine bytes. A failure is ErrorKind::local with the reason.
Result checkCommandLine(const std::string &line);

// text with every byte outside printable ASCII written as \xHH, so that a
// character that looks like none (a no-break space) is seen.
std::string visible(const std::string &text);
// text for a terminal, so that a name or a server's text cannot move its
// cursor or set its title: every C0 and C1 control and DEL, whether a byte
// of its own or encoded in UTF-8, and every byte that is no part of a UTF-8
// character, written as \xHH; with lines, line ends ('\n') and tabs kept.
// Other characters (a UTF-8 name) as they are. A carriage return is a
// control: it would let the rest of a line overwrite its start.
std::string visibleText(const std::string &text, bool lines = false);

class Session {
  public:
    Session();
    ~Session();  // closes without Q; call quit() for a clean end
    Session(Session &&other) noexcept;
    Session &operator=(Session &&other) noexcept;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Time limit for connecting and for each wait on a reply or on data
    // (inactivity on a data connection). Default 30 s.
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    // Progress reports for the transfers that follow; empty to turn off.
    void setProgress(Progress progress) { progress_ = std::move(progress); }
    // Every line sent and received; empty to turn off.
    void setTrace(Trace trace) { trace_ = std::move(trace); }

    // Resolves host (a name or dotted IPv4, IPv4 only) and opens the control
    // connection; tries each address in turn. source, when given, is the
    // local IPv4 address to connect from (data connections follow it).
    Result connect(const std::string &host, int port = defaultPort, const std::string &source = "");
    bool connected() const { return bool(control_); }

    // C: changes the session's directory on the server.
    Result cd(const std::string &dir);

    // D, L: the server's listing of the session's directory.
    Result list(const Sink &sink);
    Result list(std::string &out);
    Result list(int fd);  // writes to fd; does not close it

    // D, G: fetches remote (a path as the server sees it).
    Result get(const std::string &remote, const Sink &sink);
    Result get(const std::string &remote, int fd);  // writes to fd; does not close it
    Result get(const std::string &remote, std::string &out);
    // Fetches into localPath through a temporary file in the same directory.
    // A server process that dies mid-transfer ends the data connection as a
    // whole transfer does, so the file becomes localPath only after the
    // server has answered a later line on the control connection: with
    // confirm, a probe that changes nothing (C.) sent at once; without it,
    // whatever the session sends next (see confirmDownload and
    // settledDownload). Without replace an existing localPath is an error
    // (ErrorKind::local with existed set, nothing fetched), also one that
    // appears during the transfer. A FIFO or character device there is
    // written into, never replaced; a directory, block device or socket is
    // refused before anything is fetched, with replace too, and so is a
    // symbolic link that names nothing; any other symbolic link is written
    // through (the file it names is replaced, the link stays) only with
    // replace. A replaced file keeps its mode but for set-user-ID and
    // set-group-ID. On any failure no file is left behind
    // (what was written into a stream stays written). Local failures name
    // the path ("local file PATH: reason"), or the directory where it
    // refused the new file ("local directory DIR: reason").
    Result getFile(const std::string &remote, const std::string &localPath, bool replace = false,
                   bool confirm = true);
    // Whether a download of getFile waits for the server's confirmation.
    bool downloadWaiting() const { return bool(download_); }
    // Sends the probe for a waiting download and returns how it settled:
    // success once it is in place, else why it was not kept. Success when
    // none waits.
    Result confirmDownload();
    // How the waiting download settled, once it has, and only once: the
    // first reply after it moves it into place, a failure of the session
    // removes it.
    std::optional<Result> settledDownload();

    // D, P: stores a new file named remoteName (a base name) on the server.
    // size is the total for progress reports, -1 when unknown. The call
    // returns after the server has closed the data connection, that is after
    // it has written everything it received.
    Result put(const std::string &remoteName, const Source &source, int64_t size = -1);
    Result put(const std::string &remoteName, int fd);  // reads fd to its end; does not close it
    Result putBytes(const std::string &remoteName, const std::string &bytes);
    // Stores the local file as remoteName, by default under its base name. A
    // file that cannot be opened or read, a directory included, is
    // ErrorKind::local ("local file PATH: reason") before anything is sent.
    Result putFile(const std::string &localPath, const std::string &remoteName = "");

    // Q: ends the session and closes the control connection. Closes it also
    // when the reply does not come. After a connection or protocol failure,
    // and once interruptSignal is set, Q is still sent, but its reply is not
    // awaited.
    Result quit();
    // Closes the control connection without Q.
    void close();

    // One raw command line (without the newline) and its reply line (without
    // the newline), for callers that want to speak the protocol themselves.
    // An "E" reply is ErrorKind::refused with the text; reply gets the whole line.
    Result request(const std::string &line, std::string *reply = nullptr);

    // Whether the server has closed the control connection (or it failed),
    // as far as can be seen without waiting.
    bool controlClosed();

    int controlFd() const { return control_.get(); }
    // The control connection's peer and local address (valid once connected).
    const sockaddr_in &peerAddress() const { return peer_; }
    const sockaddr_in &localAddress() const { return local_; }

  private:
    struct Download;

    Result exchange(const std::string &line, std::string *reply);
    void settleDownload(const Result *failure);
    Result sendLine(const std::string &line);
    Result readReply(std::string &reply);
    Result openData(Fd &fd);
    Result receive(Fd fd, const Sink &sink);
    Result startTransfer(const std::string &line, Fd &fd);
    Result fail(ErrorKind kind, std::string message);
    Result failData(ErrorKind kind, int error);
    Result failOutOfStep();

    Fd control_;
    sockaddr_in peer_{};
    sockaddr_in local_{};
    std::string pending_;  // bytes read after the last reply line
    std::chrono::milliseconds timeout_ = defaultTimeout;
    Progress progress_;
    Trace trace_;
    bool broken_ = false;  // a connection or protocol failure happened
    std::unique_ptr<Download> download_;  // a get's file that waits for a later reply
    std::optional<Result> settled_;       // how the last waiting download ended
};

// The base name of a path, as put stores it: the part after the last '/'.
std::string baseName(const std::string &path);

}  // namespace zorvik
