// The rankings' state file: the reader must stay inside the bytes and bounded, and whatever it
// takes must write back to bytes that read the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/statistics_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexa;
  std::string why;
  auto s = decode_ranking_state({data, size}, &why);
  if (!s) {
    if (why.empty()) std::abort();
    return 0;
  }
  const std::vector<uint8_t> again = encode_ranking_state(*s);
  auto back = decode_ranking_state(again, &why);
  if (!back || *back != *s) std::abort();
  return 0;
}
