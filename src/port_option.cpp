// The value of the -p option.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "server_state.h"

// Returns the port that value names, or -1 with errno set: EINVAL when there
// is no value or characters follow the number, ERANGE when the number is not
// a TCP port. Leading white space and a sign are accepted, and an empty value
// means 0, so that the system chooses the port.
int parsePort(const char *value)
{
    char *p;
    long conv;

    if (value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    conv = strtol(value, &p, 10);
    if (*p != '\0') {
        errno = EINVAL;
        return -1;
    }
    if (errno == ERANGE || conv < 0 || conv > 65535) {
        errno = ERANGE;
        return -1;
    }
    return (int)conv;
}
