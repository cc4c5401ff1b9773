// Local files of the client: what a get finds at its local name, the
// temporary file it writes into, and its rename into place that never
// replaces a file unless asked to.
#pragma once

#include <sys/stat.h>

#include <string>

#include "socket_io.h"

namespace zorvik {

// The prefix of every temporary file's name. It starts with a dot to keep
// the file out of ordinary listings while a transfer runs; a program killed
// in a way it cannot handle leaves the file behind under this name, so that
// `find -name '.zorvik-partial-*'` finds it.
constexpr const char *temporaryPrefix = ".zorvik-partial-";

// What is at a get's local name, by lstat.
enum class LocalTarget {
    none,     // nothing: the get creates it
    file,     // a regular file, replaced only when asked to
    stream,   // a FIFO or character device: written into, never replaced
    link,     // a symbolic link, written through only when asked to
    other,    // a directory, block device or socket: neither written into nor replaced
    failed,   // lstat failed other than for a missing name; errno is set
};
// info is lstat's result where something exists.
LocalTarget localTarget(const std::string &path, struct stat &info);
// What kind of file info describes, for a message: "a directory", "a block
// device", ...
std::string fileKind(const struct stat &info);

// A file being fetched. It lives beside its target, so that the rename stays
// in one file system and is atomic, starts private and gets the mode an
// ordinary new file would have, or the mode of the file it replaces. Removed
// when it goes out of scope unless it was moved into place.
class PartialFile {
  public:
    PartialFile() = default;
    ~PartialFile();
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    // replaced, when given, is the regular file the get will replace: the new
    // file takes its permission bits (never set-user-ID or set-group-ID:
    // the bytes are the server's) and, where it can, its owner and group;
    // where the group cannot be kept, the group's bits are dropped, so that
    // nobody can read the new file who could not read the old one. False
    // with errno set when it cannot be made.
    bool create(const std::string &target, const struct stat *replaced = nullptr);
    int fd() const { return fd_.get(); }
    // Closes the file and renames it to target. Without replace an existing
    // target is never overwritten (EEXIST), also one that appeared while the
    // transfer ran. False with errno set; the file is then removed.
    bool commit(const std::string &target, bool replace);

  private:
    void remove();

    Fd fd_;
    std::string path_;
    int slot_ = -1;
};

// Removes every temporary file a get holds. Safe in a signal handler, so that
// a program ended by a signal can remove them first.
void removeTemporaryFiles();

}  // namespace zorvik
