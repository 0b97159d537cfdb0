// The tracker answer reader: the input is the answer, read in chunks whose size comes from
// its first byte. Whatever the split, an answer below the size bound reads the same as when
// it arrives whole; peers come only with an answer and no more than the body can hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peers/tracker_client.h"
#include "peers/tracker_response.h"

using namespace wexa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 97;
  data += 1;
  size -= 1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  TrackerResponseReader r;
  for (size_t off = 0; off < size;) {
    size_t n = std::min(chunk, size - off);
    if (r.feed(data + off, n) == TrackerResponseReader::State::kDone) break;
    off += n;
  }
  r.finish();
  const TrackerReply& a = r.reply();
  const TrackerReply b = parse_tracker_response(text);
  if (size < kTrackerResponseMax && (a.kind != b.kind || a.peers != b.peers || a.redirect_url != b.redirect_url))
    std::abort();
  if (a.kind != TrackerReplyKind::kAnswer && !a.peers.empty()) std::abort();
  if (a.peers.size() * 6 > size) std::abort();
  if (a.kind == TrackerReplyKind::kRedirect && a.redirect_url.rfind("http://", 0) != 0) std::abort();
  tracker_answer_peers(a, 0x0100007F, 0x0200007F, 8080, [](uint32_t addr) { return (addr & 1) != 0; });

  // The body reader alone, on the raw input.
  TrackerReply body;
  parse_announce_body(text, &body);
  redirect_target(text);
  return 0;
}
