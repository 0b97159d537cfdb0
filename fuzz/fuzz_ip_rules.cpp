// The IP rules loader over arbitrary file contents: no crash, no read past the input, and
// whatever it accepted writes back in the manager's layout and loads to the same rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/ip_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexa;
  IpRules rules;
  rules.load_text(std::string_view(reinterpret_cast<const char*>(data), size));
  for (uint32_t addr : {0u, 0x0100007Fu, 0xFFFFFFFFu, 0x0A000001u}) rules.match(addr);

  const IpRulesSnapshot s = rules.snapshot();
  const std::string text = format_ip_rules(s);
  if (text.size() > kIpRulesMaxText) return 0;  // a longer file would be read cut short
  IpRules again;
  if (!again.load_text(text)) __builtin_trap();
  const IpRulesSnapshot t = again.snapshot();
  if (t.enabled != s.enabled || t.mode != s.mode || t.allow != s.allow || t.deny != s.deny) {
    __builtin_trap();
  }
  return 0;
}
