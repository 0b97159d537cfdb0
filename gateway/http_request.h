// The gateway's request handler: what one received request means and what is answered.
// It decides and builds the answer; the connection table (http_gateway.h) sends it, keeps or
// closes the connection and, for a served request, streams the file from the answer's start
// up to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content/gateway_task.h"

namespace wexa {

// A request is at most this many bytes (one receive).
constexpr size_t kHttpRequestMax = 4095;
// Redirect answers and the path copied into them are built in buffers of this size; a path
// that does not fit is answered 414.
constexpr size_t kHttpAnswerMax = 1024;

struct LocalDate {
  int year = 0;   // four digits
  int month = 0;  // 1-12
  int day = 0;    // 1-31
};
// The server's local date now.
LocalDate local_date_today();

// The keycode a client needs today for a keycode-flagged task: MD5 (lower-case hex) of
// password, dotted address, year, month and day, the numbers without leading zeros.
std::string_view keycode_for(std::string_view password, uint32_t client_addr_net,
                             const LocalDate& date, char out[33]);

// Everything a request is judged by besides its text.
struct HttpRequestEnv {
  GatewayTaskSource* tasks = nullptr;  // null: no task is ever found
  uint16_t send_limit = 16;            // HTTP send limit; 0 switches direct streaming off
  std::string_view password;           // anti-leech password, may be empty
  uint32_t client_addr_net = 0;        // the connection's peer address
  LocalDate (*today)() = local_date_today;
};

enum class HttpAnswerKind {
  kDrop,            // not HTTP: nothing is sent, the connection is closed
  kNotFound,        // 404
  kLocalRedirect,   // 302 to the local player
  kErrorRedirect,   // 302 to an error host
  kServe,           // 200 or 206
  kRangeNotSatisfiable,  // 416
  kUriTooLong,      // 414
  kBadRequest,      // 400: a CR or LF in the path
};

struct HttpAnswer {
  HttpAnswerKind kind = HttpAnswerKind::kDrop;
  bool keep_open = false;
  int error_host = 0;            // 1 to 4 for kErrorRedirect
  GatewayTask* task = nullptr;   // the served task (kServe)
  bool stream = false;           // kServe of a GET: file data follows
  int64_t start = 0;             // first byte to stream (offset in the stream file)
  int64_t end = 0;               // one past the last byte to stream
  size_t length = 0;             // bytes of text to send
  char text[kHttpAnswerMax];
  std::string_view view() const { return {text, length}; }
};

// Judges the request text (len bytes; the handler reads it as a zero-terminated text, so
// nothing after a zero byte counts). For a served GET it has already given the start to the
// task's stream start; for a local redirect it has counted the hit.
void answer_http_request(const HttpRequestEnv& env, const char* text, size_t len, HttpAnswer* out);

}  // namespace wexa
