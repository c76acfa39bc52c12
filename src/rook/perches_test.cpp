/*
 * Compares the whole text of a two-perch table, so any change to padding, placeholders or escaping
 * fails the test.
 */
#include "rook/perches.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace kiv {
namespace {

TEST(PerchesTable, AlignsColumnsByCharactersAndKeepsEachCellOnOneLine) {
  PerchView a;
  // Padding to the five columns of PERCH adds two spaces before the two-space gap; counting bytes
  // would add none.
  a.id = "\xc3\xa9t\xc3\xa9";  // "été": three characters, five bytes
  a.mode = "two\nlines";
  a.undelivered = 12;
  // Leaves undelivered unset, which prints "?", while other absent cells print "-".
  PerchView b;
  b.id = "bob";
  b.state = PerchLiveness::live;
  b.pid = 42;
  b.address = "127.0.0.1:5000";
  const std::string table = perches_table({a, b});
  EXPECT_EQ(table,
            "PERCH  STATE    PID  ADDRESS         MODE        MESSAGES  ALARMS  NEXT ALARM\n"
            "\xc3\xa9t\xc3\xa9    stopped  -    -               two\\nlines  12        0       -\n"
            "bob    live     42   127.0.0.1:5000  -           ?         0       -\n");
}

}  // namespace
}  // namespace kiv
