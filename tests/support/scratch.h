// The scratch room: files a test writes and reads, and the directories they
// go in, each of its own under TMPDIR and gone when the test ends.
#pragma once

#include <cstddef>
#include <string>

namespace zt {

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
// Bytes that differ from run to run but are the same for one seed.
std::string randomBytes(size_t size, unsigned seed);

// A directory under TMPDIR, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace zt
