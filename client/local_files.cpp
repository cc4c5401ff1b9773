#include "local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zorvik {

namespace {

// The process's umask, read once without leaving it changed: mkstemp makes
// the file private, and the finished file gets the mode that an ordinary new
// file would have.
mode_t processUmask()
{
    static const mode_t mask = [] {
        mode_t old = ::umask(077);
        ::umask(old);
        return old;
    }();
    return mask;
}

// The names of the temporary files that exist now, for a signal handler: a
// download that waits for the server's confirmation and the next get's file.
// Absolute, so that an lcd since does not make them name other files.
char heldTemporaryFiles[2][4096];

int holdTemporaryFile(const std::string &path)
{
    for (int slot = 0; slot < 2; slot++) {
        char *held = heldTemporaryFiles[slot];
        if (held[0] == '\0' && path.size() < sizeof heldTemporaryFiles[slot]) {
            std::memcpy(held, path.c_str(), path.size() + 1);
            return slot;
        }
    }
    return -1;
}

}  // namespace

LocalTarget localTarget(const std::string &path, struct stat &info)
{
    if (::lstat(path.c_str(), &info) < 0)
        return errno == ENOENT ? LocalTarget::none : LocalTarget::failed;
    if (S_ISREG(info.st_mode))
        return LocalTarget::file;
    // A socket cannot be opened for writing at all.
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))
        return LocalTarget::stream;
    if (S_ISLNK(info.st_mode))
        return LocalTarget::link;
    return LocalTarget::other;
}

std::string fileKind(const struct stat &info)
{
    switch (info.st_mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a directory";
    case S_IFBLK:
        return "a block device";
    case S_IFCHR:
        return "a character device";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "a file of an unknown kind";
    }
}

void removeTemporaryFiles()
{
    for (char *held : heldTemporaryFiles)
        if (held[0] != '\0')
            ::unlink(held);
}

PartialFile::~PartialFile() { remove(); }

void PartialFile::remove()
{
    fd_.reset();
    if (!path_.empty()) {
        int saved = errno;
        ::unlink(path_.c_str());
        errno = saved;
        path_.clear();
    }
    if (slot_ >= 0)
        heldTemporaryFiles[slot_][0] = '\0';
    slot_ = -1;
}

bool PartialFile::create(const std::string &target, const struct stat *replaced)
{
    remove();
    // The name is short, so that any name the target may have still fits.
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    if (dir.empty() || dir[0] != '/') {
        char *cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr)
            return false;
        dir = std::string(cwd) + (cwd[1] == '\0' ? "" : "/") + dir;
        std::free(cwd);
    }
    std::string pattern = dir + temporaryPrefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_)
        return false;
    path_ = name.data();
    slot_ = holdTemporaryFile(path_);
    mode_t mode = 0666 & ~processUmask();
    if (replaced != nullptr) {
        mode = replaced->st_mode & 0777;
        if (::fchown(fd_.get(), replaced->st_uid, replaced->st_gid) < 0 && replaced->st_gid != ::getegid())
            mode &= ~static_cast<mode_t>(070);
    }
    if (::fchmod(fd_.get(), mode) < 0) {
        remove();
        return false;
    }
    return true;
}

bool PartialFile::commit(const std::string &target, bool replace)
{
    if (!fd_.close()) {
        remove();
        return false;
    }
    int moved = replace ? ::rename(path_.c_str(), target.c_str())
                        : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    bool linked = false;
    if (moved < 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without renameat2 flags: link refuses an existing name too.
        moved = ::link(path_.c_str(), target.c_str());
        linked = moved == 0;
    }
    if (moved < 0 || linked) {
        // After a link the temporary name goes too.
        remove();
        return moved == 0;
    }
    // Renamed: the temporary name is gone already; its slot is free again.
    path_.clear();
    remove();
    return true;
}

}  // namespace zorvik
