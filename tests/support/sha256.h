// SHA-256 of byte strings, so that the load and fault tests can compare what
// arrived with what was sent without keeping both copies around.
#pragma once

#include <string>

namespace zt {

// The digest as 64 lower-case hex digits, so that a failed comparison prints
// something readable.
std::string sha256(const std::string &bytes);

}  // namespace zt
