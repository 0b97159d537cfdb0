// Private folders and whole-file access for tests. Texts and byte vectors have helpers of
// their own names, so a caller always knows which it gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wexa::test {

// A new folder of its own under the system's temporary folder, removed with everything in it
// at the end. Its path ends in '/', so names are appended directly.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no folder could be made (the test has failed then).
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

// The whole file as it is on disk (no line-end translation); empty when it cannot be read.
std::string read_text(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);

// Replaces the file with these bytes, making its folders first; false when it could not.
bool write_text(const std::string& path, std::string_view text);
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Deterministic bytes, different for each seed.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed = 1);

}  // namespace wexa::test
