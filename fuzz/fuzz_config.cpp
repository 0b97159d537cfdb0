// Wexa.cfg images: parsing must stay inside the data, and what it reads must write back to
// an image that parses to the same jobs.
#include <cstdint>
#include <cstdlib>

#include "server/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexa;
  if (size < Settings::kSize) return 0;
  ProcessState ps;
  Config c(ps);
  c.parse(data, size);
  const std::vector<uint8_t> img = c.image();
  // A media folder without its NUL gains one; nothing else can grow.
  if (img.size() > size + 1) std::abort();

  ProcessState ps2;
  Config again(ps2);
  again.parse(img.data(), img.size());
  if (again.jobs().size() != c.jobs().size() || again.image() != img) std::abort();
  return 0;
}
