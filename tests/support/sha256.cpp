/*
 * Hashes a byte string with OpenSSL's one-call digest and spells the result in hex, throwing when
 * the call fails.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace zt {

std::string sha256(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest(SHA-256) failed");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; i++) {
        // The high half goes first: 0x3f becomes "3f".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

}  // namespace zt
