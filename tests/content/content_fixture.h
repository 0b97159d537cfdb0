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

inline uint32_t ip(const char* dotted) {
  uint32_t a = 0;
  parse_ipv4(dotted, &a);
  return a;
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-content-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    folder = dir.string() + "/";
    set_tracker_host_lookup(numeric_lookup);
    process().index_addr = ip("127.0.0.9");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::string folder;  // dir with a trailing '/'
};

}  // namespace wexa::test
