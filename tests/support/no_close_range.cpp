// Linked into a test build of the server with -Wl,--wrap=close_range: every
// close_range fails with ENOSYS, as on a kernel before Linux 5.9 or under a
// seccomp filter that refuses it, so that a test can show what the server
// does without it.
#include <cerrno>

extern "C" int __wrap_close_range(unsigned int first, unsigned int last, int flags);

extern "C" int __wrap_close_range(unsigned int, unsigned int, int)
{
    errno = ENOSYS;
    return -1;
}
