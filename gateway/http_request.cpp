#include "gateway/http_request.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/digest.h"
#include "common/gateway_hosts.h"
#include "common/link_hash.h"
#include "common/media_types.h"
#include "common/netaddr.h"
#include "common/percent_encoding.h"
#include "content/piece_store.h"
#include "platform/ascii.h"
#include "platform/ticks.h"

namespace wexa {
namespace {

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\n\r\n";
constexpr std::string_view kRedirectHead =
    "HTTP/1.1 302 Found\r\nServer: Wexa Server/1.0\r\nConnection: close\r\nCache-Control: no-cache\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nServer: Wexa Server/1.0\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kUriTooLong =
    "HTTP/1.1 414 URI Too Long\r\nServer: Wexa Server/1.0\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr size_t npos = std::string_view::npos;

void hex_lower(const Md5Digest& d, char out[33]) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  out[32] = 0;
}

// Leading decimal digits at pos (none: 0), saturating at 2^32 - 1 since every number of a
// link or range is 32-bit. *after: the first byte that is not a digit.
uint64_t read_number(std::string_view t, size_t pos, size_t* after = nullptr) {
  uint64_t v = 0;
  while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(t[pos] - '0'), UINT32_MAX);
    ++pos;
  }
  if (after) *after = pos;
  return v;
}

void set_text(HttpAnswer* a, std::string_view s) {
  const size_t n = std::min(s.size(), sizeof a->text);
  std::memcpy(a->text, s.data(), n);
  a->length = n;
}

void not_found(HttpAnswer* a) {
  a->kind = HttpAnswerKind::kNotFound;
  a->keep_open = false;
  set_text(a, kNotFound);
}

void error_redirect(HttpAnswer* a, int host) {
  a->kind = HttpAnswerKind::kErrorRedirect;
  a->error_host = host;
  a->keep_open = false;
  const std::string_view h = error_host(host);
  int n = std::snprintf(a->text, sizeof a->text, "%.*sLocation: http://%.*s/\r\nContent-Length: 0\r\n\r\n",
                        static_cast<int>(kRedirectHead.size()), kRedirectHead.data(),
                        static_cast<int>(h.size()), h.data());
  a->length = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof a->text) - 1));
}

// The path as sent (from the '/' before total up to the first " HTTP/1"), with "save=false"
// for a no-save task and the checksum of everything before it.
void local_redirect(HttpAnswer* a, std::string_view t, size_t path_start, GatewayTask* task) {
  if (!task) return not_found(a);
  size_t end = t.find(" HTTP/1", path_start);
  if (end == npos) end = t.size();
  const std::string_view sent = t.substr(path_start, end - path_start);
  const bool no_save = has_flag(task->gateway_flags(), TaskFlag::kNoSave);

  constexpr std::string_view kSave = "save=false";
  constexpr std::string_view kChecksum = "checksum=";
  constexpr std::string_view kTail = "\r\nContent-Length: 0\r\n\r\n";
  // Path copy: path, "&save=false", "&checksum=" and 32 digits, and its terminating zero.
  const size_t path_len = sent.size() + (no_save ? 1 + kSave.size() : 0) + 1 + kChecksum.size() + 32;
  const size_t answer_len = kRedirectHead.size() + 10 + kLocalPlayerUrl.size() + path_len + kTail.size();
  if (path_len + 1 > kHttpAnswerMax || answer_len + 1 > kHttpAnswerMax) {
    a->kind = HttpAnswerKind::kUriTooLong;
    a->keep_open = false;
    return set_text(a, kUriTooLong);
  }

  char path[kHttpAnswerMax];
  size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(path + n, s.data(), s.size());
    n += s.size();
  };
  put(sent);
  if (no_save) {
    put(std::string_view(path, n).find('?') != npos ? "&" : "?");
    put(kSave);
  }
  char sum[33];
  hex_lower(md5(path, n), sum);
  put(std::string_view(path, n).find('?') != npos ? "&" : "?");
  put(kChecksum);
  put(std::string_view(sum, 32));

  a->kind = HttpAnswerKind::kLocalRedirect;
  a->keep_open = false;
  int m = std::snprintf(a->text, sizeof a->text, "%.*sLocation: %.*s%.*s%.*s",
                        static_cast<int>(kRedirectHead.size()), kRedirectHead.data(),
                        static_cast<int>(kLocalPlayerUrl.size()), kLocalPlayerUrl.data(),
                        static_cast<int>(n), path, static_cast<int>(kTail.size()), kTail.data());
  a->length = static_cast<size_t>(std::clamp(m, 0, static_cast<int>(sizeof a->text) - 1));
  task->count_hit();
}

// 200, 206 or 416 for a task that is to be served. The range forms read are "bytes=a",
// "bytes=a-", "bytes=a-b" and "bytes=-n"; only the first range of a list counts.
// The type the name's extension stands for, read from the name as decoded (a link's name is
// percent-encoded); the gateway's old texts for other names. The decoded name only picks the
// type: the file served is the link hash's, whatever the name says.
std::string_view content_type(std::string_view name, bool ranged) {
  char decoded[kHttpRequestMax];
  const std::string_view type =
      media_type_for_name(std::string_view(decoded, percent_decode(name, decoded, sizeof decoded)));
  if (!type.empty()) return type;
  return ranged ? "application/vnd.rn-realmedia" : "application";
}

