// The client side of one control connection: connect to the server's control port on
// 127.0.0.1, send one request, read its one reply. Blocking, with a time-out on each
// exchange; any failure closes the connection, since a stream that lost a reply is out of
// step. Shared by wexactl and the manager.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/net.h"
#include "protocol/codes.h"
#include "protocol/requests.h"

namespace wexa::control {

enum class ExchangeError {
  kOk = 0,
  kConnectFailed,   // nothing listens, or the connect ran out of time
  kNotConnected,
  kSendFailed,
  kClosed,          // the server closed the connection (unknown codes and 1047 do this)
  kTimedOut,        // no whole reply within the time-out
  kBadReply,        // a length word below the 8-byte header
  kReplyTooLarge,   // a length word above what the caller allows
  kBadRequest,      // the request value cannot be encoded (nothing was sent)
};

const char* exchange_error_text(ExchangeError e);

class ControlConnection {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 3000;

  ControlConnection() = default;
  ControlConnection(ControlConnection&&) = default;
  ControlConnection& operator=(ControlConnection&&) = default;

  // Connects to 127.0.0.1:port (closing a previous connection first).
  ExchangeError connect(uint16_t port, uint32_t timeout_ms = kDefaultTimeoutMs);
  bool connected() const { return sock_.valid(); }
  void close() { sock_.close(); }

  // Sends the request with one send and reads the reply: the 8-byte header, then as many
  // bytes as its length word announces (at most max_reply, header included). The whole
  // exchange must finish within timeout_ms.
  ExchangeError exchange(std::span<const uint8_t> request, std::vector<uint8_t>* reply,
                         uint32_t timeout_ms = kDefaultTimeoutMs, size_t max_reply = kMaxReplySize);
  // For list replies kept in a caller's fixed buffer: sends the request, reads the 8-byte
  // header, then the data (the bytes after the header) to its end in pieces of at most
  // kListPiece bytes, whatever its length word announces. What fits goes into `data`; the
  // rest is read and dropped, so the stream stays in step and nothing is written past the
  // buffer. The whole exchange must finish within timeout_ms.
  struct ListExtent {
    size_t data_length = 0;  // total length - 8, as the server announced and sent
    size_t stored = 0;       // bytes written into `data`
    bool cut() const { return stored < data_length; }
  };
  static constexpr size_t kListPiece = 102'400;
  ExchangeError exchange_into(std::span<const uint8_t> request, std::span<uint8_t> data, ListExtent* extent,
                              uint32_t timeout_ms = kDefaultTimeoutMs);
  // Encodes the request and exchanges it; kBadRequest (connection kept) when it cannot be
  // encoded.
  ExchangeError call(const Request& request, std::vector<uint8_t>* reply,
                     uint32_t timeout_ms = kDefaultTimeoutMs, size_t max_reply = kMaxReplySize);

 private:
  ExchangeError fail(ExchangeError e) {
    sock_.close();
    return e;
  }
  ExchangeError receive(uint8_t* out, size_t n, uint32_t start, uint32_t timeout_ms);
  ExchangeError send_request(std::span<const uint8_t> request, uint32_t start, uint32_t timeout_ms);
  // Sends the request and reads the reply's header into head; *length is the whole reply's
  // length as the header announces it, never less than the header.
  ExchangeError send_and_read_header(std::span<const uint8_t> request, uint32_t start, uint32_t timeout_ms,
                                     uint8_t (&head)[kHeaderSize], uint32_t* length);

  Socket sock_;
};

}  // namespace wexa::control
