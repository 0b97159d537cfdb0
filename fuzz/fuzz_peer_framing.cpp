// TCP receive path of a peer connection: handshake, then framed messages, read in chunks
// whose sizes come from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "peers/framing.h"
#include "peers/handshake.h"

using namespace wexa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t chunk = 1 + data[0] * 37;
  bool expect_handshake = data[1] & 1;
  data += 2;
  size -= 2;

  Handshake h;
  parse_handshake(data, size, &h);

  FrameReader r;
  size_t pos = 0;
  bool failed = false;
  while (pos < size && !failed) {
    std::span<uint8_t> sp = r.space();
    size_t n = std::min(std::min(chunk, sp.size()), size - pos);
    if (n > 0) {
      std::memcpy(sp.data(), data + pos, n);
      r.commit(n);
      pos += n;
    }
    if (expect_handshake) {
      HandshakeStatus s = r.take_handshake(&h);
      if (s == HandshakeStatus::kBadLead) break;
      if (s == HandshakeStatus::kNeedMore) {
        if (n == 0) abort();  // room must remain for a handshake
        continue;
      }
      expect_handshake = false;
    }
    Frame f;
    FrameStatus st;
    bool any = false;
    while ((st = r.next(&f)) == FrameStatus::kMessage) {
      any = true;
      if (f.size < 4 + min_message_length(f.id) || f.size > max_frame_size(f.id)) abort();
    }
    if (st != FrameStatus::kNeedMore) failed = true;
    if (n == 0 && !any && !failed) abort();  // a full buffer must make progress or fail
    if (r.capacity() > kMaxTorrentFrame) abort();
  }
  r.release_if_empty();
  return 0;
}
