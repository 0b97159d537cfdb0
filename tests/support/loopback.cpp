#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/netaddr.h"

namespace wexa::test {

uint32_t loopback() { return loopback_host(1); }

uint32_t loopback_host(uint8_t last) {
  const uint8_t octets[4] = {127, 0, 0, last};
  uint32_t a;
  std::memcpy(&a, octets, 4);
  return a;
}

uint32_t ip(std::string_view dotted) {
  uint32_t a = 0;
  EXPECT_TRUE(parse_ipv4(dotted, &a)) << "not an IPv4 address: " << dotted;
  return a;
}

uint16_t free_port() {
  Socket s = Socket::tcp();
  uint16_t port = 0;
  if (bind_ipv4(s.get(), loopback(), 0) != NetError::kOk || !local_endpoint(s.get(), nullptr, &port))
    ADD_FAILURE() << "no ephemeral loopback port to be had";
  return port;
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
