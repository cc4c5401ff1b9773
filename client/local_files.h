// Local files of the client: the temporary file a get writes into, and its
// rename into place that never replaces a file unless asked to.
#pragma once

#include <string>

#include "socket_io.h"

namespace zorvik {

// The prefix of every temporary file's name. It starts with a dot to keep
// the file out of ordinary listings while a transfer runs; a program killed
// in a way it cannot handle leaves the file behind under this name, so that
// `find -name '.zorvik-partial-*'` finds it.
constexpr const char *temporaryPrefix = ".zorvik-partial-";

// A file being fetched. It lives beside its target, so that the rename stays
// in one file system and is atomic, starts private and gets the mode an
// ordinary new file would have. Removed when it goes out of scope unless it
// was moved into place.
class PartialFile {
  public:
    PartialFile() = default;
    ~PartialFile();
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    // False with errno set when it cannot be made.
    bool create(const std::string &target);
    int fd() const { return fd_.get(); }
    // Closes the file and renames it to target. Without replace an existing
    // target is never overwritten (EEXIST), also one that appeared while the
    // transfer ran. False with errno set; the file is then removed.
    bool commit(const std::string &target, bool replace);

  private:
    void remove();

    Fd fd_;
    std::string path_;
};

// The path of the temporary file a get holds, or "" when there is none. A
// static buffer that a signal handler may read, so that a program ended by
// a signal can remove the file first.
const char *temporaryFile();

}  // namespace zorvik
