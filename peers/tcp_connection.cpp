/*
 * Carries the peer wire over a nonblocking TCP socket, for connections we open and for sockets the
 * listener accepted. Reading fills the FrameReader in_ and hands complete messages to drain().
 * Sending goes through push() under send_m_: bytes are written at once while nothing waits,
 * otherwise they are queued in pending_, and on_writable later flushes that queue in order. A
 * FileSpan lets a message's file bytes follow its header bytes in the same entry. on_timer closes
 * idle links and accepted links whose handshakes do not finish in time. TcpListener binds, listens
 * and accepts in a loop, and hands each socket to its callback.
 */
#include "peers/tcp_connection.h"

#include "peers/connection_group.h"
#include "platform/ticks.h"
#include "platform/waiter.h"

namespace wexa {

TcpConnection::TcpConnection(std::unique_ptr<PeerInfo> peer, PeerHandler* task,
                             ConnectAttempt attempt)
    : Connection(Socket::tcp(), std::move(peer), task),
      outgoing_(true),
      created_(last_activity_.load()) {
  attempt_ = std::move(attempt);
  // Socket::tcp() may fail; connect() then returns false.
  if (sock_.valid()) {
    set_nonblocking(sock_.get());
    ensure_recv_buffer(sock_.get(), kRecvBuffer);
    ensure_send_buffer(sock_.get(), kSendBufferOutgoing);
    set_no_delay(sock_.get());
  }
}

TcpConnection::TcpConnection(Socket accepted, uint32_t addr, uint16_t port, PeerHandler* router,
                             uint32_t handshake_ms)
    : Connection(std::move(accepted), addr, port, router, nullptr),
      outgoing_(false),
      handshake_ms_(handshake_ms),
      created_(last_activity_.load()) {
  // On an accepted link the remote side speaks first, so the reader waits for its handshake.
  in_.expect_handshake();
  if (sock_.valid()) {
    set_nonblocking(sock_.get());
    ensure_recv_buffer(sock_.get(), kRecvBuffer);
    ensure_send_buffer(sock_.get(), kSendBufferAccepted);
    set_no_delay(sock_.get());
  }
}

uint32_t TcpConnection::interest() const { return kNetRead | kNetConnect | kNetClose | kNetWrite; }

bool TcpConnection::connect() {
  // Set before the checks, so needs_connect() turns false even when the connect fails, and the
  // connect is not issued again.
  connect_issued_ = true;
  if (!sock_.valid() || !peer_) return false;
  NetError e = connect_ipv4(sock_.get(), peer_->addr_net, peer_->port);
  // kWouldBlock means the connect is in progress; its outcome arrives later as a connect or close
  // event.
  return e == NetError::kOk || e == NetError::kWouldBlock;
}

// Reads until the socket would block, the buffer fills or the peer closes, then drains. When a
// full buffer was emptied by drain it reads again. After end of stream the bytes already read are
// still drained before false is returned.
bool TcpConnection::on_readable(uint32_t now) {
  bool peer_gone = false;
  for (;;) {
    bool full = false;
    while (!peer_gone) {
      std::span<uint8_t> room = in_.space();
      if (room.empty()) {
        full = true;  // take messages out, then read on
        break;
      }
      long n = recv_bytes(sock_.get(), room.data(), room.size());
      if (n > 0) {
        in_.commit(static_cast<size_t>(n));
      } else if (n == 0) {
        peer_gone = true;
      } else if (last_net_error() == NetError::kWouldBlock) {
        break;
      } else {
        return false;
      }
    }
    if (!drain(in_, now)) return false;
    // A handler closed the link during drain, so reading stops here.
    if (closed()) return true;
    // A full buffer that drain() could not empty holds a message it refused.
    if (!full || in_.space().empty()) break;
  }
  return !peer_gone;
}

bool TcpConnection::on_writable() {
  std::lock_guard<std::mutex> g(send_m_);
  // A kQueued flush still returns true: the rest goes out on a later writable event.
  return flush_pending() != SendResult::kFailed;
}

bool TcpConnection::wants_write() const {
  std::lock_guard<std::mutex> g(send_m_);
  return !pending_.empty();
}

long TcpConnection::write_file(const FileSpan& f) {
  long w = send_file_bytes(sock_.get(), f.file->fd(), f.offset, f.length);
  if (w > 0) return w;
  // The file ending before the span does would leave the message short: fail the link.
  if (w < 0 && last_net_error() == NetError::kWouldBlock) return 0;
  return -1;
}

TcpConnection::SendResult TcpConnection::fail() {
  // Failure is final: the queue is dropped, and every later push or flush returns kFailed at once.
  send_failed_ = true;
  pending_.clear();
  pending_bytes_ = 0;
  return SendResult::kFailed;
}

TcpConnection::SendResult TcpConnection::write_out(const uint8_t* p, size_t n, size_t* done, FileSpan* f) {
  while (*done < n) {
    // The last argument tells write_some whether file bytes follow. Example: n=100 and the socket
    // takes 60 before it would block, so *done=60 and kQueued is returned.
    long w = write_some(p + *done, n - *done, f->length > 0);
    if (w < 0) return SendResult::kFailed;
    if (w == 0) return SendResult::kQueued;
    *done += static_cast<size_t>(w);
  }
  while (f->length > 0) {
    long w = write_file(*f);
    if (w < 0) return SendResult::kFailed;
    if (w == 0) return SendResult::kQueued;
    // Offset and length advance, so a later flush resumes at the first unsent file byte.
    f->offset += static_cast<uint64_t>(w);
    f->length -= static_cast<uint32_t>(w);
  }
  return SendResult::kDone;
}

TcpConnection::SendResult TcpConnection::push(const uint8_t* p, size_t n, const FileSpan* file) {
  if (send_failed_) return SendResult::kFailed;
  FileSpan rest = file ? *file : FileSpan{};
  size_t done = 0;
  // Writing directly only while nothing waits keeps these bytes behind the ones already queued.
  if (pending_.empty()) {
    const SendResult r = write_out(p, n, &done, &rest);
    if (r == SendResult::kFailed) return fail();
    if (r == SendResult::kDone) return r;
  }
  const size_t left = n - done;
  // Example: 4,190,000 bytes waiting plus a 13-byte header and a 16,384-byte block makes
  // 4,206,397, which is over 4 MiB (4,194,304), so the link fails.
  if (pending_bytes_ + left + rest.length > kPendingLimit) return fail();
  // Bytes join the last entry while no file bytes follow it there.
  if (pending_.empty() || pending_.back().file.length > 0) pending_.emplace_back();
  Pending& last = pending_.back();
  last.bytes.insert(last.bytes.end(), p + done, p + n);
  last.file = std::move(rest);
  pending_bytes_ += left + last.file.length;
  return SendResult::kQueued;
}

TcpConnection::SendResult TcpConnection::flush_pending() {
  if (send_failed_) return SendResult::kFailed;
  while (!pending_.empty()) {
    Pending& e = pending_.front();
    // This is what the front entry still owes; the difference after write_out is what went out,
    // which keeps pending_bytes_ right across partial sends.
    const size_t before = e.bytes.size() - e.sent + e.file.length;
    const SendResult r = write_out(e.bytes.data(), e.bytes.size(), &e.sent, &e.file);
    pending_bytes_ -= before - (e.bytes.size() - e.sent + e.file.length);
    if (r != SendResult::kDone) return r == SendResult::kFailed ? fail() : r;
    pending_.pop_front();
  }
  return SendResult::kDone;
}

long TcpConnection::send(const uint8_t* p, size_t n) {
  SendResult r;
  {
    std::lock_guard<std::mutex> g(send_m_);
    if (closed() || !sock_.valid()) return -1;
    r = push(p, n, nullptr);
  }
  if (r == SendResult::kFailed) return -1;
  // The group watches for writability from its next pass on.
  if (r == SendResult::kQueued && group_) group_->wake();
  // Queued bytes still count as sent; only a closed or failed link, or one over kPendingLimit,
  // gives -1.
  return static_cast<long>(n);
}

long TcpConnection::send_file(const uint8_t* p, size_t n, const FileSpan& span) {
  // A span with a length needs a file to read from.
  if (!span.file && span.length > 0) return -1;
  SendResult r;
  {
    std::lock_guard<std::mutex> g(send_m_);
    if (closed() || !sock_.valid()) return -1;
    r = push(p, n, &span);
  }
  if (r == SendResult::kFailed) return -1;
  if (r == SendResult::kQueued && group_) group_->wake();
  return static_cast<long>(n + span.length);
}

void TcpConnection::on_timer(uint32_t now) {
  // A stranger that opens a connection and says nothing useful holds a slot and a socket.
  const bool unshaken = !outgoing_ && state() != kBoth;
  // Unsigned subtraction stays right when the tick counter wraps. Example: an accepted link still
  // short of both handshakes 10,001 ms after creation is closed.
  if (now - last_activity_.load() > kIdleMs || (unshaken && now - created_ > handshake_ms_)) {
    close();
    return;
  }
  in_.release_if_empty();
}

TcpListener::TcpListener(uint16_t port, AcceptFn on_accept)
    : Connection(Socket::tcp(), 0, port, nullptr, nullptr), on_accept_(std::move(on_accept)) {}

uint32_t TcpListener::interest() const { return kNetAccept; }

bool TcpListener::connect() {
  if (!sock_.valid()) {
    error_ = NetError::kOther;
    return false;
  }
  set_reuse_addr(sock_.get());
  set_nonblocking(sock_.get());
  // Address 0 binds every interface; the port may be 0, in which case the system picks one.
  error_ = bind_ipv4(sock_.get(), 0, port_);
  if (error_ == NetError::kOk) error_ = listen_socket(sock_.get(), kBacklog);
  if (error_ != NetError::kOk) return false;
  uint32_t addr = 0;
  uint16_t bound = 0;
  // The picked port is read back, so port() reports it; if the lookup fails, port_ keeps the
  // requested value.
  if (local_endpoint(sock_.get(), &addr, &bound)) port_ = bound;
  return true;
}

void TcpListener::on_accept() {
  for (;;) {
    uint32_t addr = 0;
    uint16_t port = 0;
    // Accepts until the call fails, which drains a whole burst of connects in one event.
    SocketHandle h = accept_socket(sock_.get(), &addr, &port);
    if (h == kInvalidSocket) {
      // Nothing pending, a client that gave up, or a shortage that pauses the listener.
      pause_.failed(last_net_error(), tick_count());
      return;
    }
    pause_.succeeded();
    // The Socket takes ownership of the handle before it is passed on.
    Socket s(h);
    if (on_accept_) on_accept_(std::move(s), addr, port);
  }
}

}  // namespace wexa
