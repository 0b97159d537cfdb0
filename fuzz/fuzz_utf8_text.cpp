// Names from the control protocol (any bytes) into UTF-8 for wexactl's JSON and metrics: the
// result must be valid (a second pass changes nothing) and never drop a byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string once = wexa::utf8_or_latin1(in);
  if (wexa::utf8_or_latin1(once) != once) std::abort();
  if (once.size() < in.size() || once.size() > 2 * in.size()) std::abort();
  return 0;
}
