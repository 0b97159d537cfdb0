// Reading a tracker's answer to an announce: status line, headers and bencoded body, fed
// with bytes as they arrive. The whole answer must fit in kTrackerResponseMax bytes; the
// reader keeps nothing beyond that, so a tracker cannot make it grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wexa {

// The response buffer: an answer of this many bytes or more is refused.
constexpr size_t kTrackerResponseMax = 4800;

enum class TrackerReplyKind {
  kFailure,   // refused, malformed, or the tracker named a failure reason
  kAnswer,    // a peer list (maybe empty)
  kRedirect,  // announce to redirect_url instead
};

struct TrackerPeer {
  uint32_t addr_net = 0;
  uint16_t port = 0;  // host order
  bool operator==(const TrackerPeer&) const = default;
};

struct TrackerReply {
  TrackerReplyKind kind = TrackerReplyKind::kFailure;
  int status = 0;              // HTTP status, 0 before a status line was read
  std::string redirect_url;    // "http://host[:port]", no path
  std::string failure;         // the tracker's failure reason, or what was wrong with the answer
  bool refused = false;        // the tracker itself sent the failure reason
  int64_t interval = -1;       // seconds; -1 when the answer has none
  int64_t min_interval = -1;
  std::vector<TrackerPeer> peers;
};

class TrackerResponseReader {
 public:
  enum class State { kNeedMore, kDone };

  // Bytes as they arrive. kDone once the reply is known (complete, refused or too long);
  // further bytes are ignored then.
  State feed(const uint8_t* p, size_t n);
  // The tracker closed the connection: whatever arrived is the whole answer.
  State finish();
  bool done() const { return done_; }
  const TrackerReply& reply() const { return reply_; }

 private:
  State conclude(bool at_end);
  State fail(std::string why);

  std::string buf_;
  bool done_ = false;
  TrackerReply reply_;
};

// A whole response, as the reader sees it when the connection ends after it.
TrackerReply parse_tracker_response(std::string_view text);

// The bencoded body of a 200 answer into reply (kind, failure, interval, peers).
void parse_announce_body(std::string_view body, TrackerReply* reply);

// The tracker a redirect names: "http://" and the host[:port] of an http:// Location value,
// without its path; "" when it names none.
std::string redirect_target(std::string_view location);

}  // namespace wexa
