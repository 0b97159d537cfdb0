// Text for outputs that carry only UTF-8 (JSON, the metrics format) from names that may be any
// bytes: file systems store names as bytes, and the control protocol passes them on as stored.
#pragma once

#include <filesystem>

#include <string>
#include <string_view>

namespace wexa {

// Valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) passes unchanged; each
// byte that does not begin a valid sequence stands for the character of its Latin-1 reading
// (0xE9 becomes U+00E9), so no name is dropped or cut short and the result is always valid.
// Applying it to its own result changes nothing.
std::string utf8_or_latin1(std::string_view bytes);

// A path as the file system hands it over, as UTF-8 with '/' between levels (what the rest of
// the system uses on every platform), and a path for the file system from such a text.
std::string path_text(const std::filesystem::path& p);
std::filesystem::path text_path(const std::string& utf8);

}  // namespace wexa
