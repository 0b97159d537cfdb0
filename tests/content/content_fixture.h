// Helpers shared by the content tests: a private temporary folder, bencode text builders and a
// host lookup that never leaves the machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/netaddr.h"
#include "common/process_state.h"
#include "content/tracker_url.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"

namespace wexa::test {

inline std::string bs(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
inline std::string bi(long long v) {
  std::string s = "i";  // appended step by step: g++ 12 warns falsely on "i" + std::string&&
  s += std::to_string(v);
  s += 'e';
  return s;
}

// Dotted addresses and "localhost" only: tests never ask a name server.
inline bool numeric_lookup(const std::string& host, uint32_t* addr) {
  if (host == "localhost") return parse_ipv4("127.0.0.1", addr);
  return parse_ipv4(host, addr);
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.empty());
    set_tracker_host_lookup(numeric_lookup);
    server.index_addr = ip("127.0.0.9");
  }

  ProcessState server;  // the server the torrents belong to: its index server

  TempDir tmp_{"content"};
  std::string folder = tmp_.path();  // ends in '/'
  const TempDir& dir = tmp_;         // dir / "name": a path in it
};

}  // namespace wexa::test
