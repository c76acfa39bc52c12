/*
 * Checks which texts are accepted as perch ids, that parsing agrees with the plain check, and when
 * the companion id still fits the length limit.
 */
#include "common/perch_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(PerchId, IsValidOnlyForOnePathComponent) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The NUL case passes its length, since a plain literal would end at the NUL and test "a". Some
  // literals are split because a hexadecimal escape would swallow a following "b" or digit.
  const std::vector<Case> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"/", false},
      {"ok", true},
      {"a.b", true},
      {"...", true},
      {".hidden", true},
      {"\xc3\xa9t\xc3\xa9", true},
      // Not UTF-8, or holding a control character: C0, DEL, C1 (NEL, CSI).
      {"a\xff"
       "b",
       false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"a\nb", false},
      {"a\rb", false},
      {"\x1b[31mred", false},
      {"tab\t", false},
      {"del\x7f", false},
      {"nel\xc2\x85", false},
      {"\xc2\x9b"
       "31m",
       false},
      // Near controls but printable: NO-BREAK SPACE, LINE SEPARATOR, a space.
      {"nb\xc2\xa0sp", true},
      {"ls\xe2\x80\xa8", true},
      {"a b", true},
      // Length in bytes, not characters: 200 bytes pass, 201 do not.
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {[] {
         std::string s;
         // 100 characters of two bytes each make exactly 200 bytes.
         for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
         return s;
       }(),
       true},
      {std::string(199, 'a') + "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_perch_id(c.id), c.valid) << c.id;
    const std::optional<PerchId> id = PerchId::parse(c.id);
    ASSERT_EQ(id.has_value(), c.valid) << c.id;
    if (id) {
      // The text is kept byte for byte, without any normalizing.
      EXPECT_EQ(id->str(), c.id);
    }
  }
}

TEST(PerchId, HasACompanionOnlyWhileTheSuffixStillFits) {
  EXPECT_EQ(psyche_of(*PerchId::parse("a"))->str(), "a-psyche");
  // "-psyche" takes 7 bytes, so 193 + 7 reaches the limit of 200; one more byte makes 201 and is
  // refused.
  const std::string longest_with_room(MAX_PERCH_ID_BYTES - 7, 'a');
  EXPECT_EQ(psyche_of(*PerchId::parse(longest_with_room))->str(), longest_with_room + "-psyche");
  EXPECT_FALSE(psyche_of(*PerchId::parse(longest_with_room + "a")).has_value());
}

}  // namespace
}  // namespace kiv
