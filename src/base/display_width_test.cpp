#include "base/display_width.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(DisplayWidth, CountsTheColumnsATerminalGives) {
  struct Case {
    const char* text;
    std::size_t columns;
  } cases[] = {
      {"", 0},
      {"perch", 5},
      {"\xC3\xA9t\xC3\xA9", 3},                             // é t é, precomposed
      {"e\xCC\x81", 1},                                     // e + combining acute
      {"\xE9\xB3\xA5", 2},                                  // 鳥
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},                      // 日本
      {"\xF0\x9F\x90\xA6", 2},                              // 🐦
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 4},  // 👩 ZWJ 💻: two wide, one joiner
      {"a\xE2\x80\x8B"
       "b",
       2},                                          // zero-width space
      {"\xEF\xBC\xA1", 2},                          // full-width A
      {"\xED\x95\x9C", 2},                          // 한, a whole syllable
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 2},  // 한 as three jamo: the lead alone counts
      {"\xFF"
       "a\x80",
       3},                  // bytes that are not UTF-8 take one each
      {"\xF0\x9F\x90", 3},  // a cut emoji: three stray bytes
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.columns) << c.text;
}

TEST(DisplayWidth, APrefixNeverCutsACharacterNorLeavesItsMarks) {
  const std::string wide = "\xE9\xB3\xA5\xE9\xB3\xA5";  // 鳥鳥
  EXPECT_EQ(display_prefix(wide, 0), "");
  EXPECT_EQ(display_prefix(wide, 1), "");
  EXPECT_EQ(display_prefix(wide, 3), "\xE9\xB3\xA5");
  EXPECT_EQ(display_prefix(wide, 4), wide);
  EXPECT_EQ(display_prefix(wide, 9), wide);
  EXPECT_EQ(display_prefix("e\xCC\x81x", 1), "e\xCC\x81");
  EXPECT_EQ(display_prefix("ab\xF0\x9F\x90", 3), "ab\xF0");
}

}  // namespace
}  // namespace kiv
