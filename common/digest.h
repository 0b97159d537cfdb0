// SHA-1 and MD5, the only digests the system publishes (piece and task hashes, gateway
// checksums and keycodes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace wexa {

using Sha1Digest = std::array<uint8_t, 20>;
using Md5Digest = std::array<uint8_t, 16>;
// The 20-byte identity of a task on every wire and in every file (a SHA-1 digest).
using TaskHash = Sha1Digest;

Sha1Digest sha1(const void* data, size_t n);
Md5Digest md5(const void* data, size_t n);
inline Md5Digest md5(std::string_view s) { return md5(s.data(), s.size()); }

// Incremental SHA-1 for data that arrives in pieces.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const void* data, size_t n);
  Sha1Digest finish();  // resets for the next message

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace wexa
