/*
 * Runs one request-reply exchange over a nonblocking loopback TCP socket. Each public call takes
 * one tick-count start, and every wait in send_request and receive is measured against it, so the
 * time-out covers the whole exchange. Both exchange and exchange_into pass through
 * send_and_read_header. exchange then reads the body into a vector bounded by max_reply, while
 * exchange_into fills a fixed buffer and drains the excess. Failures that may leave the stream out
 * of step go through fail, which closes the socket.
 */
#include "protocol/exchange.h"

#include <algorithm>

#include "common/netaddr.h"
#include "platform/ticks.h"
#include "protocol/wire.h"

namespace wexa::control {

namespace {

// Milliseconds left of a time-out that started at `start`; 0 once it has run out.
uint32_t left(uint32_t start, uint32_t timeout_ms) {
  // Unsigned subtraction stays right across a tick counter wrap: start 0xFFFFFF00 and now 0x100
  // give spent 0x200, that is 512 ms.
  uint32_t spent = tick_count() - start;
  return spent >= timeout_ms ? 0 : timeout_ms - spent;
}

}  // namespace

const char* exchange_error_text(ExchangeError e) {
  switch (e) {
    case ExchangeError::kOk: return "ok";
    case ExchangeError::kConnectFailed: return "cannot connect to the server";
    case ExchangeError::kNotConnected: return "not connected";
    case ExchangeError::kSendFailed: return "send failed";
    case ExchangeError::kClosed: return "the server closed the connection";
    case ExchangeError::kTimedOut: return "no reply in time";
    case ExchangeError::kBadReply: return "malformed reply";
    case ExchangeError::kReplyTooLarge: return "reply too large";
    case ExchangeError::kBadRequest: return "request cannot be encoded";
  }
  return "unknown error";
}

ExchangeError ControlConnection::connect(uint16_t port, uint32_t timeout_ms) {
  sock_ = Socket::tcp();
  if (!sock_.valid() || !set_nonblocking(sock_.get(), true)) return fail(ExchangeError::kConnectFailed);
  NetError e = connect_ipv4(sock_.get(), loopback_ipv4(), port);  // the server listens on loopback only
  // kWouldBlock means the connect is under way; writability ends the wait, and connect_result
  // gives its outcome.
  if (e == NetError::kWouldBlock) {
    if (!wait_writable(sock_.get(), timeout_ms)) return fail(ExchangeError::kConnectFailed);
    e = connect_result(sock_.get());
  }
  if (e != NetError::kOk) return fail(ExchangeError::kConnectFailed);
  return ExchangeError::kOk;
}

ExchangeError ControlConnection::receive(uint8_t* out, size_t n, uint32_t start, uint32_t timeout_ms) {
  size_t got = 0;
  while (got < n) {
    long r = recv_bytes(sock_.get(), out + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // 0 is an orderly close by the server; any error other than kWouldBlock is treated as a closed
    // connection too.
    if (r == 0) return fail(ExchangeError::kClosed);
    if (last_net_error() != NetError::kWouldBlock) return fail(ExchangeError::kClosed);
    // Waits only for what remains of the shared time-out, so repeated short reads cannot stretch
    // the exchange past it.
    uint32_t wait = left(start, timeout_ms);
    if (wait == 0 || !wait_readable(sock_.get(), wait)) return fail(ExchangeError::kTimedOut);
  }
  return ExchangeError::kOk;
}

ExchangeError ControlConnection::send_request(std::span<const uint8_t> request, uint32_t start,
                                              uint32_t timeout_ms) {
  // One send call: the server takes whatever a single read returns as the request.
  size_t sent = 0;
  while (sent < request.size()) {
    long r = send_bytes(sock_.get(), request.data() + sent, request.size() - sent);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    // A full send buffer waits for writability within the remaining time; a return of 0 or any
    // other error gives kSendFailed.
    if (r < 0 && last_net_error() == NetError::kWouldBlock) {
      uint32_t wait = left(start, timeout_ms);
      if (wait > 0 && wait_writable(sock_.get(), wait)) continue;
      return fail(ExchangeError::kTimedOut);
    }
    return fail(ExchangeError::kSendFailed);
  }
  return ExchangeError::kOk;
}

ExchangeError ControlConnection::send_and_read_header(std::span<const uint8_t> request, uint32_t start,
                                                      uint32_t timeout_ms, uint8_t (&head)[kHeaderSize],
                                                      uint32_t* length) {
  if (!sock_.valid()) return ExchangeError::kNotConnected;
  if (ExchangeError e = send_request(request, start, timeout_ms); e != ExchangeError::kOk) return e;
  if (ExchangeError e = receive(head, kHeaderSize, start, timeout_ms); e != ExchangeError::kOk) return e;
  Header h;
  read_header(head, &h);  // the 8 bytes are all there
  // A length below 8 would wrap length - kHeaderSize in both callers into a huge size_t.
  if (h.length < kHeaderSize) return fail(ExchangeError::kBadReply);
  *length = h.length;
  return ExchangeError::kOk;
}

ExchangeError ControlConnection::exchange(std::span<const uint8_t> request, std::vector<uint8_t>* reply,
                                          uint32_t timeout_ms, size_t max_reply) {
  // Cleared first, so every failing return leaves reply empty.
  reply->clear();
  const uint32_t start = tick_count();
  uint8_t head[kHeaderSize];
  uint32_t length = 0;
  if (ExchangeError e = send_and_read_header(request, start, timeout_ms, head, &length); e != ExchangeError::kOk)
    return e;
  // Checked before resize, so a large length word allocates nothing; the unread body is left in
  // the stream, hence the close.
  if (length > max_reply) return fail(ExchangeError::kReplyTooLarge);
  reply->assign(head, head + kHeaderSize);
  // resize keeps the header just copied; a length of exactly 8 makes the receive below ask for 0
  // bytes, which succeeds at once.
  reply->resize(length);
  if (ExchangeError e = receive(reply->data() + kHeaderSize, length - kHeaderSize, start, timeout_ms);
      e != ExchangeError::kOk) {
    reply->clear();
    return e;
  }
  return ExchangeError::kOk;
}

ExchangeError ControlConnection::exchange_into(std::span<const uint8_t> request, std::span<uint8_t> data,
                                               ListExtent* extent, uint32_t timeout_ms) {
  *extent = ListExtent{};
  const uint32_t start = tick_count();
  uint8_t head[kHeaderSize];
  uint32_t length = 0;
  if (ExchangeError e = send_and_read_header(request, start, timeout_ms, head, &length); e != ExchangeError::kOk)
    return e;
  const size_t total = length - kHeaderSize;
  // The part that fits goes straight into the caller's buffer, piece by piece.
  const size_t keep = std::min(total, data.size());
  for (size_t got = 0; got < keep;) {
    const size_t n = std::min(kListPiece, keep - got);
    if (ExchangeError e = receive(data.data() + got, n, start, timeout_ms); e != ExchangeError::kOk) return e;
    got += n;
  }
  // The rest is read into a scratch piece and dropped.
  if (keep < total) {
    std::vector<uint8_t> scratch(std::min(kListPiece, total - keep));
    for (size_t got = keep; got < total;) {
      const size_t n = std::min(scratch.size(), total - got);
      if (ExchangeError e = receive(scratch.data(), n, start, timeout_ms); e != ExchangeError::kOk) return e;
      got += n;
    }
  }
  // Set only after the whole body was read; on any failure extent stays as reset above.
  extent->data_length = total;
  extent->stored = keep;
  return ExchangeError::kOk;
}

ExchangeError ControlConnection::call(const Request& request, std::vector<uint8_t>* reply,
                                      uint32_t timeout_ms, size_t max_reply) {
  Result<std::vector<uint8_t>> bytes = encode_request(request);
  // No fail here: nothing was sent, so the connection stays open.
  if (!bytes.ok()) {
    reply->clear();
    return ExchangeError::kBadRequest;
  }
  return exchange(bytes.value, reply, timeout_ms, max_reply);
}

}  // namespace wexa::control
