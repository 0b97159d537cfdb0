// Reading captured log output in tests: the texts without their stamp-and-level prefixes.
#pragma once

#include <string>

namespace wexa {

// Each line of `out` with a leading "<stamp>Z <level>: " or "<N>" prefix removed; lines keep
// their newlines, and a line without a prefix stays as it is.
inline std::string log_texts(const std::string& out) {
  std::string r;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string line = out.substr(at, end - at);
    if (line.size() > 3 && line[0] == '<' && line[2] == '>') {
      line.erase(0, 3);
    } else if (size_t z = line.find("Z "); z == 23) {
      if (size_t colon = line.find(": ", z); colon != std::string::npos) line.erase(0, colon + 2);
    }
    r += line;
    at = end;
  }
  return r;
}

}  // namespace wexa
