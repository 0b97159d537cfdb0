/*
 * Tests utf8_or_latin1: valid UTF-8 passes through unchanged, and each byte that does not begin a
 * valid sequence becomes the two-byte UTF-8 form of its Latin-1 character. Overlong forms,
 * surrogates, values above U+10FFFF and truncated sequences are treated as stray bytes.
 */
#include "common/utf8_text.h"

#include <gtest/gtest.h>

namespace wexa {
namespace {

TEST(Utf8OrLatin1, ValidTextPassesAndStrayBytesBecomeTheirLatin1Characters) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ASCII with control characters", std::string("a\0b\n", 4), std::string("a\0b\n", 4)},
      {"two, three and four bytes", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x8E\xAC", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x8E\xAC"},
      {"Latin-1 name", "\xE9t\xE9.mp3", "\xC3\xA9t\xC3\xA9.mp3"},
      {"lone continuation byte", "\x80", "\xC2\x80"},
      {"truncated sequence at the end", "a\xE4\xB8", "a\xC3\xA4\xC2\xB8"},
      {"overlong slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF", "\xC3\xA0\xC2\x80\xC2\xAF"},
      {"surrogate U+D800", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
      {"F5 and FF", "\xF5\xFF", "\xC3\xB5\xC3\xBF"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string once = utf8_or_latin1(c.in);
    EXPECT_EQ(once, c.out);
    // A second pass changes nothing, which shows the first result is valid UTF-8.
    EXPECT_EQ(utf8_or_latin1(once), once);  // the result is valid UTF-8
  }
}

}  // namespace
}  // namespace wexa
