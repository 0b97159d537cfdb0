// The UDP reliability layer fed with datagrams, sends and timer ticks from the input. Most
// datagrams get a correct length field so that the fuzzer reaches the states behind it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/bytes.h"
#include "peers/udp_session.h"

using namespace wexa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  UdpSession s(load_le32(data));
  data += 4;
  size -= 4;
  uint32_t now = 0;
  bool handshake_done = false;
  size_t pos = 0;
  while (pos + 2 <= size) {
    uint8_t op = data[pos];
    size_t n = std::min<size_t>(data[pos + 1] * 8, size - pos - 2);
    const uint8_t* p = data + pos + 2;
    pos += 2 + n;
    switch (op & 7) {
      case 0:  // a datagram as it is
        s.on_datagram(p, n, now);
        break;
      case 1:
      case 2:
      case 3: {  // a datagram with its length made right
        std::vector<uint8_t> d(p, p + n);
        if (d.size() < kUdpHeaderSize) d.resize(kUdpHeaderSize);
        store_be32(d.data(), static_cast<uint32_t>(d.size()));
        s.on_datagram(d.data(), d.size(), now);
        break;
      }
      case 4:
        s.send(p, n, now);
        break;
      case 5:
        now += 500u * (op >> 3);
        s.on_timer(now);
        break;
      case 6:
        s.open(now);
        break;
      default:
        break;
    }
    FrameReader& in = s.inbox();
    if (!handshake_done) {
      Handshake h;
      HandshakeStatus st = in.take_handshake(&h);
      if (st == HandshakeStatus::kBadLead) break;
      handshake_done = st == HandshakeStatus::kOk;
    }
    if (handshake_done) {
      Frame f;
      FrameStatus st;
      while ((st = in.next(&f)) == FrameStatus::kMessage) {
      }
      if (st != FrameStatus::kNeedMore) break;
    }
    if (s.held_payloads() > UdpSession::kMaxHeldPayloads) abort();
    s.outgoing().clear();
    if (s.closed()) break;
  }
  return 0;
}
