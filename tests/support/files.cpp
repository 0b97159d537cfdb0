/*
 * Runs the test file helpers. TempDir tries random names under the system's temporary folder and
 * removes its whole tree when destroyed. The read helpers return whatever the stream yields, empty
 * for a missing file. The write helpers make the parent folders, then truncate and write.
 * pattern_bytes repeats for a seed because std::mt19937 is fully specified.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace wexa::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
  // create_directory reports whether it made the folder, so a name another test (or process)
  // took first is simply passed over.
  std::random_device seed;
  // Two 32-bit draws are combined into one 64-bit seed.
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  // The loop also ends on any error, since create_directory sets ec then, while a name that
  // already exists only returns false.
  for (int attempt = 0; attempt < 100 && !ec; ++attempt) {
    char suffix[17];
    // 16 hex digits plus the terminator fill suffix exactly.
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    const fs::path p = base / ("wexa-" + std::string(tag) + "-" + suffix);
    if (fs::create_directory(p, ec)) {
      path_ = p.string() + "/";
      return;
    }
  }
  ADD_FAILURE() << "cannot make a temporary folder under " << base << ": " << ec.message();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool write_text(const std::string& path, std::string_view text) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  // A failure here is not checked itself: the stream then fails to open, and the flush result
  // reports false.
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(f.flush());
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  return write_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  // Each 32-bit output is cut to its low byte.
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace wexa::test
