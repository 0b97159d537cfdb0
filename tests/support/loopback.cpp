#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <string>

#include "common/netaddr.h"

namespace wexa::test {

uint32_t loopback() { return loopback_ipv4(); }

uint32_t loopback_host(uint8_t last) { return ipv4_net(0x7F000000u | last); }

uint32_t ip(std::string_view dotted) {
  uint32_t a = 0;
  EXPECT_TRUE(parse_ipv4(dotted, &a)) << "not an IPv4 address: " << dotted;
  return a;
}

uint16_t free_port() {
  // Below the kernel's ephemeral range (32768 and up here): a port from that range may be taken
  // as the local end of another test's outgoing connection before the server binds it. Each
  // port is handed out once per process; random picks keep two test processes apart.
  constexpr uint16_t kLow = 20000, kHigh = 32000;
  static std::mutex m;
  static std::set<uint16_t> given;
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard<std::mutex> g(m);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(kLow, kHigh)(pick));
    if (given.count(port)) continue;
    Socket t = Socket::tcp();
    Socket u = Socket::udp();
    if (bind_ipv4(t.get(), loopback(), port) != NetError::kOk) continue;
    if (bind_ipv4(u.get(), loopback(), port) != NetError::kOk) continue;
    given.insert(port);
    return port;
  }
  ADD_FAILURE() << "no free loopback port between " << kLow << " and " << kHigh;
  return 0;
}

bool can_connect(uint16_t port) {
  Socket s = Socket::tcp();
  return connect_ipv4(s.get(), loopback(), port) == NetError::kOk;
}

bool send_all(SocketHandle s, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t off = 0; off < n;) {
    const long sent = send_bytes(s, p + off, n - off);
    if (sent <= 0) return false;
    off += static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace wexa::test
