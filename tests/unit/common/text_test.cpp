#include "common/text.hpp"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(Text, BlanknessUsesTheUnicodeWhiteSpaceSet) {
  for (std::string_view blank : {"", " ", "\t\n\v\f\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
                                 "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                 "\xe3\x80\x80", " \xe3\x80\x80\t"}) {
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
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "abc\xc3",
                               "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace vk