void serve(HttpAnswer* a, std::string_view t, std::string_view name, uint32_t total, GatewayTask* task, bool head) {
  // A total past the end of the file would promise bytes that never come and leave the
  // client waiting on a stream that cannot end; a smaller total is served as the link says.
  // A file whose size is not known yet (no torrent) cannot be judged.
  PieceStore& store = task->stream_store();
  const size_t file = store.stream_file();
  if (file < store.file_count() && total > store.file_length(file)) return not_found(a);

  size_t r = t.find("Range: bytes=");
  if (r != npos) {
    r += 13;
  } else if ((r = t.find("Range:bytes=")) != npos) {
    r += 12;
  }
  const bool ranged = r != npos;
  uint64_t start = 0;
  uint64_t last = total == 0 ? 0 : uint64_t{total} - 1;  // inclusive
  bool satisfiable = true;
  if (ranged) {
    if (r < t.size() && t[r] == '-') {
      size_t after = 0;
      const uint64_t n = read_number(t, r + 1, &after);
      if (after == r + 1 || n == 0) satisfiable = false;
      else start = n >= total ? 0 : total - n;
    } else {
      size_t after = 0;
      start = read_number(t, r, &after);
      if (after + 1 < t.size() && t[after] == '-' && t[after + 1] >= '0' && t[after + 1] <= '9') {
        const uint64_t b = read_number(t, after + 1);
        if (b >= start) last = std::min(last, b);  // an end before the start is ignored
      }
    }
    if (start >= total) satisfiable = false;
  }

  if (!satisfiable) {
    a->kind = HttpAnswerKind::kRangeNotSatisfiable;
    a->keep_open = true;
    int n = std::snprintf(a->text, sizeof a->text,
                          "HTTP/1.1 416 Range Not Satisfiable\r\nServer: Wexa Server/1.0\r\n"
                          "Connection: Keep-Alive\r\nContent-Range: bytes */%u\r\nContent-Length: 0\r\n\r\n",
                          total);
    a->length = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof a->text) - 1));
    return;
  }

  a->kind = HttpAnswerKind::kServe;
  a->keep_open = true;
  a->task = task;
  a->stream = !head;
  a->start = static_cast<int64_t>(start);
  a->end = ranged ? static_cast<int64_t>(last) + 1 : int64_t{total};
  const std::string_view type = content_type(name, ranged);
  const int type_len = static_cast<int>(type.size());
  int n;
  if (ranged) {
    n = std::snprintf(a->text, sizeof a->text,
                      "HTTP/1.1 206 Partial content\r\nServer: Wexa Server/1.0\r\n"
                      "Content-Type: %.*s\r\nCache-Control: no-cache\r\n"
                      "pragma: no-cache\r\nConnection: Keep-Alive\r\nContent-Length: %u\r\n"
                      "Content-Range: bytes %u-%u/%u\r\n\r\n",
                      type_len, type.data(), static_cast<uint32_t>(last - start + 1), static_cast<uint32_t>(start),
                      static_cast<uint32_t>(last), total);
  } else {
    n = std::snprintf(a->text, sizeof a->text,
                      "HTTP/1.1 200 OK\r\nServer: Wexa Server/1.0\r\nContent-Type: %.*s\r\n"
                      "Connection: Keep-Alive\r\nCache-Control: no-cache\r\npragma: no-cache\r\n"
                      "Accept-Ranges: bytes\r\nContent-Length: %u\r\n\r\n",
                      type_len, type.data(), total);
  }
  a->length = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof a->text) - 1));
  if (a->stream) task->stream_store().stream_start(a->start);
}

enum class ClientClass { kUnclassified, kBrowser, kRealMedia, kTagged };

}  // namespace

