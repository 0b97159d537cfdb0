/*
 * Implements the socket layer on POSIX with IPv4 BSD socket calls, using the SocketHandle value
 * directly as the file descriptor. Every failure is reported through errno, and classify() turns
 * errno into NetError. Sockets are created and accepted close-on-exec. Sends are kept from raising
 * SIGPIPE: send_bytes through a flag, send_file_bytes by masking the signal. The buffer floors
 * read the kernel's TCP autotuning ceiling from /proc once per direction. The waits use poll.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace wexa {

// Maps an errno value onto the few NetError classes. A connect still running (EINPROGRESS,
// EALREADY) counts as kWouldBlock, so callers wait for writability. Every unlisted code becomes
// kOther, and kClosed never comes from here.
static NetError classify(int e) {
  switch (e) {
    case 0:
      return NetError::kOk;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY:
      return NetError::kWouldBlock;
    case ECONNRESET:
    case ECONNREFUSED:
    case EPIPE:
    case ECONNABORTED:
    case ENOTCONN:
      return NetError::kReset;
    case ETIMEDOUT:
      return NetError::kTimedOut;
    case EADDRINUSE:
      return NetError::kAddrInUse;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return NetError::kNoResources;
    default:
      return NetError::kOther;
  }
}

NetError last_net_error() { return classify(errno); }
NetError net_error_from_code(int code) { return classify(code); }

static int fd(SocketHandle s) { return static_cast<int>(s); }

static sockaddr_in make_addr(uint32_t addr_net, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr_net;
  a.sin_port = htons(port);
  return a;
}

// On failure socket() returns -1, which equals kInvalidSocket, so the Socket comes back invalid.
Socket Socket::tcp() { return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }
Socket Socket::udp() { return Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// F_DUPFD_CLOEXEC takes the lowest free descriptor and marks it close-on-exec; -1 on failure again
// yields an invalid Socket.
Socket duplicate_socket(SocketHandle s) { return Socket(::fcntl(fd(s), F_DUPFD_CLOEXEC, 0)); }

void Socket::close() {
  if (h_ != kInvalidSocket) {
    ::close(fd(h_));
    // Clearing the handle makes a later close() or the destructor do nothing.
    h_ = kInvalidSocket;
  }
}

bool set_nonblocking(SocketHandle s, bool on) {
  // The flags are read and rewritten so that other status flags keep their values.
  int flags = fcntl(fd(s), F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd(s), F_SETFL, flags) == 0;
}

bool set_reuse_addr(SocketHandle s) {
  int one = 1;
  return setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool set_recv_timeout(SocketHandle s, uint32_t ms) {
  // Splits milliseconds into seconds and microseconds; for example 2500 ms gives 2 s and 500000
  // us.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool set_send_buffer(SocketHandle s, int bytes) {
  return setsockopt(fd(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool set_recv_buffer(SocketHandle s, int bytes) {
  return setsockopt(fd(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

namespace {

// The largest size TCP autotuning grows a buffer to (the third field of tcp_rmem / tcp_wmem),
// read once; 0 when unknown.
int autotune_ceiling(const char* path) {
  // If the file is missing or does not hold three integers, high stays 0.
  int low = 0, initial = 0, high = 0;
  if (FILE* f = std::fopen(path, "r")) {
    if (std::fscanf(f, "%d %d %d", &low, &initial, &high) != 3) high = 0;
    std::fclose(f);
  }
  return high;
}

bool is_stream(int s) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

bool ensure_buffer(int s, int option, int bytes, int tcp_ceiling) {
  // A TCP socket whose autotuning can reach the floor is left untouched. For example, with a
  // ceiling of 6291456 and 4194304 requested it returns true at once. Datagram sockets, and a
  // ceiling below the floor, go on to the size check.
  if (tcp_ceiling >= bytes && is_stream(s)) return true;
  int now = 0;
  socklen_t len = sizeof now;
  // The kernel reports twice the size asked for (its bookkeeping share): what it reports is
  // what the buffer holds.
  if (getsockopt(s, SOL_SOCKET, option, &now, &len) == 0 && now >= bytes) return true;
  // Fixing the size this way turns autotuning off for this buffer.
  return setsockopt(s, SOL_SOCKET, option, &bytes, sizeof bytes) == 0;
}

}  // namespace

bool ensure_send_buffer(SocketHandle s, int bytes) {
  // The function-local static reads the file once, on the first call, and C++ makes that
  // initialisation thread-safe.
  static const int ceiling = autotune_ceiling("/proc/sys/net/ipv4/tcp_wmem");
  return ensure_buffer(fd(s), SO_SNDBUF, bytes, ceiling);
}

bool ensure_recv_buffer(SocketHandle s, int bytes) {
  static const int ceiling = autotune_ceiling("/proc/sys/net/ipv4/tcp_rmem");
  return ensure_buffer(fd(s), SO_RCVBUF, bytes, ceiling);
}

bool set_broadcast(SocketHandle s) {
  int one = 1;
  return setsockopt(fd(s), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0;
}

bool set_no_delay(SocketHandle s) {
  int one = 1;
  return setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool set_reset_on_close(SocketHandle s) {
  const linger lg{1, 0};
  return ::setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
}

NetError bind_ipv4(SocketHandle s, uint32_t addr_net, uint16_t port) {
  sockaddr_in a = make_addr(addr_net, port);
  return ::bind(fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? NetError::kOk : last_net_error();
}

NetError listen_socket(SocketHandle s, int backlog) {
  return ::listen(fd(s), backlog) == 0 ? NetError::kOk : last_net_error();
}

SocketHandle accept_socket(SocketHandle s, uint32_t* addr_net, uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // With a non-blocking listener and nothing pending this returns -1 with errno set, so
  // last_net_error() tells kWouldBlock apart from real failures.
  int c = ::accept4(fd(s), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  if (c < 0) return kInvalidSocket;
  // The out parameters are written only for an accepted connection.
  if (addr_net) *addr_net = a.sin_addr.s_addr;
  if (port) *port = ntohs(a.sin_port);
  return c;
}

NetError connect_ipv4(SocketHandle s, uint32_t addr_net, uint16_t port) {
  sockaddr_in a = make_addr(addr_net, port);
  return ::connect(fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? NetError::kOk : last_net_error();
}

NetError connect_result(SocketHandle s) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears the pending error, so only the first call after a finished
  // connect sees it.
  if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_net_error();
  return classify(err);
}

long send_bytes(SocketHandle s, const void* data, size_t n, bool more) {
  // Without MSG_NOSIGNAL a vanished peer would raise SIGPIPE; instead the call fails with EPIPE,
  // which classify() reports as kReset.
  return static_cast<long>(::send(fd(s), data, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0)));
}

long send_file_bytes(SocketHandle s, int file, uint64_t offset, size_t n) {
  // sendfile() has no MSG_NOSIGNAL: SIGPIPE is held back for the call and a pending one
  // taken away, so that a peer that has gone fails the send like send_bytes().
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The mask changes for this thread only.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  // sendfile advances this local copy, not the file's own offset, so callers move the offset
  // forward by the returned count.
  auto off = static_cast<off_t>(offset);
  ssize_t r = ::sendfile(fd(s), file, &off, n);
  // errno is saved before the signal calls below can overwrite it.
  const int e = errno;
  // A pending SIGPIPE is drained only if this call unblocked the signal; if the caller already had
  // it blocked, the pending signal may belong to the caller. The zero timeout makes sigtimedwait
  // return at once.
  if (r < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec none{};
    sigtimedwait(&pipe_set, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return static_cast<long>(r);
}

long recv_bytes(SocketHandle s, void* buf, size_t n) { return static_cast<long>(::recv(fd(s), buf, n, 0)); }

bool end_sending(SocketHandle s) { return ::shutdown(fd(s), SHUT_WR) == 0; }

long send_to(SocketHandle s, const void* data, size_t n, uint32_t addr_net, uint16_t port) {
  sockaddr_in a = make_addr(addr_net, port);
  return static_cast<long>(::sendto(fd(s), data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a));
}

long recv_from(SocketHandle s, void* buf, size_t n, uint32_t* addr_net, uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  long r = static_cast<long>(::recvfrom(fd(s), buf, n, 0, reinterpret_cast<sockaddr*>(&a), &len));
  if (r >= 0) {
    if (addr_net) *addr_net = a.sin_addr.s_addr;
    if (port) *port = ntohs(a.sin_port);
  }
  return r;
}

bool resolve_host(const std::string& host, uint32_t* addr_net, int* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Guards against a reported success that has no result list to read.
  if (rc == 0 && !res) rc = EAI_NONAME;
  if (rc != 0) {
    // These are getaddrinfo's EAI_* codes, not errno values.
    if (error) *error = rc;
    return false;
  }
  *addr_net = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

static bool endpoint(SocketHandle s, uint32_t* addr_net, uint16_t* port, bool remote) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int r = remote ? getpeername(fd(s), reinterpret_cast<sockaddr*>(&a), &len)
                 : getsockname(fd(s), reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) return false;
  if (addr_net) *addr_net = a.sin_addr.s_addr;
  if (port) *port = ntohs(a.sin_port);
  return true;
}

bool local_endpoint(SocketHandle s, uint32_t* addr_net, uint16_t* port) { return endpoint(s, addr_net, port, false); }
bool remote_endpoint(SocketHandle s, uint32_t* addr_net, uint16_t* port) { return endpoint(s, addr_net, port, true); }

static bool wait_for(SocketHandle s, short what, uint32_t ms) {
  pollfd p{fd(s), what, 0};
  int r;
  do {
    // After EINTR the poll restarts with the full timeout. A timeout (0) or an error gives false.
    // POLLERR or POLLHUP also make r positive, so a failed connect counts as ready.
    r = ::poll(&p, 1, static_cast<int>(ms));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool wait_readable(SocketHandle s, uint32_t ms) { return wait_for(s, POLLIN, ms); }
bool wait_writable(SocketHandle s, uint32_t ms) { return wait_for(s, POLLOUT, ms); }

}  // namespace wexa
