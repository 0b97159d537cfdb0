#include "nat/stun_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/bytes.h"

namespace wexa {

namespace {

bool is(int e, std::errc code) { return e == static_cast<int>(code); }

}  // namespace

uint32_t stun_to_net(uint32_t host_order) {
  uint8_t b[4];
  store_be32(b, host_order);
  uint32_t n;
  std::memcpy(&n, b, 4);
  return n;
}

uint32_t stun_to_host(uint32_t net_order) {
  uint8_t b[4];
  std::memcpy(b, &net_order, 4);
  return load_be32(b);
}

SocketHandle stun_open_port(uint16_t port, uint32_t interface_addr, bool verbose) {
  Socket s = Socket::udp();
  if (!s.valid()) {
    std::printf("Could not create a UDP socket:%d\n", errno);
    return kInvalidSocket;
  }
  if (bind_ipv4(s.get(), stun_to_net(interface_addr), port) != NetError::kOk) {
    int e = errno;
    if (is(e, std::errc::address_in_use)) {
      std::printf("Port %u for receiving UDP is in use\n", unsigned{port});
    } else if (is(e, std::errc::address_not_available)) {
      if (verbose) std::printf("Cannot assign requested address\n");
    } else {
      std::printf("Could not bind UDP receive port Error=%d %s\n", e, std::strerror(e));
    }
    return kInvalidSocket;
  }
  return s.release();
}

bool stun_receive(SocketHandle s, uint8_t* buf, size_t* len, StunAddress* from, bool verbose) {
  *len = 0;
  uint32_t addr_net = 0;
  uint16_t port = 0;
  long n = recv_from(s, buf, kStunBufferSize, &addr_net, &port);
  if (n < 0) {
    int e = errno;
    if (last_net_error() == NetError::kWouldBlock) return false;  // woken for nothing: read later
    if (is(e, std::errc::not_a_socket) || is(e, std::errc::bad_file_descriptor))
      std::fprintf(stderr, "Error fd not a socket\n");
    else if (is(e, std::errc::connection_reset) || is(e, std::errc::connection_refused))
      std::fprintf(stderr, "Error connection reset - host not reachable\n");
    else
      std::fprintf(stderr, "Socket Error=%d\n", e);
    return false;
  }
  if (n == 0) {
    std::fprintf(stderr, "socket closed? zero len\n");
    return false;
  }
  *len = static_cast<size_t>(n);
  from->addr = stun_to_host(addr_net);
  from->port = port;
  if (verbose) std::printf("Received stun message: %zu bytes\n", *len);
  return true;
}

bool stun_send(SocketHandle s, const uint8_t* data, size_t len, const StunAddress& dest, bool verbose) {
  long n = send_to(s, data, len, stun_to_net(dest.addr), dest.port);
  if (n < 0) {
    int e = errno;
    if (last_net_error() == NetError::kWouldBlock) return false;  // woken for nothing: read later
    if (is(e, std::errc::address_family_not_supported))
      std::printf("err EAFNOSUPPORT in send\n");
    else
      std::printf("err %d in send\n", e);
    return false;
  }
  if (n == 0) {
    std::printf("no data sent in send\n");
    return false;
  }
  if (static_cast<size_t>(n) != len) {
    std::printf("only %ld out of %zu bytes sent\n", n, len);
    return false;
  }
  return true;
}

}  // namespace wexa
