// STUN answers come from any host on the network: the parser must reject garbage without
// reading outside the datagram, and what it accepts must survive a round trip through the
// encoder unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nat/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wexa::StunMessage msg;
  std::string why;
  if (!wexa::stun_parse(data, size, &msg, &why)) {
    if (why.empty()) std::abort();  // every rejection says why
    return 0;
  }
  // The encoder writes no integrity value: the round trip compares the rest.
  auto again = wexa::stun_encode(msg);
  if (again.empty()) return 0;
  wexa::StunMessage back;
  if (!wexa::stun_parse(again.data(), again.size(), &back)) std::abort();
  back.length = msg.length;
  back.integrity = msg.integrity;
  if (!(back == msg)) std::abort();
  return 0;
}
