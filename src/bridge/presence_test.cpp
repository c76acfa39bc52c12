/*
 * Checks presence from both ends: how a stored value is parsed, and what all_machine_perches
 * reports while perches and a bridge come and go. The first test feeds literal values to the
 * parsers. The second runs two machines and asks again until the expected listing appears, since
 * changes reach the bucket with a delay.
 */
#include "bridge/presence.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/text.h"
#include "testing/bridge_machines.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace testing_support;

// Anyone who may write the bucket may have written a value: only perch ids are read out of it.
TEST(Presence, OnlyPerchIdsAreReadOutOfAValue) {
  struct Case {
    std::string value;
    std::vector<std::string> perches;
  };
  // In the third value the path, the empty text, the escape sequence, the number and the null are
  // dropped one by one, and the valid ids around them survive.
  const Case cases[] = {
      {R"({"bridge":"x","perches":["a","b"]})", {"a", "b"}},
      {R"(["a","b"])", {"a", "b"}},  // the older form
      {"{\"perches\":[\"a\",\"../b\",\"\",\"\\u001b[2J\",7,null,\"c\"]}", {"a", "c"}},
      {R"({"perches":"a"})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(presence_perches(c.value), c.perches) << c.value;
  EXPECT_EQ(presence_owner(R"({"bridge":"x","perches":[]})"), "x");
  EXPECT_EQ(presence_owner(R"({"bridge":7})"), "");
  EXPECT_EQ(presence_owner(R"(["a"])"), "");
}

TEST_F(TwoMachines, PresenceListsLivePerchesAndForgetsAStoppedBridge) {
  ScopedEnv home("KIV_HOME", path_text(m1.home()));
  // One text per listing lets a single comparison cover machines, perches and their order; a
  // machine without perches still shows, as "m1:;".
  auto machines_text = [] {
    auto all = all_machine_perches();
    if (!all) return "error: " + all.error().message;
    std::string text;
    for (const auto& m : *all) {
      text += m.machine + ":";
      for (const auto& p : m.perches) text += " " + p;
      text += ";";
    }
    return text;
  };
  auto b = m2.poll("b");
  auto c = m2.poll("c");
  EXPECT_TRUE(wait_until([&] { return machines_text() == "m1:;m2: b c;"; })) << machines_text();

  c->send_signal(SIGINT);
  ASSERT_TRUE(c->wait_exit().has_value());
  EXPECT_TRUE(wait_until([&] { return machines_text() == "m1:;m2: b;"; })) << machines_text();

  // A stopped bridge must take its whole entry away: an entry left with no perches would read
  // "m1:;m2:;".
  m2.bridge->send_signal(SIGINT);
  EXPECT_EQ(m2.bridge->wait_exit(), 0);
  EXPECT_TRUE(wait_until([&] { return machines_text() == "m1:;"; })) << machines_text();
}

}  // namespace
}  // namespace kiv
