/*
 * Runs recipient resolving and group editing against a home that the fixture sets up afresh for
 * each test. Text goes through resolve_recipients and comes back as a list of ids or an error
 * whose kind is checked. Groups are changed with add_to_group and remove_from_group, then read
 * back through read_groups, so the stored result is checked and not just the returned one.
 */
#include "rook/recipients.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/rookery.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::write_file;

using List = std::vector<std::string>;

// A home with perches a, b, c and one whose id holds commas, and the group team = a, b.
class RecipientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c", "x,y"}) fs::create_directories(rookery_dir() / id);
    ASSERT_TRUE(add_to_group("team", {"a", "b"}));
  }
  // Built with the fixture object, so it is in place before SetUp makes the directories.
  TempHome home;
};

TEST_F(RecipientsTest, ResolvesListsGroupsAndPerchIdsWithCommas) {
  struct Case {
    const char* text;
    const char* sender;
    List expected;
  };
  const Case cases[] = {
      {"a", "", {"a"}},
      {"a,b,c", "", {"a", "b", "c"}},
      {"a,b,a", "", {"a", "b"}},  // each once
      {"x,y", "", {"x,y"}},       // the id of a perch of the home stays one perch
      {"x,z", "", {"x", "z"}},    // not one: split
      {"nobody", "", {"nobody"}},
      {"b@m2,c", "", {"b@m2", "c"}},
      {"@team", "", {"a", "b"}},
      {"@team", "a", {"b"}},  // a group leaves out its sender
      {"@team,a", "a", {"b", "a"}},
      {"@all", "", {"a", "b", "c", "x,y"}},
      {"@all", "c", {"a", "b", "x,y"}},
  };
  for (const auto& c : cases) {
    auto got = resolve_recipients(c.text, c.sender);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST_F(RecipientsTest, RefusesWhatNamesNobody) {
  ASSERT_TRUE(add_to_group("solo", {"a"}));
  // Three of these have an empty entry between or beside commas. "@solo" names a real group, but
  // its one member is the sender "a", so nobody is left.
  for (const char* text : {"", "a,", ",a", "a,,b", "@nope", "a/b", "@solo", "b@", "b@bad name"}) {
    auto got = resolve_recipients(text, "a");
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind, ErrorKind::invalid_argument) << text;
  }
}

TEST_F(RecipientsTest, GroupsAreEditedMemberByMemberAndVanishWhenEmpty) {
  auto grown = add_to_group("team", {"c", "a", "d@m2"});
  ASSERT_TRUE(grown);
  EXPECT_EQ(*grown, (List{"a", "b", "c", "d@m2"}));
  // "zz" is no member and is passed over: a, b, c, d@m2 less a and d@m2 leaves b, c.
  auto shrunk = remove_from_group("team", {"a", "d@m2", "zz"});
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(*shrunk, (List{"b", "c"}));
  ASSERT_TRUE(add_to_group("other", {"c"}));
  ASSERT_TRUE(remove_from_group("team", {"b", "c"}));
  auto groups = read_groups();
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (Groups{{"other", {"c"}}}));
  // With no members named, the whole group goes; a second removal then finds nothing and reports
  // not_found.
  ASSERT_TRUE(remove_from_group("other", {}));
  EXPECT_TRUE(read_groups()->empty());
  auto missing = remove_from_group("other", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST_F(RecipientsTest, ConcurrentWritersLoseNoMember) {
  std::vector<std::thread> writers;
  // Eight threads each add a different member, p0 to p7. Were reading and rewriting the groups not
  // one step, a writer could overwrite another's member and the count would fall below 8.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i] { ASSERT_TRUE(add_to_group("many", {"p" + std::to_string(i)})); });
  }
  for (auto& w : writers) w.join();
  auto groups = read_groups();
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->at("many").size(), 8u);
}

TEST_F(RecipientsTest, AMalformedGroupsFileIsAnErrorNotAnEmptyGroup) {
  for (const char* text :
       {"[1]", "{\"team\": \"a\"}", "{\"team\": [\"a/b\"]}", "{\"all\": []}", "{"}) {
    write_file(groups_path(), text);
    auto got = resolve_recipients("@team", "");
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind, ErrorKind::invalid_data) << text;
    EXPECT_FALSE(add_to_group("team", {"c"})) << text;  // never written over
  }
}

TEST(GroupNames, FollowTheirRule) {
  for (const char* ok : {"team", "T-1_x.y", "a"}) EXPECT_TRUE(is_valid_group_name(ok)) << ok;
  for (const char* bad : {"", "all", "a b", "a/b", "@team", "a,b"}) {
    EXPECT_FALSE(is_valid_group_name(bad)) << bad;
  }
  // One repeated legal letter, so only the length of 65 can be the reason for refusal.
  EXPECT_FALSE(is_valid_group_name(std::string(65, 'g')));
}

}  // namespace
}  // namespace kiv
