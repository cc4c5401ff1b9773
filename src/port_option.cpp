// The values of the -p and --data-ports options.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "server_state.h"

#define HIGHEST_PORT 65535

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
    if (errno == ERANGE || conv < 0 || conv > HIGHEST_PORT) {
        errno = ERANGE;
        return -1;
    }
    return (int)conv;
}

// Reads the decimal digits at *cursor and moves it past them. Returns the
// number, more than HIGHEST_PORT for any longer one, or -1 when no digit is
// there.
static long digitsAt(const char **cursor)
{
    const char *p = *cursor;
    long number = 0;

    if (*p < '0' || *p > '9')
        return -1;
    for (; *p >= '0' && *p <= '9'; p++)
        if (number <= HIGHEST_PORT)
            number = number * 10 + (*p - '0');
    *cursor = p;
    return number;
}

// Reads a data port range, LOW-HIGH in decimal digits alone. Returns 0 with
// the ports in *low and *high, or -1 with errno set: EINVAL when there is no
// value or it is not of that form, ERANGE when a port is not one from 1 to
// 65535 or LOW is above HIGH.
int parsePortRange(const char *value, int *low, int *high)
{
    if (value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    long first = digitsAt(&value);
    if (first < 0 || *value++ != '-') {
        errno = EINVAL;
        return -1;
    }
    long last = digitsAt(&value);
    if (last < 0 || *value != '\0') {
        errno = EINVAL;
        return -1;
    }
    if (first < 1 || last > HIGHEST_PORT || first > last) {
        errno = ERANGE;
        return -1;
    }
    *low = (int)first;
    *high = (int)last;
    return 0;
}
