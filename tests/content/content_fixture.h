// Helpers shared by the content tests: a private temporary folder, bencode text builders and a
// host lookup that never leaves the machine.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A folder tree under `parent` that cannot be listed to its end, root or not: a chain of
// 17 folders of 250-byte names (with a media file at the bottom) whose full path is longer
// than any the system resolves. Built and removed level by level through descriptors;
// remove it with remove_too_deep_tree() before the parent goes.
inline const std::string& too_deep_name() {
  static const std::string n(250, 'd');
  return n;
}
inline bool make_too_deep_tree(const std::string& parent) {
  int fd = ::open(parent.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  for (int i = 0; i < 17 && fd >= 0; ++i) {
    ::mkdirat(fd, too_deep_name().c_str(), 0755);
    const int next = ::openat(fd, too_deep_name().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  const int f = ::openat(fd, "deep.mp3", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(fd);
  if (f < 0) return false;
  ::close(f);
  return true;
}
inline void remove_too_deep_level(int dir) {
  ::unlinkat(dir, "deep.mp3", 0);
  const int sub = ::openat(dir, too_deep_name().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (sub < 0) return;
  remove_too_deep_level(sub);
  ::close(sub);
  ::unlinkat(dir, too_deep_name().c_str(), AT_REMOVEDIR);
}
inline void remove_too_deep_tree(const std::string& parent) {
  const int fd = ::open(parent.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  remove_too_deep_level(fd);
  ::close(fd);
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.empty());
    set_tracker_host_lookup(numeric_lookup);
    process().index_addr = ip("127.0.0.9");
  }

  TempDir tmp_{"content"};
  std::string folder = tmp_.path();  // ends in '/'
  std::filesystem::path dir = std::filesystem::path(folder).parent_path();
};

}  // namespace wexa::test