LocalDate local_date_today() {
  time_t now = ::time(nullptr);
  tm parts{};
  local_time(now, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::string_view keycode_for(std::string_view password, uint32_t client_addr_net, const LocalDate& date,
                             char out[33]) {
  const std::string addr = ipv4_text(client_addr_net);
  char text[96];
  int n = password.empty()
              ? std::snprintf(text, sizeof text, "%s%d%d%d", addr.c_str(), date.year, date.month, date.day)
              : std::snprintf(text, sizeof text, "%.*s%s%d%d%d", static_cast<int>(password.size()),
                              password.data(), addr.c_str(), date.year, date.month, date.day);
  n = std::clamp(n, 0, static_cast<int>(sizeof text) - 1);
  hex_lower(md5(text, static_cast<size_t>(n)), out);
  return {out, 32};
}

void answer_http_request(const HttpRequestEnv& env, const char* text, size_t len, HttpAnswer* a) {
  *a = HttpAnswer{};
  a->length = 0;
  // The request is a zero-terminated text: a zero byte ends it.
  const std::string_view t(text, ::strnlen(text, len));

  // Not HTTP at all: dropped without an answer.
  if (t.find("HTTP/1.") == npos) return;

  // The path starts after the method and its space; the total length follows its '/'.
  const size_t space = t.find(' ');
  if (space == npos) return not_found(a);
  const bool head = t.substr(0, space) == "HEAD";
  const size_t path_start = space + 1;
  const uint32_t total = static_cast<uint32_t>(read_number(t, path_start + 1));

  // The link hash sits between two slashes: exactly 40 characters.
  const size_t slash_a = t.find('/', path_start + 1);
  if (slash_a == npos) return not_found(a);
  const size_t slash_b = t.find('/', slash_a + 1);
  if (slash_b == npos || slash_b - slash_a != 41) return not_found(a);

  // A link hash with a character that is not a hex digit names no task.
  TaskHash hash{};
  const bool hash_ok = parse_link_hash(t.substr(slash_a + 1, 40), &hash);

  // A name of at least one character before " HTTP/1".
  const size_t tail = t.find(" HTTP/1", slash_b + 1);
  if (tail == npos || tail == slash_b + 1) return not_found(a);
  // The path is copied into the local player's Location header: a CR or LF in it would
  // let the client write headers (or a body) of its own into our answer.
  if (t.substr(path_start, tail - path_start).find_first_of("\r\n") != npos) {
    a->kind = HttpAnswerKind::kBadRequest;
    a->keep_open = false;
    return set_text(a, kBadRequest);
  }

  // The parameters: a valid tag or "at" marks a player; a keycode is kept for the check below.
  ClientClass cls = ClientClass::kUnclassified;
  bool player = false;
  std::string_view keycode;
  const size_t query = t.find('?', slash_b + 1);
  const std::string_view name = t.substr(slash_b + 1, (query != npos && query < tail ? query : tail) - slash_b - 1);
  if (query != npos && query < tail) {
    if (query == slash_b + 1) return not_found(a);
    size_t p = query + 1;
    while (p < tail) {
      size_t end = t.find('&', p);
      if (end == npos || end > tail) end = tail;
      const size_t eq = t.find('=', p);
      if (eq == npos || eq >= end) return not_found(a);
      const std::string_view key = t.substr(p, eq - p);
      const std::string_view value = t.substr(eq + 1, end - eq - 1);
      if (key == "tag") {
        char sum[33];
        hex_lower(md5(t.substr(path_start, slash_b - path_start)), sum);
        if (equals_ignoring_case(value, std::string_view(sum, 32))) {
          cls = ClientClass::kTagged;
          player = true;
        }
      } else if (key == "at") {
        cls = ClientClass::kTagged;
        player = true;
      } else if (key == "keycode") {
        keycode = value;
      }
      p = end + 1;
    }
  }

  // The task the link hash names, if any.
  GatewayTask* task = hash_ok && env.tasks ? env.tasks->find_gateway_task(hash) : nullptr;

  // The day's keycode of an anti-leech task.
  if (task && has_flag(task->gateway_flags(), TaskFlag::kKeycode)) {
    char expected[33];
    keycode_for(env.password, env.client_addr_net, env.today(), expected);
    if (!equals_ignoring_case(keycode, std::string_view(expected, 32))) return error_redirect(a, 4);
  }

  // The player names itself.
  if (t.find("WEXA") != npos) player = true;

  enum class Path { kDirect, kRealMedia, kLocal, kBrowserError };
  Path path = Path::kDirect;
  // Without a user agent: the direct path.
  const size_t ua = t.find("User-Agent: ");
  if (ua != npos) {
    const std::string_view agent = t.substr(ua + 12);
    bool decided = false;
    // Untagged clients are classified by their user agent.
    if (cls != ClientClass::kTagged) {
      if (agent.starts_with("RMA")) {
        cls = ClientClass::kRealMedia;
      } else if (agent.starts_with("Mozilla")) {
        cls = ClientClass::kBrowser;
      } else if (agent.starts_with("NSPlayer") || agent.starts_with("Windows-Media-Player")) {
        path = Path::kLocal;
        decided = true;
      } else {
        path = Path::kDirect;
        decided = true;
      }
    }
    // The player mark decides between the player and the file itself.
    if (!decided) {
      if (player) path = cls == ClientClass::kBrowser ? Path::kBrowserError : Path::kLocal;
      else path = cls == ClientClass::kBrowser ? Path::kDirect : Path::kRealMedia;
    }
  }

  switch (path) {
    case Path::kBrowserError:
      return error_redirect(a, 1);
    case Path::kLocal:
      return local_redirect(a, t, path_start, task);
    case Path::kRealMedia:
      if (env.send_limit == 0) return error_redirect(a, 3);
      if (!task) return not_found(a);
      return serve(a, t, name, total, task, head);
    case Path::kDirect:
      if (!task) return not_found(a);
      if (env.send_limit != 0 && !has_flag(task->gateway_flags(), TaskFlag::kNoSave))
        return serve(a, t, name, total, task, head);
      return error_redirect(a, 2);
  }
}

}  // namespace wexa
