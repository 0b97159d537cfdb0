// Letter case of ASCII text, for names compared without regard to it (registry keys, service
// names, header, host and file-extension names). Bytes outside A-Z are left as they are, so
// UTF-8 text passes through unchanged.
#pragma once

#include <string_view>

namespace wexa {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal once the letters A-Z of both are lower-cased.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace wexa
