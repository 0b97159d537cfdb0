// The registry's text forms that every back-end shares: the key file format and the error texts.
#include "platform/registry.h"

#include <unordered_set>

#include "platform/ascii.h"

namespace wexa {
namespace {

std::string folded(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

// ---- the key file: "name=value" lines ----

std::string escape(const std::string& v, bool is_name) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '=' && is_name) out += "\\=";
    else out += c;
  }
  return out;
}

// Reads one escaped part from line[pos..]; with is_name it stops at the first bare '='.
// Returns false when a name has no '='.
bool unescape(const std::string& line, size_t* pos, bool is_name, std::string* out) {
  out->clear();
  size_t i = *pos;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '=' && is_name) {
      *pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      *out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      *out += c;
    }
  }
  *pos = i;
  return !is_name;
}

}  // namespace

RegistryValues parse_key_file(const std::string& text) {
  RegistryValues values;
  std::unordered_set<std::string> seen;  // names folded to lower case
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = 0;
    std::string name, value;
    if (!unescape(line, &at, true, &name)) continue;
    unescape(line, &at, false, &value);
    if (seen.insert(folded(name)).second) values.emplace_back(std::move(name), std::move(value));
  }
  return values;
}

std::string format_key_file(const RegistryValues& values) {
  std::string text;
  for (const auto& [name, value] : values) {
    text += escape(name, true);
    text += '=';
    text += escape(value, false);
    text += '\n';
  }
  return text;
}

const char* registry_error_text(RegistryError e) {
  switch (e) {
    case RegistryError::kOk: return "ok";
    case RegistryError::kInvalidName: return "invalid key or value name";
    case RegistryError::kNotFound: return "key or value not found";
    case RegistryError::kHasSubkeys: return "key has sub-keys";
    case RegistryError::kTooLarge: return "key too large";
    case RegistryError::kIo: return "registry folder cannot be read or written";
  }
  return "unknown";
}

}  // namespace wexa
