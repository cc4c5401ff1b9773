// A preload for the server under test (LD_PRELOAD) that makes the file
// system fail where a test asks, by the name of the file:
//   - a read of a file whose name ends in ".read-fails" fails with EIO from
//     byte 1024 of the file on, as a bad sector would;
//   - the close of a file whose name ends in ".close-fails" closes it and
//     then fails with EDQUOT, as a network file system reports a quota;
//   - once the process has read byte 2048 of a file whose name ends in
//     ".send-fails", every write to a socket fails with ENOBUFS, as a
//     system out of network buffers reports it.
// With ZT_IO_SIZES set to a path, it also appends "PID read N" or "PID
// write N" there each time a read or write call of this process asks for
// more bytes than any before it, so that the largest sizes can be checked.
// Only calls through the symbols read, write and close are seen: those the
// server makes itself, not the C library's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const off_t readableBytes = 1024;
const off_t sendableBytes = 2048;
bool sendsFail = false;

bool nameEndsWith(int fd, const char *suffix)
{
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    size_t length = strlen(suffix);
    return static_cast<size_t>(n) >= length && strcmp(target + n - length, suffix) == 0;
}

void recordSize(const char *call, size_t size, size_t *largest)
{
    const char *path = getenv("ZT_IO_SIZES");
    if (path == nullptr || size <= *largest)
        return;
    *largest = size;
    char line[64];
    int length = snprintf(line, sizeof line, "%d %s %zu\n", static_cast<int>(getpid()), call, size);
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0)
        return;
    syscall(SYS_write, fd, line, static_cast<size_t>(length));
    syscall(SYS_close, fd);
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool readFails(int fd)
{
    return nameEndsWith(fd, ".read-fails") && lseek(fd, 0, SEEK_CUR) >= readableBytes;
}

// Notes a read that reaches byte sendableBytes of a ".send-fails" file.
void noteRead(int fd)
{
    if (!sendsFail && nameEndsWith(fd, ".send-fails") && lseek(fd, 0, SEEK_CUR) >= sendableBytes)
        sendsFail = true;
}

bool writeFails(int fd)
{
    struct stat status;
    return sendsFail && fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

size_t largestRead = 0;
size_t largestWrite = 0;

}  // namespace

extern "C" {

ssize_t read(int fd, void *buffer, size_t count)
{
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    recordSize("read", count, &largestRead);
    if (readFails(fd)) {
        errno = EIO;
        return -1;
    }
    noteRead(fd);
    return real(fd, buffer, count);
}

ssize_t __read_chk(int fd, void *buffer, size_t count, size_t size)
{
    static auto real = next<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk");
    recordSize("read", count, &largestRead);
    if (readFails(fd)) {
        errno = EIO;
        return -1;
    }
    noteRead(fd);
    return real(fd, buffer, count, size);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    recordSize("write", count, &largestWrite);
    if (writeFails(fd)) {
        errno = ENOBUFS;
        return -1;
    }
    return real(fd, buffer, count);
}

int close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    bool fails = nameEndsWith(fd, ".close-fails");
    int result = real(fd);
    if (result == 0 && fails) {
        errno = EDQUOT;
        return -1;
    }
    return result;
}

}  // extern "C"
