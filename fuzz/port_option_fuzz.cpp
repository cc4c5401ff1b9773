// Fuzzes parsePort, the parser of the -p value, against a model of its rules
// written without strtol: optional leading white space, an optional sign and
// decimal digits that name 0..65535 are the port; an empty value is 0; a
// number out of that range is ERANGE; anything else (no digits, characters
// after the number) is EINVAL.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server_state.h"

namespace {

struct Outcome {
    int port;   // -1 when refused
    int error;  // errno when refused
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Outcome model(const std::string &value)
{
    size_t i = 0;
    while (i < value.size() && isSpace(value[i]))
        i++;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        negative = value[i++] == '-';
    size_t digits = i;
    unsigned long long magnitude = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        if (magnitude <= 65535)
            magnitude = magnitude * 10 + static_cast<unsigned>(value[i] - '0');
        i++;
    }
    if (i == digits)  // no number at all: only the empty value is accepted
        return value.empty() ? Outcome{0, 0} : Outcome{-1, EINVAL};
    if (i != value.size())
        return {-1, EINVAL};
    if (magnitude > 65535 || (negative && magnitude != 0))
        return {-1, ERANGE};
    return {static_cast<int>(magnitude), 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The value arrives as a C string, so it ends at the first NUL.
    std::string value(reinterpret_cast<const char *>(data), size);
    value = value.c_str();

    Outcome want = model(value);
    errno = 0;
    int port = parsePort(value.c_str());
    int error = errno;
    if (port != want.port || (port < 0 && error != want.error)) {
        fprintf(stderr, "parsePort(\"%s\") = %d errno %d; expected %d errno %d\n", value.c_str(), port,
                error, want.port, want.error);
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // -p as the last argument passes no value at all.
    errno = 0;
    if (parsePort(nullptr) != -1 || errno != EINVAL) {
        fprintf(stderr, "parsePort(nullptr) is not refused with EINVAL\n");
        abort();
    }
    return 0;
}
