/*
 * Parses a tracker's HTTP answer as it arrives. TrackerResponseReader keeps every byte in buf_
 * and, on each feed, conclude() parses from the start again: first the head, then a redirect
 * target, the status, and a body delimited by chunks, by Content-Length or by the end of the
 * stream. A complete body is read by the Bencode walker into a TrackerReply that holds peers from
 * either the list form or the compact form. Once done_ is set, the reply is fixed.
 * parse_tracker_response does all of this for a whole answer at once.
 */
#include "peers/tracker_response.h"

#include <cstring>

#include "common/bytes.h"
#include "common/netaddr.h"
#include "platform/ascii.h"

namespace wexa {

namespace {

// Bounds the recursion of skip(), so deeply nested input cannot exhaust the stack.
constexpr int kMaxDepth = 32;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at most `max_digits` of them.
bool parse_decimal(std::string_view s, size_t max_digits, uint64_t* out) {
  // The digit cap keeps v from overflowing: with 9 digits the value stays below 10^9.
  if (s.empty() || s.size() > max_digits) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

bool is_redirect(int status) {
  // Only these statuses count as redirects; any other status that is not 200 is a failure.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// --- the head: status line and headers ---

struct Head {
  int status = 0;
  size_t body_start = 0;
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;
  std::string location;
};

enum class Parse { kNeedMore, kOk, kBad };

// "HTTP/d.d NNN[ reason]"
bool parse_status_line(std::string_view line, int* status) {
  // "HTTP/1.1 200" is the shortest valid line at 12 characters. With a reason phrase, character 12
  // must be a blank, so "HTTP/1.1 2000" is refused at the check further down.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !is_digit(line[5]) || line[6] != '.' ||
      !is_digit(line[7]) || line[8] != ' ')
    return false;
  uint64_t code = 0;
  // Codes under 100 are refused.
  if (!parse_decimal(line.substr(9, 3), 3, &code) || code < 100) return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  *status = static_cast<int>(code);
  return true;
}

// Lines end at LF with an optional CR. Without a blank line the head is incomplete (kNeedMore);
// with one, body_start is the offset just past it.
Parse parse_head(std::string_view text, Head* h, std::string* why) {
  size_t pos = 0;
  bool first = true;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return Parse::kNeedMore;
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (first) {
      first = false;
      if (!parse_status_line(line, &h->status)) {
        *why = "malformed status line";
        return Parse::kBad;
      }
      continue;
    }
    if (line.empty()) {
      h->body_start = pos;
      return Parse::kOk;
    }
    size_t colon = line.find(':');
    // A line starting with a blank (a folded header) or one with an empty name is refused.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
      *why = "malformed header line";
      return Parse::kBad;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equals_ignoring_case(name, "content-length")) {
      uint64_t n = 0;
      // At most 9 digits, and repeated Content-Length headers must agree.
      if (!parse_decimal(value, 9, &n) || (h->has_length && n != h->length)) {
        *why = "bad content length";
        return Parse::kBad;
      }
      h->has_length = true;
      h->length = n;
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      // "identity" changes nothing; any other coding is refused. If both chunked and a length
      // appear, conclude() uses chunked.
      if (equals_ignoring_case(value, "chunked")) {
        h->chunked = true;
      } else if (!equals_ignoring_case(value, "identity")) {
        *why = "unknown transfer encoding";
        return Parse::kBad;
      }
    } else if (equals_ignoring_case(name, "location") && h->location.empty()) {
      h->location = std::string(value);
    }
  }
}

// Chunked body: hex size lines, data, CRLF, ending with a zero-size chunk.
Parse dechunk(std::string_view text, std::string* body, std::string* why) {
  size_t pos = 0;
  // conclude() reparses from the start on every feed, so the body is rebuilt each time.
  body->clear();
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return Parse::kNeedMore;
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Chunk extensions after ';' are dropped; six hex digits cap a chunk at 0xFFFFFF bytes.
    line = trim(line.substr(0, line.find(';')));
    if (line.empty() || line.size() > 6) {
      *why = "bad chunk size";
      return Parse::kBad;
    }
    size_t size = 0;
    for (char c : line) {
      const int d = hex_value(c);
      if (d < 0) {
        *why = "bad chunk size";
        return Parse::kBad;
      }
      size = size * 16 + static_cast<size_t>(d);
    }
    pos = nl + 1;
    // The final CRLF and any trailers are not awaited.
    if (size == 0) return Parse::kOk;  // trailers, if any, are not needed
    if (text.size() - pos < size) return Parse::kNeedMore;
    body->append(text.substr(pos, size));
    pos += size;
    // The data ends with CRLF (or LF).
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos >= text.size()) return Parse::kNeedMore;
    if (text[pos] != '\n') {
      *why = "bad chunk end";
      return Parse::kBad;
    }
    ++pos;
  }
}

