// SHA-256 of byte strings, so that the load and fault tests can compare what
// arrived with what was sent without keeping both copies around.
#pragma once

#include <cstdint>
#include <string>

namespace zt {

class Sha256 {
  public:
    Sha256();
    void update(const void *bytes, size_t size);
    void update(const std::string &bytes) { update(bytes.data(), bytes.size()); }
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::string hexDigest();

  private:
    void block(const unsigned char *p);

    uint32_t state_[8];
    unsigned char buffer_[64];
    size_t buffered_ = 0;
    uint64_t total_ = 0;
};

std::string sha256(const std::string &bytes);

}  // namespace zt
