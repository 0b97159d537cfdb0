// Text files the manager reads and writes (share list, rule file, statistics, export): read
// whole with CR dropped before LF, so files written with CR LF load; written whole by a
// crash-safe replacement, so a failed write never leaves half a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wexa::manager {

// At most this many bytes of a text file are read.
inline constexpr size_t kMaxTextFile = 16 * 1024 * 1024;

// The file's text with every CR before an LF dropped; false when it cannot be read.
bool read_text_file(const std::string& path, std::string* text);

// Replaces the whole file with `text`; false (and *why) when it cannot be written.
bool write_text_file(const std::string& path, std::string_view text, std::string* why = nullptr);

// The lines of a text (split at LF, without it); a last line without LF counts too.
std::vector<std::string_view> text_lines(std::string_view text);

// The text without blanks (space, tab, CR, LF) at either end.
std::string trimmed(std::string_view s);

// `folder` with a '/' appended when it does not end in one ("" stays "").
std::string with_slash(std::string folder);

}  // namespace wexa::manager
