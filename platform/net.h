// IPv4 sockets for every subsystem: TCP and UDP, blocking or not, with errors reduced to the
// few cases callers act on. Addresses are uint32_t in network byte order, ports in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wexa {

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

enum class NetError {
  kOk,
  kWouldBlock,   // nothing to read / no room to send / non-blocking connect still running
  kReset,        // peer reset or refused the connection
  kTimedOut,     // a timed receive or connect ran out
  kAddrInUse,    // bind on a port that is taken
  kClosed,       // orderly close by the peer (a receive of 0 bytes on a stream)
  kNoResources,  // out of descriptors or socket memory: temporary, retry after a pause
  kOther,
};

// The error of the calling thread's last failed socket call.
NetError last_net_error();
// The class of a system error code (as a socket's pending error reports it).
NetError net_error_from_code(int code);

// Owns one socket; closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle h) : h_(h) {}
  ~Socket() { close(); }
  Socket(Socket&& o) noexcept : h_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static Socket tcp();
  static Socket udp();

  SocketHandle get() const { return h_; }
  bool valid() const { return h_ != kInvalidSocket; }
  SocketHandle release() {
    SocketHandle h = h_;
    h_ = kInvalidSocket;
    return h;
  }
  void close();

 private:
  SocketHandle h_ = kInvalidSocket;
};

// A second handle on the same socket (closing one leaves the other open); invalid on error.
Socket duplicate_socket(SocketHandle s);

bool set_nonblocking(SocketHandle s, bool on = true);
bool set_reuse_addr(SocketHandle s);
bool set_recv_timeout(SocketHandle s, uint32_t ms);
bool set_send_buffer(SocketHandle s, int bytes);
bool set_recv_buffer(SocketHandle s, int bytes);
// Buffer floors: the socket's buffer holds at least `bytes` and may grow beyond. A fixed size
// switches the system's buffer autotuning off and caps a TCP connection's window near that
// size whatever the bandwidth-delay product, so a TCP buffer is left to autotuning whenever
// autotuning can grow it to the floor; otherwise (datagram sockets, a lower system ceiling) it
// is set only when it is smaller than the floor. False when the size could not be set.
bool ensure_send_buffer(SocketHandle s, int bytes);
bool ensure_recv_buffer(SocketHandle s, int bytes);
bool set_broadcast(SocketHandle s);
// A TCP socket sends what it is given at once instead of holding small segments back while
// data is unacknowledged (the sender marks what belongs together with send_bytes' `more`).
bool set_no_delay(SocketHandle s);
// Closing the socket then resets the connection (the peer sees kReset) instead of ending it
// in order.
bool set_reset_on_close(SocketHandle s);

// Binds to addr:port (addr 0 = any, port 0 = ephemeral).
NetError bind_ipv4(SocketHandle s, uint32_t addr_net, uint16_t port);
NetError listen_socket(SocketHandle s, int backlog);
// Accepts one connection; returns kInvalidSocket when none is pending or on error.
SocketHandle accept_socket(SocketHandle s, uint32_t* addr_net, uint16_t* port);
// Connects; on a non-blocking socket kWouldBlock means "in progress, wait for writability".
NetError connect_ipv4(SocketHandle s, uint32_t addr_net, uint16_t port);
// The result of a finished non-blocking connect (kOk, kReset, kTimedOut, ...).
NetError connect_result(SocketHandle s);

// Stream I/O: bytes moved, or -1 with last_net_error(); recv returns 0 on orderly close.
// Sends never raise SIGPIPE. `more`: further bytes follow at once, so the stack may hold
// these back to send them in the same segment.
long send_bytes(SocketHandle s, const void* data, size_t n, bool more = false);
long recv_bytes(SocketHandle s, void* buf, size_t n);
// Ends the sending side: the peer reads an orderly close after the bytes already sent, and
// this side may still receive.
bool end_sending(SocketHandle s);
// Sends up to n bytes of an open file from offset on without copying them through the
// caller: bytes sent (0 when the file ends first), or -1 with last_net_error().
long send_file_bytes(SocketHandle s, int file, uint64_t offset, size_t n);
// Datagram I/O.
long send_to(SocketHandle s, const void* data, size_t n, uint32_t addr_net, uint16_t port);
long recv_from(SocketHandle s, void* buf, size_t n, uint32_t* addr_net, uint16_t* port);

// Local / remote endpoint of a socket; false on error.
bool local_endpoint(SocketHandle s, uint32_t* addr_net, uint16_t* port);
bool remote_endpoint(SocketHandle s, uint32_t* addr_net, uint16_t* port);

// The first IPv4 address of a host name, from the system's resolver; false when it does not
// resolve, with the resolver's own non-zero error number in *error when one is given (the
// STUN client reports it).
bool resolve_host(const std::string& host, uint32_t* addr_net, int* error = nullptr);

// Waits until s is readable (or writable) for at most ms; true when ready.
bool wait_readable(SocketHandle s, uint32_t ms);
bool wait_writable(SocketHandle s, uint32_t ms);

}  // namespace wexa
