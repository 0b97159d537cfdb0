/*
 * Reads text files of up to kMaxTextFile bytes with CR LF folded to LF. Writes them through a
 * replacement using a .tmp companion, and splits and trims lines for the parsers.
 */
#include "manager/core/text_file.h"

#include <cstdint>

#include "platform/files.h"

namespace wexa::manager {

bool read_text_file(const std::string& path, std::string* text) {
  std::vector<uint8_t> raw;
  std::string why;
  text->clear();
  // text was cleared first, so a failed read leaves no stale content.
  if (read_file_prefix(path, kMaxTextFile, &raw, &why) != ReadStatus::ok) return false;
  text->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR, or one as the last byte, is kept.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text->push_back(static_cast<char>(raw[i]));
  }
  return true;
}

bool write_text_file(const std::string& path, std::string_view text, std::string* why) {
  std::string ignored;
  return replace_file(path, path + ".tmp", text.data(), text.size(), why ? why : &ignored);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    // The lines are views into text, which must outlive them. A trailing LF adds no empty last
    // line, while two LFs in a row give an empty one.
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

std::string with_slash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

std::string trimmed(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace wexa::manager
