// Hand-written wire bytes for layout tests, and the values that fill them: adjacent string
// literals with the "s" suffix keep embedded zeros ("\0\0\0\x0C" "\0\0\x04\x01" "/m/\0"s).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/digest.h"
#include "common/settings.h"

namespace wexa::test {

using namespace std::string_literals;

inline std::vector<uint8_t> wire(const std::string& s) { return {s.begin(), s.end()}; }

inline std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// The task hash 00 01 02 .. 13 and its hex text.
inline TaskHash counting_hash() {
  TaskHash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i);
  return h;
}
inline const char kCountingHex[] = "000102030405060708090A0B0C0D0E0F10111213";

// Task hashes and peer ids of one repeated byte: 'A' x 20 keeps the expected bytes readable
// and tells the tasks and peers of a test apart at a glance.
inline TaskHash hash_of(char c) {
  TaskHash h;
  h.fill(static_cast<uint8_t>(c));
  return h;
}
inline PeerId id_of(char c) {
  PeerId id;
  id.fill(static_cast<uint8_t>(c));
  return id;
}

}  // namespace wexa::test
