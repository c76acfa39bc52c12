#include "bridge/store.h"

#include <gtest/gtest.h>

#include "io/sqlite_db.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace testing_support;

std::vector<std::string> outbox_ids(BridgeStore& s) {
  auto rows = s.outbox_oldest(100);
  EXPECT_TRUE(rows.ok());
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.msg_id);
  return ids;
}

TEST(BridgeStore, OutboxKeepsSendingOrderAcrossConnectionsAndRemovals) {
  TempDir dir;
  const auto file = dir.path() / "bridge.db";
  {
    auto writer = BridgeStore::open(file);
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(writer->outbox_add({0, id, "kiv.to.m2", std::string("payload ") + id, 7}).ok());
    }
  }
  auto reader = BridgeStore::open(file);
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  auto rows = reader->outbox_oldest(2);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].msg_id, "a");
  EXPECT_EQ((*rows)[0].subject, "kiv.to.m2");
  EXPECT_EQ((*rows)[0].payload, "payload a");
  EXPECT_EQ((*rows)[0].created_at, 7);

  ASSERT_TRUE(reader->outbox_remove((*rows)[0].seq).ok());
  ASSERT_TRUE(reader->outbox_remove((*rows)[0].seq).ok());  // already gone
  // An entry added after removals still goes last.
  auto other = BridgeStore::open(file);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->outbox_add({0, "d", "kiv.to.m2", "payload d", 8}).ok());
  EXPECT_EQ(outbox_ids(*reader), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(*reader->outbox_count(), 3);

  // A destination that waits is stepped over; the others keep their order.
  ASSERT_TRUE(other->outbox_add({0, "e", "kiv.to.m3", "payload e", 9}).ok());
  auto rest = reader->outbox_oldest(100, {"kiv.to.m2"});
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].msg_id, "e");
  EXPECT_EQ(*reader->outbox_count("kiv.to.m2"), 3);
  EXPECT_EQ(*reader->outbox_count("kiv.to.m3"), 1);

  // A read stops once its payloads come to the bound given; the first is read whatever its size.
  const auto first_ids = [&](std::size_t max_bytes) {
    auto rows = reader->outbox_oldest(100, {}, max_bytes);
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.msg_id);
    return ids;
  };
  EXPECT_EQ(first_ids(1), (std::vector<std::string>{"b"}));
  EXPECT_EQ(first_ids(std::string("payload b").size() + 1), (std::vector<std::string>{"b", "c"}));
}

TEST(BridgeStore, DeadLettersLeaveTheOutboxAtomicallyAndStayBounded) {
  TempDir dir;
  auto s = BridgeStore::open(dir.path() / "bridge.db");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->outbox_add({0, "a", "kiv.to.m2", "payload a", 7}).ok());
  const int64_t seq = (*s->outbox_oldest(1))[0].seq;
  ASSERT_TRUE(s->set_aside({"a", "kiv.to.m2", "payload a", "too large", 8}, seq).ok());
  EXPECT_EQ(*s->outbox_count(), 0);
  auto newest = s->dead_letters_newest(5);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].reason, "too large");
  EXPECT_EQ((*newest)[0].payload, "payload a");

  // Past the count bound the oldest go first.
  for (int64_t i = 0; i < MAX_DEAD_LETTERS + 5; ++i) {
    ASSERT_TRUE(s->set_aside({"id" + std::to_string(i), "s", "p", "r", i}).ok());
  }
  EXPECT_EQ(*s->dead_letter_count(), MAX_DEAD_LETTERS);
  EXPECT_EQ((*s->dead_letters_newest(1))[0].msg_id, "id" + std::to_string(MAX_DEAD_LETTERS + 4));
  // And so past the byte bound: two of the largest leave room for one.
  const std::string big(MAX_DEAD_LETTER_BYTES / 2 + 1, 'x');
  for (const char* id : {"big1", "big2"}) ASSERT_TRUE(s->set_aside({id, "s", big, "r", 9}).ok());
  EXPECT_EQ(*s->dead_letter_count(), 1);
}

