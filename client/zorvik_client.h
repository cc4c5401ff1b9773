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
    // A connection failure of a transfer after the server accepted it: its
    // data connection failed or ran into the time limit, or the server ended
    // the session during it. The command failed; the control connection is
    // closed or in doubt, and a new session can take its place.
    bool inTransfer = false;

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
// How a transfer settled whose data had ended: called once, with success
// when the server answered a later line, or with why the transfer is not
// known whole (the session failed first) or its file could not be put in
// place. A server process that dies mid-transfer ends the data connection
// as a whole transfer does, so only a later reply shows that it lived on.
using Confirmed = std::function<void(const Result &outcome)>;

// The server reads command lines into 512 bytes, newline included; a longer
// line would end its process without a reply.
constexpr size_t maxCommandLine = 511;
// Whether the server takes line as one command line: no newline, at most
// maxCommandLine bytes. A failure is ErrorKind::local with the reason.
Result checkCommandLine(const std::string &line);

// text with every byte outside printable ASCII written as \xHH, so that a
// server's text cannot move a terminal's cursor or set its title.
std::string visible(const std::string &text);
// Lines of text for a terminal: every control byte and DEL written as \xHH,
// the line ends and tabs kept; other bytes (a UTF-8 name) as they are.
std::string visibleLines(const std::string &text);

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

    // D, G: fetches remote (a path as the server sees it). With confirmed,
    // the transfer then waits for a later reply (see Confirmed and
    // transferWaiting); without, it is not confirmed at all.
    Result get(const std::string &remote, const Sink &sink, Confirmed confirmed = nullptr);
    // Writes to fd; does not close it.
    Result get(const std::string &remote, int fd, Confirmed confirmed = nullptr);
    Result get(const std::string &remote, std::string &out);
    // Fetches into localPath through a temporary file in the same directory,
    // which becomes localPath only after the server has answered a later
    // line on the control connection: without confirmed, a probe that
    // changes nothing (C.) sent at once, and the call returns how the get
    // settled; with it, whatever the session sends next, and confirmed
    // tells the outcome then. Without replace an existing localPath is an error
    // (ErrorKind::local with existed set, nothing fetched), also one that
    // appears during the transfer. A FIFO, character device or socket there
    // is written into, never replaced; a symbolic link is written through
    // (the file it names is replaced, the link stays) only with replace. A
    // replaced file keeps its mode. On any failure no file is left behind
    // (what was written into a stream stays written). Local failures name
    // the path ("local file PATH: reason"), or the directory where it
    // refused the new file ("local directory DIR: reason").
    Result getFile(const std::string &remote, const std::string &localPath, bool replace = false,
                   Confirmed confirmed = nullptr);
    // Whether a transfer waits for the server's confirmation. The first
    // reply of A or E settles it (a download's file is moved into place);
    // a failure or the close of the session settles it as failed.
    bool transferWaiting() const { return bool(waiting_); }
    // Whether a waiting download's file may be at path, or on the way to it,
    // so that what is found there changes when the download settles.
    bool mayMeetWaitingFile(const std::string &path) const;
    // Sends the probe (C.) when a transfer waits, which settles it; returns
    // the probe's own result (success when none waits).
    Result confirm();

    // D, P: stores a new file named remoteName (a base name) on the server.
    // size is the total for progress reports, -1 when unknown. The call
    // returns after the server has closed the data connection, that is after
    // it has written everything it received; with confirmed, the put then
    // waits for a later reply as a get does, and a failure then carries the
    // bytes sent (partialPut).
    Result put(const std::string &remoteName, const Source &source, int64_t size = -1,
               Confirmed confirmed = nullptr);
    // Reads fd to its end; does not close it.
    Result put(const std::string &remoteName, int fd, Confirmed confirmed = nullptr);
    Result putBytes(const std::string &remoteName, const std::string &bytes);
    // Stores the local file as remoteName, by default under its base name. A
    // file that cannot be opened or read, a directory included, is
    // ErrorKind::local ("local file PATH: reason") before anything is sent.
    Result putFile(const std::string &localPath, const std::string &remoteName = "", Confirmed confirmed = nullptr);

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
    struct Waiting;

    Result exchange(const std::string &line, std::string *reply);
    void settle(const Result *failure);
    Result await(std::unique_ptr<Waiting> waiting, Confirmed confirmed);
    Result sendLine(const std::string &line);
    Result readReply(std::string &reply);
    Result openData(Fd &fd);
    Result receive(Fd fd, const Sink &sink);
    Result startTransfer(const std::string &line, Fd &fd);
    Result fail(ErrorKind kind, std::string message);
    Result failData(ErrorKind kind, int error);
    Result failOutOfStep();
    Result failEndedDuringTransfer();

    Fd control_;
    sockaddr_in peer_{};
    sockaddr_in local_{};
    std::string pending_;  // bytes read after the last reply line
    std::chrono::milliseconds timeout_ = defaultTimeout;
    Progress progress_;
    Trace trace_;
    bool broken_ = false;  // a connection or protocol failure happened
    std::unique_ptr<Waiting> waiting_;  // the transfer that waits for a later reply
};

// The base name of a path, as put stores it: the part after the last '/'.
std::string baseName(const std::string &path);

}  // namespace zorvik
