#include "bridge/store.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(reader.ok());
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
}

TEST(BridgeStore, HandedIdsAreRememberedUntilForgottenByAge) {
  TempDir dir;
  auto s = BridgeStore::open(dir.path() / "bridge.db");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(*s->was_handed("x"));
  ASSERT_TRUE(s->mark_handed("x", 100).ok());
  ASSERT_TRUE(s->mark_handed("y", 200).ok());
  ASSERT_TRUE(s->mark_handed("y", 200).ok());
  EXPECT_TRUE(*s->was_handed("x"));

  ASSERT_TRUE(s->forget_handed_before(150).ok());
  EXPECT_FALSE(*s->was_handed("x"));
  EXPECT_TRUE(*s->was_handed("y"));
}

TEST(BridgeStore, OpenFailsInAMissingDirectory) {
  TempDir dir;
  auto s = BridgeStore::open(dir.path() / "missing" / "bridge.db");
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace kiv
