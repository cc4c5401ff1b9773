#include "local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

char heldTemporaryFile[4096];

void holdTemporaryFile(const std::string &path)
{
    heldTemporaryFile[0] = '\0';
    if (path.size() < sizeof heldTemporaryFile)
        std::memcpy(heldTemporaryFile, path.c_str(), path.size() + 1);
}

}  // namespace

const char *temporaryFile() { return heldTemporaryFile; }

PartialFile::~PartialFile() { remove(); }

void PartialFile::remove()
{
    fd_.reset();
    if (path_.empty())
        return;
    int saved = errno;
    ::unlink(path_.c_str());
    errno = saved;
    holdTemporaryFile("");
    path_.clear();
}

bool PartialFile::create(const std::string &target)
{
    remove();
    // The name is short, so that any name the target may have still fits.
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string pattern = dir + temporaryPrefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_)
        return false;
    path_ = name.data();
    holdTemporaryFile(path_);
    if (::fchmod(fd_.get(), 0666 & ~processUmask()) < 0) {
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
    // Renamed: the temporary name is gone already.
    path_.clear();
    holdTemporaryFile("");
    return true;
}

}  // namespace zorvik
