/*
 * Binds one UDP socket and hands each received datagram to the index server, which answers through
 * a sender wrapping that same socket. open() must succeed before run(). run() loops until the stop
 * flag is set, expiring idle clients after every receive or timeout and logging counters
 * periodically.
 */
#include "index/index_loop.h"

#include <cstdio>

#include "common/log.h"
#include "common/netaddr.h"
#include "platform/ticks.h"
#include "protocol/index_wire.h"

namespace wexa {

namespace {

// Adapts the loop's socket to the server's send interface: the server decides the answers, and
// this only puts them on the wire.
class SocketSender : public IndexSender {
 public:
  explicit SocketSender(SocketHandle s) : s_(s) {}
  void send(uint32_t addr, uint16_t port, const uint8_t* p, size_t n) override {
    // A full send buffer loses the answer; the client resends its request.
    send_to(s_, p, n, addr, port);
  }

 private:
  SocketHandle s_;
};

}  // namespace

bool IndexLoop::open(uint32_t addr_net, uint16_t port) {
  sock_ = Socket::udp();
  if (!sock_.valid()) {
    log_error("WexaIndex: cannot create a UDP socket");
    return false;
  }
  if (NetError e = bind_ipv4(sock_.get(), addr_net, port); e != NetError::kOk) {
    log_error("WexaIndex: cannot bind UDP %s:%u%s", ipv4_text(addr_net).c_str(), port,
              e == NetError::kAddrInUse ? " (in use)"
              : port < 1024             ? " (needs root)"
                                        : "");
    sock_.close();
    return false;
  }
  // The 200 ms timeout bounds how long a quiet socket delays the stop check and expiry.
  set_recv_timeout(sock_.get(), 200);
  uint32_t a = 0;
  // Reads back the bound port, so port 0 yields the one the system chose.
  local_endpoint(sock_.get(), &a, &port_);
  return true;
}

void IndexLoop::run(uint32_t report_ms) {
  SocketSender out(sock_.get());
  uint8_t buf[index_wire::kMaxDatagram + 1];
  uint32_t last_report = tick_count();
  while (!stop_) {
    uint32_t addr = 0;
    uint16_t port = 0;
    // One byte more than the largest message, so an oversized datagram shows as such.
    long n = recv_from(sock_.get(), buf, sizeof buf, &addr, &port);
    const uint32_t now = tick_count();
    // A negative count (timeout or error) skips handling but still reaches expiry.
    if (n >= 0) server_.handle(buf, static_cast<size_t>(n), addr, port, now, out);
    server_.expire(now);
    // Unsigned subtraction keeps the interval right across tick-count wrap.
    if (report_ms != 0 && now - last_report >= report_ms) {
      last_report = now;
      const IndexCounters& c = server_.counters();
      log_info(
          "WexaIndex: %zu clients, %zu tasks, %llu datagrams, %llu answered, %llu ignored, "
          "%llu expired",
          server_.client_count(), server_.task_count(), static_cast<unsigned long long>(c.datagrams),
          static_cast<unsigned long long>(c.answered), static_cast<unsigned long long>(c.ignored),
          static_cast<unsigned long long>(c.expired));
    }
  }
}

}  // namespace wexa
