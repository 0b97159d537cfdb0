/*
 * Wraps the platform socket calls for the STUN client. stun_open_port returns a bound UDP socket,
 * which the caller then passes to stun_send and stun_receive. Each function turns a failure into
 * false plus one log line chosen by the error number. None of them keeps state between calls.
 */
#include "nat/stun_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/log.h"
#include "common/netaddr.h"

namespace wexa {

namespace {

// Compares a raw errno value with a std::errc condition by its number.
bool is(int e, std::errc code) { return e == static_cast<int>(code); }

}  // namespace

SocketHandle stun_open_port(uint16_t port, uint32_t interface_addr, bool verbose) {
  Socket s = Socket::udp();
  if (!s.valid()) {
    log_error("Could not create a UDP socket:%d", errno);
    return kInvalidSocket;
  }
  if (bind_ipv4(s.get(), ipv4_net(interface_addr), port) != NetError::kOk) {
    // errno is saved at once, since the logging calls that follow may overwrite it.
    int e = errno;
    if (is(e, std::errc::address_in_use)) {
      log_warn("Port %u for receiving UDP is in use", unsigned{port});
    } else if (is(e, std::errc::address_not_available)) {
      if (verbose) log_info("Cannot assign requested address");
    } else {
      log_error("Could not bind UDP receive port Error=%d %s", e, std::strerror(e));
    }
    return kInvalidSocket;
  }
  // Ownership leaves the Socket here; on every earlier return its destructor closes it.
  return s.release();
}

bool stun_receive(SocketHandle s, uint8_t* buf, size_t* len, StunAddress* from, bool verbose) {
  *len = 0;
  uint32_t addr_net = 0;
  uint16_t port = 0;
  long n = recv_from(s, buf, kStunBufferSize, &addr_net, &port);
  if (n < 0) {
    int e = errno;
    // Would-block is a normal outcome on a non-blocking socket, so it is not logged.
    if (last_net_error() == NetError::kWouldBlock) return false;  // woken for nothing: read later
    if (is(e, std::errc::not_a_socket) || is(e, std::errc::bad_file_descriptor))
      log_warn("Error fd not a socket");
    else if (is(e, std::errc::connection_reset) || is(e, std::errc::connection_refused))
      log_warn("Error connection reset - host not reachable");
    else
      log_warn("Socket Error=%d", e);
    return false;
  }
  if (n == 0) {
    log_warn("socket closed? zero len");
    return false;
  }
  *len = static_cast<size_t>(n);
  // recv_from reports the sender's address in network order; StunAddress holds it in host order.
  from->addr = ipv4_host(addr_net);
  from->port = port;
  if (verbose) log_info("Received stun message: %zu bytes", *len);
  return true;
}

bool stun_send(SocketHandle s, const uint8_t* data, size_t len, const StunAddress& dest, bool verbose) {
  long n = send_to(s, data, len, ipv4_net(dest.addr), dest.port);
  if (n < 0) {
    int e = errno;
    if (last_net_error() == NetError::kWouldBlock) return false;  // woken for nothing: read later
    if (is(e, std::errc::address_family_not_supported))
      log_warn("err EAFNOSUPPORT in send");
    else
      log_warn("err %d in send", e);
    return false;
  }
  if (n == 0) {
    log_warn("no data sent in send");
    return false;
  }
  // A partial datagram send counts as a failure like any other.
  if (static_cast<size_t>(n) != len) {
    log_warn("only %ld out of %zu bytes sent", n, len);
    return false;
  }
  return true;
}

}  // namespace wexa
