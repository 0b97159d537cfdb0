// Loopback addresses and ports for tests: every test talks to 127.0.0.0/8 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace wexa::test {

// 127.0.0.1 in network byte order, as the socket calls take it.
uint32_t loopback();
// 127.0.0.<last>: every address of 127/8 reaches this machine, so tests may tell peers apart
// by address.
uint32_t loopback_host(uint8_t last);
// A dotted IPv4 address in network byte order; text that is not one fails the test.
uint32_t ip(std::string_view dotted);

// A loopback port free for TCP and UDP right now, below the system's ephemeral range and never
// the same twice in one process. Another process may still take it before the test binds it;
// tests that can bind port 0 themselves should.
uint16_t free_port();
// True when something accepts TCP connections on 127.0.0.1:port.
bool can_connect(uint16_t port);

// Sends every byte on a blocking stream socket; false when the connection failed first.
bool send_all(SocketHandle s, const void* data, size_t n);
inline bool send_all(SocketHandle s, const std::vector<uint8_t>& bytes) {
  return send_all(s, bytes.data(), bytes.size());
}

}  // namespace wexa::test
