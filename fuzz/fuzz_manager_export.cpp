// The export walk over a search reply's data (1036 records) as the manager stores it,
// possibly cut anywhere, in every link form. No crash, no read past the data, and every line
// written ends in CR LF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "manager/core/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexa::manager;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::span<const uint8_t> bytes(copy.get(), size);

  const LinkServer server{"media.localhost", "8032", nullptr};
  for (LinkForm form : {LinkForm::kNone, LinkForm::kWexa, LinkForm::kRtsp, LinkForm::kHttp}) {
    const std::string text = export_links(bytes, form, server);
    if (form == LinkForm::kNone && !text.empty()) __builtin_trap();
    if (!text.empty() && (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)) __builtin_trap();
  }
  return 0;
}
