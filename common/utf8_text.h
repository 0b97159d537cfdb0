// Text for outputs that carry only UTF-8 (JSON, the metrics format) from names that may be any
// bytes: file systems store names as bytes, and the control protocol passes them on as stored.
#pragma once

#include <string>
#include <string_view>

namespace wexa {

// Valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) passes unchanged; each
// byte that does not begin a valid sequence stands for the character of its Latin-1 reading
// (0xE9 becomes U+00E9), so no name is dropped or cut short and the result is always valid.
// Applying it to its own result changes nothing.
std::string utf8_or_latin1(std::string_view bytes);

}  // namespace wexa
