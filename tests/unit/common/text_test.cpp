#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vk {
namespace {

TEST(Text, BlanknessUsesTheUnicodeWhiteSpaceSet) {
  for (std::string_view blank :
       {"", " ", "\t\n\v\f\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", " \xe3\x80\x80\t"}) {
    EXPECT_TRUE(is_blank(blank)) << blank;
  }
  // Zero-width space and BOM are not White_Space; neither are invalid bytes.
  for (std::string_view text : {"x", " x ", "\xe2\x80\x8b", "\xef\xbb\xbf", "\xff", " \xc2"}) {
    EXPECT_FALSE(is_blank(text)) << text;
  }
  EXPECT_EQ(trim_white_space("\xc2\xa0 a b\xe3\x80\x80"), "a b");
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain ascii text that is longer than eight bytes"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xf0\x9f\x98\x80\xe2\x82\xac"));
  for (std::string_view bad :
       {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "abc\xc3", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

// "R" stands for one U+FFFD in the expected texts.
std::string replaced(std::string_view pattern) {
  std::string out;
  for (const char c : pattern) c == 'R' ? out.append("\xef\xbf\xbd") : out.append(1, c);
  return out;
}

TEST(Text, LossyDecodingReplacesEachMaximalIllFormedSubpartOnce) {
  const struct {
    std::string_view bytes;
    std::string_view expected;
  } cases[] = {
      {"a\xff"
       "b",
       "aRb"},
      {"A\xe2\x82"
       "B",
       "ARB"},                          // a truncated sequence is one subpart
      {"\xf0\x9f\x98", "R"},                             // also at the end
      {"\xf1\x80\x80\xe1\x80\xc2"
       "A",
       "RRRA"},          // three truncated sequences in a row
      {"\xe0\x80\xaf", "RRR"},                           // overlong: E0 takes no 80
      {"\xed\xa0\x80", "RRR"},                           // surrogate: ED takes no A0
      {"\xf4\x90\x80\x80", "RRRR"},                       // above U+10FFFF
      {"\xc0\xaf\xf5\x80", "RRRR"},                       // bytes that start nothing
      {"\x80\xbf", "RR"},                                 // lone continuation bytes
      {"\xc3\xa9\xf0\x9f\x98\x80 ok", "\xc3\xa9\xf0\x9f\x98\x80 ok"},  // well-formed text is kept
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), replaced(c.expected)) << c.expected;
}

TEST(Text, ControlCharactersAreEscapedAndNothingElse) {
  EXPECT_EQ(escape_control_characters("a\nb\rc\td\be\ff"), "a\\nb\\rc\\td\\be\\ff");
  EXPECT_EQ(escape_control_characters(std::string_view("\x00\x01\x1f\x7f\xc2\x85\xc2\x9f", 8)),
            "\\u0000\\u0001\\u001f\\u007f\\u0085\\u009f");
  // Quotes, backslashes and other non-ASCII text stay as they are.
  EXPECT_EQ(escape_control_characters("'q\"\\ \xc2\xa0\xc3\xa9'"), "'q\"\\ \xc2\xa0\xc3\xa9'");
}

}  // namespace
}  // namespace vk
