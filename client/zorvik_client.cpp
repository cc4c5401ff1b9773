// Stub: the session API compiles; every call fails until the protocol side lands.
#include "zorvik_client.h"

#include <unistd.h>

namespace zorvik {

int exitStatus(ErrorKind kind) { return static_cast<int>(kind); }

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

static Result notYet() { return Result::failure(ErrorKind::connection, "not implemented yet"); }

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
    }
    return *this;
}
Result Session::connect(const std::string &, int, const std::string &) { return notYet(); }
Result Session::cd(const std::string &) { return notYet(); }
Result Session::list(const Sink &) { return notYet(); }
Result Session::list(std::string &) { return notYet(); }
Result Session::get(const std::string &, const Sink &) { return notYet(); }
Result Session::get(const std::string &, int) { return notYet(); }
Result Session::get(const std::string &, std::string &) { return notYet(); }
Result Session::getFile(const std::string &, const std::string &, bool) { return notYet(); }
Result Session::put(const std::string &, const Source &, int64_t) { return notYet(); }
Result Session::put(const std::string &, int) { return notYet(); }
Result Session::putBytes(const std::string &, const std::string &) { return notYet(); }
Result Session::putFile(const std::string &) { return notYet(); }
Result Session::quit() { close(); return Result::success(); }
void Session::close()
{
    if (control_ >= 0)
        ::close(control_);
    control_ = -1;
}
Result Session::request(const std::string &, std::string *) { return notYet(); }
Result Session::sendLine(const std::string &) { return notYet(); }
Result Session::readReply(std::string &) { return notYet(); }
Result Session::openData(int &) { return notYet(); }
Result Session::receive(int, const Sink &) { return notYet(); }
Result Session::startTransfer(const std::string &, int &) { return notYet(); }
Result Session::fail(ErrorKind kind, std::string message) { return Result::failure(kind, std::move(message)); }

}  // namespace zorvik
