#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <vector>

#include "platform/net.h"

namespace wexa {

namespace {

// Winsock 2.2 for the whole life of the process, before any socket call of any thread.
struct WinsockUser {
  bool ok = false;
  WinsockUser() {
    WSADATA data{};
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUser() {
    if (ok) WSACleanup();
  }
};
WinsockUser winsock_user;

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

sockaddr_in make_addr(uint32_t addr_net, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr_net;
  a.sin_port = htons(port);
  return a;
}

// Sockets are kernel handles: programs this one starts must not inherit them.
SocketHandle own(SOCKET s) {
  if (s == INVALID_SOCKET) return kInvalidSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

}  // namespace

NetError net_error_from_code(int e) {
  switch (e) {
    case 0:
      return NetError::kOk;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return NetError::kWouldBlock;
    case WSAECONNRESET:
    case WSAECONNREFUSED:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
    case WSAENETRESET:
      return NetError::kReset;
    case WSAETIMEDOUT:
      return NetError::kTimedOut;
    case WSAEADDRINUSE:
    case WSAEACCES:  // a port held exclusively by another socket
      return NetError::kAddrInUse;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return NetError::kNoResources;
    default:
      return NetError::kOther;
  }
}

NetError last_net_error() { return net_error_from_code(WSAGetLastError()); }

Socket Socket::tcp() { return Socket(own(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))); }

Socket Socket::udp() {
  SocketHandle s = own(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (s != kInvalidSocket) {
    // An unreachable port answered with ICMP must not fail the next receive of an unconnected
    // socket: one silent peer would stop the whole datagram loop.
    BOOL off = FALSE;
    DWORD got = 0;
    WSAIoctl(sock(s), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  }
  return Socket(s);
}

Socket duplicate_socket(SocketHandle s) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(sock(s), GetCurrentProcessId(), &info) != 0) return Socket();
  return Socket(own(WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                               0, 0)));
}

void Socket::close() {
  if (h_ != kInvalidSocket) {
    ::closesocket(sock(h_));
    h_ = kInvalidSocket;
  }
}

bool set_nonblocking(SocketHandle s, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(sock(s), FIONBIO, &mode) == 0;
}

// Binding over a port in TIME_WAIT is allowed here without an option; the option of that name
// would let a second listener take a port another socket holds, hiding a taken port.
bool set_reuse_addr(SocketHandle) { return true; }

bool set_recv_timeout(SocketHandle s, uint32_t ms) {
  DWORD v = ms;
  return setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool set_send_buffer(SocketHandle s, int bytes) {
  return setsockopt(sock(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool set_recv_buffer(SocketHandle s, int bytes) {
  return setsockopt(sock(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

// The system sizes stream buffers by itself (autotuning) only while no size has been set:
// a set size that is smaller would cap it, so only a buffer below the size asked for is set.
static bool ensure_buffer(SOCKET s, int option, int bytes) {
  int now = 0;
  int len = sizeof now;
  if (getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&now), &len) == 0 && now >= bytes)
    return true;
  return setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool ensure_send_buffer(SocketHandle s, int bytes) { return ensure_buffer(sock(s), SO_SNDBUF, bytes); }
bool ensure_recv_buffer(SocketHandle s, int bytes) { return ensure_buffer(sock(s), SO_RCVBUF, bytes); }

bool set_broadcast(SocketHandle s) {
  BOOL one = TRUE;
  return setsockopt(sock(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool set_no_delay(SocketHandle s) {
  BOOL one = TRUE;
  return setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool set_reset_on_close(SocketHandle s) {
  const linger lg{1, 0};
  return ::setsockopt(sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg) == 0;
}

NetError bind_ipv4(SocketHandle s, uint32_t addr_net, uint16_t port) {
  sockaddr_in a = make_addr(addr_net, port);
  return ::bind(sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? NetError::kOk : last_net_error();
}

NetError listen_socket(SocketHandle s, int backlog) {
  return ::listen(sock(s), backlog) == 0 ? NetError::kOk : last_net_error();
}

SocketHandle accept_socket(SocketHandle s, uint32_t* addr_net, uint16_t* port) {
  sockaddr_in a{};
  int len = sizeof a;
  SOCKET c = ::accept(sock(s), reinterpret_cast<sockaddr*>(&a), &len);
  if (c == INVALID_SOCKET) return kInvalidSocket;
  // An accepted socket inherits the listener's event selection and with it non-blocking mode;
  // it starts clean, as on the other platforms, until a waiter takes it.
  WSAEventSelect(c, nullptr, 0);
  u_long blocking = 0;
  ioctlsocket(c, FIONBIO, &blocking);
  if (addr_net) *addr_net = a.sin_addr.s_addr;
  if (port) *port = ntohs(a.sin_port);
  return own(c);
}

NetError connect_ipv4(SocketHandle s, uint32_t addr_net, uint16_t port) {
  sockaddr_in a = make_addr(addr_net, port);
  return ::connect(sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? NetError::kOk : last_net_error();
}

NetError connect_result(SocketHandle s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return last_net_error();
  return net_error_from_code(err);
}

long send_bytes(SocketHandle s, const void* data, size_t n, bool) {
  const int part = static_cast<int>(std::min<size_t>(n, 1u << 30));
  int r = ::send(sock(s), static_cast<const char*>(data), part, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

long send_file_bytes(SocketHandle s, int file, uint64_t offset, size_t n) {
  // Read at the offset into a buffer of this thread and send from it; what the socket does not
  // take is read again by the next call at the next offset.
  thread_local std::vector<char> buf(256 * 1024);
  const DWORD want = static_cast<DWORD>(std::min(n, buf.size()));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
  if (!ReadFile(h, buf.data(), want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  if (got == 0) return 0;
  int r = ::send(sock(s), buf.data(), static_cast<int>(got), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

long recv_bytes(SocketHandle s, void* buf, size_t n) {
  const int part = static_cast<int>(std::min<size_t>(n, 1u << 30));
  int r = ::recv(sock(s), static_cast<char*>(buf), part, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

bool end_sending(SocketHandle s) { return ::shutdown(sock(s), SD_SEND) == 0; }

long send_to(SocketHandle s, const void* data, size_t n, uint32_t addr_net, uint16_t port) {
  sockaddr_in a = make_addr(addr_net, port);
  int r = ::sendto(sock(s), static_cast<const char*>(data), static_cast<int>(n), 0,
                   reinterpret_cast<sockaddr*>(&a), sizeof a);
  return r == SOCKET_ERROR ? -1 : r;
}

long recv_from(SocketHandle s, void* buf, size_t n, uint32_t* addr_net, uint16_t* port) {
  sockaddr_in a{};
  int len = sizeof a;
  int r = ::recvfrom(sock(s), static_cast<char*>(buf), static_cast<int>(n), 0,
                     reinterpret_cast<sockaddr*>(&a), &len);
  // A datagram larger than the buffer arrives cut to it, as elsewhere, instead of as an error.
  if (r == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) r = static_cast<int>(n);
  if (r == SOCKET_ERROR) return -1;
  if (addr_net) *addr_net = a.sin_addr.s_addr;
  if (port) *port = ntohs(a.sin_port);
  return r;
}

bool resolve_host(const std::string& host, uint32_t* addr_net, int* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == 0 && !res) rc = WSAHOST_NOT_FOUND;
  if (rc != 0) {
    if (error) *error = rc;
    return false;
  }
  *addr_net = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

static bool endpoint(SocketHandle s, uint32_t* addr_net, uint16_t* port, bool remote) {
  sockaddr_in a{};
  int len = sizeof a;
  int r = remote ? getpeername(sock(s), reinterpret_cast<sockaddr*>(&a), &len)
                 : getsockname(sock(s), reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) return false;
  if (addr_net) *addr_net = a.sin_addr.s_addr;
  if (port) *port = ntohs(a.sin_port);
  return true;
}

bool local_endpoint(SocketHandle s, uint32_t* addr_net, uint16_t* port) { return endpoint(s, addr_net, port, false); }
bool remote_endpoint(SocketHandle s, uint32_t* addr_net, uint16_t* port) { return endpoint(s, addr_net, port, true); }

static bool wait_for(SocketHandle s, bool write, uint32_t ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock(s), &set);
  fd_set fail;
  FD_ZERO(&fail);
  FD_SET(sock(s), &fail);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  // A failed connect shows in the exception set, not the write set.
  int r = ::select(0, write ? nullptr : &set, write ? &set : nullptr, write ? &fail : nullptr, &tv);
  return r > 0;
}

bool wait_readable(SocketHandle s, uint32_t ms) { return wait_for(s, false, ms); }
bool wait_writable(SocketHandle s, uint32_t ms) { return wait_for(s, true, ms); }

}  // namespace wexa