// --- the bencoded body ---

class Bencode {
 public:
  explicit Bencode(std::string_view s) : s_(s) {}

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }

  bool integer(int64_t* v) {
    if (!take('i')) return false;
    bool neg = take('-');
    size_t start = i_;
    uint64_t x = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      // At most 18 digits, so the value fits an int64_t; "ie" and "i-e" are refused because they
      // have no digits.
      if (i_ - start >= 18) return false;
      x = x * 10 + static_cast<uint64_t>(s_[i_++] - '0');
    }
    if (i_ == start || !take('e')) return false;
    *v = neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
    return true;
  }

  bool string(std::string_view* out) {
    size_t start = i_;
    uint64_t n = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      if (i_ - start >= 9) return false;
      n = n * 10 + static_cast<uint64_t>(s_[i_++] - '0');
    }
    // The length may not exceed what remains, so substr never runs past the input; "4:spam" gives
    // "spam".
    if (i_ == start || !take(':') || n > s_.size() - i_) return false;
    *out = s_.substr(i_, n);
    i_ += n;
    return true;
  }

  bool skip(int depth) {
    // Passes over one value of any kind; dictionary keys must be strings, and nesting is bounded
    // by kMaxDepth.
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == 'i') {
      int64_t v;
      return integer(&v);
    }
    if (c == 'l' || c == 'd') {
      ++i_;
      while (!take('e')) {
        std::string_view key;
        if (c == 'd' && !string(&key)) return false;
        if (!skip(depth + 1)) return false;
      }
      return true;
    }
    // Anything else is read as a string, which fails unless it starts with a digit.
    std::string_view s;
    return string(&s);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

void add_peer(TrackerReply* r, uint32_t addr_net, int64_t port) {
  // Zero addresses and ports outside 1..65535 are dropped without failing the body.
  if (addr_net == 0 || port <= 0 || port > 65535) return;
  r->peers.push_back({addr_net, static_cast<uint16_t>(port)});
}

// One entry of the dictionary form: {"ip": dotted quad, "port": n, ...}.
bool peer_dictionary(Bencode& b, TrackerReply* r) {
  // A list entry that is not a dictionary is passed over.
  if (!b.take('d')) return b.skip(1);  // not a dictionary: pass over it
  uint32_t addr = 0;
  int64_t port = 0;
  while (!b.take('e')) {
    std::string_view key;
    if (!b.string(&key)) return false;
    if (key == "ip" && !b.at('i') && !b.at('l') && !b.at('d')) {
      std::string_view ip;
      if (!b.string(&ip)) return false;
      // An unparsable address becomes 0, so add_peer drops the entry.
      if (!parse_ipv4(ip, &addr)) addr = 0;  // host names and IPv6 are not followed
    } else if (key == "port" && b.at('i')) {
      if (!b.integer(&port)) return false;
    } else if (!b.skip(2)) {
      return false;
    }
  }
  add_peer(r, addr, port);
  return true;
}

}  // namespace

// The reply starts as a failure and becomes kAnswer only after the whole dictionary has been read.
// Unknown keys and values of unexpected kinds are skipped; bytes after the closing 'e' are not
// looked at.
void parse_announce_body(std::string_view body, TrackerReply* r) {
  r->kind = TrackerReplyKind::kFailure;
  r->peers.clear();
  if (body.empty()) {
    r->failure = "empty body";
    return;
  }
  Bencode b(body);
  bool has_failure = false;
  // A body that is not a dictionary leaves ok false, so it is reported as malformed.
  bool ok = b.take('d');
  while (ok && !b.take('e')) {
    std::string_view key;
    if (!b.string(&key)) {
      ok = false;
      break;
    }
    if (key == "failure reason" && !b.at('i') && !b.at('l') && !b.at('d')) {
      std::string_view why;
      ok = b.string(&why);
      r->failure = std::string(why);
      has_failure = true;
    } else if (key == "interval" && b.at('i')) {
      ok = b.integer(&r->interval);
    } else if (key == "min interval" && b.at('i')) {
      ok = b.integer(&r->min_interval);
    } else if (key == "peers" && b.at('l')) {
      b.take('l');
      while (ok && !b.take('e')) ok = peer_dictionary(b, r);
    } else if (key == "peers" && !b.at('i') && !b.at('d')) {
      std::string_view compact;
      ok = b.string(&compact);
      // Six bytes per peer: IPv4 address and port, both in network order.
      for (size_t k = 0; ok && k + 6 <= compact.size(); k += 6) {
        const auto* e = reinterpret_cast<const uint8_t*>(compact.data() + k);
        uint32_t addr;
        // The address is copied as it stands, in network order; load_be16 gives the port in host
        // order.
        std::memcpy(&addr, e, 4);
        add_peer(r, addr, load_be16(e + 4));
      }
    } else {
      ok = b.skip(1);
    }
  }
  if (!ok) {
    // Peers gathered before the error are dropped too.
    r->peers.clear();
    r->failure = "malformed body";
    return;
  }
  if (has_failure) {
    // A failure reason outweighs any peers in the same body; refused marks it as the tracker's own
    // words.
    r->peers.clear();
    r->refused = true;
    return;
  }
  r->kind = TrackerReplyKind::kAnswer;
}

