// WexaIndex's datagram handler: the input is cut into datagrams, each from one of a few
// senders, so a run can log in, offer, ask and relay before it sends junk.
#include <cstddef>
#include <cstdint>

#include "index/index_server.h"

namespace {

struct NullSender : wexa::IndexSender {
  void send(uint32_t, uint16_t, const uint8_t*, size_t n) override {
    if (n > 1500) __builtin_trap();  // an answer never outgrows a datagram
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wexa::IndexLimits lim;
  lim.max_clients = 8;
  lim.max_tasks_per_client = 4;
  lim.expire_ms = 5000;
  wexa::IndexServer server(lim);
  NullSender out;
  uint32_t now = 0;
  // Each record: 1 byte sender, 1 byte tick step, 2 bytes length (big-endian), then bytes.
  size_t pos = 0;
  while (pos + 4 <= size) {
    const uint8_t sender = data[pos];
    now += data[pos + 1] * 100u;
    size_t n = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
    pos += 4;
    if (n > size - pos) n = size - pos;
    server.handle(data + pos, n, 0x0100007F, static_cast<uint16_t>(4000 + (sender & 7)), now, out);
    server.expire(now);
    pos += n;
  }
  return 0;
}
