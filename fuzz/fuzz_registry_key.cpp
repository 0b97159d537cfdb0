// The registry's key-file reader on arbitrary bytes: whatever it accepts writes back to a text
// that reads as the same values, and names stay unique without regard to letter case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  wexa::RegistryValues values = wexa::parse_key_file(text);
  std::set<std::string> names;
  for (const auto& [name, value] : values) {
    std::string folded = name;
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!names.insert(folded).second) std::abort();
  }
  std::string written = wexa::format_key_file(values);
  if (wexa::parse_key_file(written) != values) std::abort();
  if (wexa::format_key_file(wexa::parse_key_file(written)) != written) std::abort();
  return 0;
}
