// The gateway's request handler over arbitrary request texts of up to 4095 bytes: no crash,
// no read or write past a buffer, and only the answers the gateway may give. The first
// input byte picks the task's flags, the send limit and the password; the task known to the
// handler has the link hash written in the seeds. Names may be percent-encoded: decoded,
// they pick the Content-Type and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/link_hash.h"
#include "content/piece_store.h"
#include "content/torrent_meta.h"
#include "gateway/http_request.h"

namespace {

using namespace wexa;

class FuzzTask : public GatewayTask, public GatewayTaskSource {
 public:
  FuzzTask() : meta_("fuzz.rmvb", ""), store_(meta_, "/nonexistent/", false) {
    for (size_t i = 0; i < hash_.size(); ++i) hash_[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  uint8_t flags = 0;
  uint8_t gateway_flags() const override { return flags; }
  void count_hit() override {}
  PieceStore& stream_store() override { return store_; }
  GatewayTask* find_gateway_task(const TaskHash& h) override { return h == hash_ ? this : nullptr; }

 private:
  TorrentMeta meta_;
  PieceStore store_;
  TaskHash hash_{};
};

LocalDate fixed_day() { return {2026, 12, 7}; }

bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzTask task;
  if (size < 1 || size > 1 + kHttpRequestMax) return 0;
  task.flags = data[0] & 3;
  HttpRequestEnv env;
  env.tasks = &task;
  env.send_limit = (data[0] & 4) ? 0 : 16;
  env.password = (data[0] & 8) ? "secret" : "";
  env.client_addr_net = 0x0100007F;
  env.today = fixed_day;

  // The worker hands over a zero-terminated copy.
  char text[kHttpRequestMax + 1];
  std::memcpy(text, data + 1, size - 1);
  text[size - 1] = 0;
  static HttpAnswer answer;
  answer_http_request(env, text, size - 1, &answer);

  const std::string_view a = answer.view();
  if (answer.length > kHttpAnswerMax) __builtin_trap();
  switch (answer.kind) {
    case HttpAnswerKind::kDrop:
      if (answer.length != 0 || answer.keep_open) __builtin_trap();
      break;
    case HttpAnswerKind::kNotFound:
      if (a != "HTTP/1.1 404 Not Found\r\n\r\n" || answer.keep_open) __builtin_trap();
      break;
    case HttpAnswerKind::kLocalRedirect:
    case HttpAnswerKind::kErrorRedirect:
      if (!starts(a, "HTTP/1.1 302 Found\r\n") || answer.keep_open) __builtin_trap();
      if (a.substr(a.size() - 4) != "\r\n\r\n") __builtin_trap();
      {
        // The Location line is one line: nothing the client sent adds a header or a body.
        const size_t loc = a.find("\r\nLocation: ");
        if (loc == std::string_view::npos) __builtin_trap();
        if (a.substr(a.find("\r\n", loc + 2)) != "\r\nContent-Length: 0\r\n\r\n") __builtin_trap();
      }
      break;
    case HttpAnswerKind::kBadRequest:
      if (!starts(a, "HTTP/1.1 400 ") || answer.keep_open) __builtin_trap();
      break;
    case HttpAnswerKind::kUriTooLong:
      if (!starts(a, "HTTP/1.1 414 ") || answer.keep_open) __builtin_trap();
      break;
    case HttpAnswerKind::kRangeNotSatisfiable:
      if (!starts(a, "HTTP/1.1 416 ")) __builtin_trap();
      break;
    case HttpAnswerKind::kServe:
      if (!starts(a, "HTTP/1.1 200 OK\r\n") && !starts(a, "HTTP/1.1 206 Partial content\r\n")) __builtin_trap();
      {
        // The type comes from the decoded name, but only ever as one of our own texts.
        const size_t type = a.find("\r\nContent-Type: ");
        if (type == std::string_view::npos) __builtin_trap();
        const std::string_view value = a.substr(type + 16, a.find("\r\n", type + 16) - type - 16);
        if (value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789/.-") != std::string_view::npos ||
            (!starts(value, "video/") && !starts(value, "audio/") && !starts(value, "application")))
          __builtin_trap();
      }
      if (answer.task != &task || answer.start < 0 || answer.start >= answer.end || answer.end > 0xFFFFFFFFll)
        if (!(answer.start == 0 && answer.end == 0)) __builtin_trap();  // total 0: nothing to stream
      break;
  }
  return 0;
}