std::string redirect_target(std::string_view location) {
  constexpr std::string_view kScheme = "http://";
  if (location.size() <= kScheme.size() || !equals_ignoring_case(location.substr(0, kScheme.size()), kScheme)) return {};
  std::string_view auth = location.substr(kScheme.size());
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auth.empty() || auth.front() == ':') return {};
  for (char c : auth)
    if (static_cast<uint8_t>(c) <= 0x20 || static_cast<uint8_t>(c) >= 0x7F || c == '@') return {};
  return std::string(kScheme) + std::string(auth);
}

TrackerResponseReader::State TrackerResponseReader::fail(std::string why) {
  reply_.kind = TrackerReplyKind::kFailure;
  reply_.failure = std::move(why);
  reply_.peers.clear();
  // Final: later feeds and finish() return kDone and leave the reply as it is.
  done_ = true;
  return State::kDone;
}

TrackerResponseReader::State TrackerResponseReader::feed(const uint8_t* p, size_t n) {
  if (done_) return State::kDone;
  // Written as a subtraction so that size plus n cannot overflow; since bytes are only appended
  // while n is below the room left, buf_ stays under kTrackerResponseMax.
  if (n >= kTrackerResponseMax - buf_.size()) return fail("answer too long");
  buf_.append(reinterpret_cast<const char*>(p), n);
  return conclude(false);
}

TrackerResponseReader::State TrackerResponseReader::finish() {
  // Called at end of stream; a body with neither length nor chunks is complete only here.
  if (done_) return State::kDone;
  return conclude(true);
}

TrackerResponseReader::State TrackerResponseReader::conclude(bool at_end) {
  Head h;
  std::string why;
  Parse p = parse_head(buf_, &h, &why);
  if (p == Parse::kBad) return fail(why);
  // At end of stream an incomplete head is a failure: "no answer" when no byte came at all.
  if (p == Parse::kNeedMore) return at_end ? fail(buf_.empty() ? "no answer" : "no header end") : State::kNeedMore;
  reply_.status = h.status;
  // A redirect is settled from the head alone, and its body is ignored.
  if (is_redirect(h.status)) {
    std::string target = redirect_target(h.location);
    if (target.empty()) return fail("redirect without a usable location");
    reply_.kind = TrackerReplyKind::kRedirect;
    reply_.redirect_url = std::move(target);
    done_ = true;
    return State::kDone;
  }
  if (h.status != 200) return fail("status " + std::to_string(h.status));
  std::string_view rest = std::string_view(buf_).substr(h.body_start);
  std::string body;
  if (h.chunked) {
    Parse c = dechunk(rest, &body, &why);
    if (c == Parse::kBad) return fail(why);
    if (c == Parse::kNeedMore) return at_end ? fail("truncated body") : State::kNeedMore;
  } else if (h.has_length) {
    if (rest.size() < h.length) return at_end ? fail("truncated body") : State::kNeedMore;
    body = std::string(rest.substr(0, h.length));
  } else {
    // With neither chunks nor a length the body runs until the close, so it waits for finish().
    if (!at_end) return State::kNeedMore;
    body = std::string(rest);
  }
  parse_announce_body(body, &reply_);
  done_ = true;
  return State::kDone;
}

TrackerReply parse_tracker_response(std::string_view text) {
  TrackerResponseReader r;
  // The whole text counts as everything received: if the reader still wants more, finish() treats
  // the end of the text as the close.
  if (r.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == TrackerResponseReader::State::kNeedMore)
    r.finish();
  return r.reply();
}

}  // namespace wexa