// A store that an older version wrote gets its dead letters' sizes once, and is bounded by them
// as a new one is.
TEST(BridgeStore, AnOlderStoresDeadLettersAreCountedAndTrimmedAsNewOnes) {
  TempDir dir;
  const auto file = dir.path() / "bridge.db";
  {
    auto db = Database::open(file, 1000);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE dead_letters (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " msg_id TEXT NOT NULL, subject TEXT NOT NULL, payload TEXT NOT NULL,"
                         " reason TEXT NOT NULL, set_aside_at INTEGER NOT NULL);"
                         "INSERT INTO dead_letters (msg_id, subject, payload, reason, set_aside_at)"
                         " VALUES ('old1', 's', 'héllo', 'r', 1), ('old2', 's', 'x', 'r', 2)")
                    .ok());
  }
  auto s = BridgeStore::open(file);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(*s->dead_letter_count(), 2);
  // Opened again by another process: counted once.
  ASSERT_TRUE(BridgeStore::open(file).ok());
  EXPECT_EQ(*s->dead_letter_count(), 2);
  // One that leaves room for the second's one byte but not the first's six pushes the first out.
  const std::string fill(MAX_DEAD_LETTER_BYTES - 1, 'x');
  ASSERT_TRUE(s->set_aside({"new", "s", fill, "r", 3}).ok());
  EXPECT_EQ(*s->dead_letter_count(), 2);
  auto rows = s->dead_letters_newest(5);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].msg_id, "new");
  EXPECT_EQ((*rows)[1].msg_id, "old2");
}

TEST(BridgeStore, HandedIdsAreRememberedUntilForgottenByAge) {
  TempDir dir;
  auto s = BridgeStore::open(dir.path() / "bridge.db");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(*s->was_handed("x"));
  ASSERT_TRUE(s->mark_handed({"x"}, 100).ok());
  ASSERT_TRUE(s->mark_handed({"y", "y"}, 200).ok());
  EXPECT_TRUE(*s->was_handed("x"));

  ASSERT_TRUE(s->forget_handed_before(150).ok());
  EXPECT_FALSE(*s->was_handed("x"));
  EXPECT_TRUE(*s->was_handed("y"));
}

// Messages sent later wait apart from the outbox, so that they hold no one up; at their time they
// join its end, due first first, and what is not due yet stays.
TEST(BridgeStore, MessagesSentLaterJoinTheOutboxAtTheirTime) {
  TempDir dir;
  auto s = BridgeStore::open(dir.path() / "bridge.db");
  ASSERT_TRUE(s.ok()) << s.error().message;
  ASSERT_TRUE(s->outbox_add({0, "now", "kiv.to.m2.from.m1", "p", 1}).ok());
  for (const auto& [id, at] : std::vector<std::pair<std::string, int64_t>>{
           {"aaaa0003", 300}, {"aaaa0001", 100}, {"aaaa0002", 200}, {"aaaa0004", 100}}) {
    ASSERT_TRUE(
        s->later_add({id, at, {0, "m-" + id, "kiv.to.m2.from.m1", "payload " + id, 5}}).ok());
  }
  EXPECT_FALSE(s->later_add({"aaaa0001", 900, {0, "x", "kiv.to.m2.from.m1", "x", 5}}).ok());
  auto all = s->later_all();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids;
  for (const auto& e : *all) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"aaaa0001", "aaaa0004", "aaaa0002", "aaaa0003"}));
  EXPECT_EQ((*all)[0].entry.payload, "payload aaaa0001");
  EXPECT_EQ(*s->outbox_count(), 1);

  EXPECT_EQ(*s->later_release(99), 0);
  EXPECT_EQ(*s->later_release(200), 3);
  EXPECT_EQ(outbox_ids(*s),
            (std::vector<std::string>{"now", "m-aaaa0001", "m-aaaa0004", "m-aaaa0002"}));
  // Released as sent at their release: the outbox's age counts from then.
  auto rows = s->outbox_oldest(10);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->back().created_at, 200);

  EXPECT_TRUE(*s->later_remove("aaaa0003"));
  EXPECT_FALSE(*s->later_remove("aaaa0003"));
  EXPECT_TRUE(s->later_all()->empty());
  EXPECT_EQ(*s->later_release(1000), 0);
  EXPECT_EQ(*s->outbox_count(), 4);
}

TEST(BridgeStore, OpenFailsInAMissingDirectory) {
  TempDir dir;
  auto s = BridgeStore::open(dir.path() / "missing" / "bridge.db");
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace kiv
