#include "base/text.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Text, CutsEndOnWholeCharacters) {
  EXPECT_EQ(text::cut_bytes("héllo", 2), "h");
  EXPECT_EQ(text::cut_bytes("héllo", 3), "hé");
  EXPECT_EQ(text::cut_bytes("abc", 10), "abc");
  EXPECT_EQ(text::cut_bytes("😀x", 3), "");
  EXPECT_EQ(text::cut_chars("h😀llo", 2), "h😀");
  EXPECT_EQ(text::cut_chars("ab", 5), "ab");
  EXPECT_EQ(text::char_count("h😀é"), 3u);
}

TEST(Text, PaddingCountsCodePoints) {
  EXPECT_EQ(text::pad_right("é", 3), "é  ");
  EXPECT_EQ(text::pad_left("7", 3), "  7");
  EXPECT_EQ(text::pad_right("longer than", 4), "longer than");
}

TEST(Text, LossyReplacesIllFormedBytes) {
  EXPECT_EQ(text::lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one replacement for a cut sequence
  EXPECT_EQ(text::lossy("ok é"), "ok é");
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_TRUE(text::is_valid_utf8("é😀"));
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(text::trim("\xC2\xA0 a b\t\n"), "a b");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::to_lower("ÀÉ Straße İ"), "àé straße i̇");
  EXPECT_EQ(text::to_lower_ascii("ÀB"), "Àb");
}

TEST(Text, LinesAndSplit) {
  EXPECT_EQ(text::lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(text::lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(text::split("a::b", ':'), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(text::replace_all("a-b-c", "-", "--"), "a--b--c");
}

}  // namespace
}  // namespace korvel
