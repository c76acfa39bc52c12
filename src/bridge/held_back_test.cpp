/*
 * Runs the retry and drop functions against a real store in a temporary home. The fixture keeps
 * its own store open while the functions open the same one by path, so each test checks their
 * effect through the fixture's handle. No bridge is started, which fixes the last sentence a retry
 * reports.
 */
#include "bridge/held_back.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/settings.h"
#include "bridge/store.h"
#include "bridge/wire.h"
#include "io/files.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace testing_support;

// A home of machine m1 whose bridge set aside one message it sent to m2 and one that m2 sent it,
// and holds two messages for m2 and one for m3 in its outbox.
class HeldBackTest : public ::testing::Test {
 public:
  // Must stay above the store: members are built in this order, and the store's initializer
  // already asks for the home's paths.
  TempHome home;
  BridgeStore store = [] {
    BridgeSettings s;
    s.server = "nats://127.0.0.1:4222";
    // Retry and drop read this name back to tell sent from received and to build outbox subjects.
    s.machine = "m1";
    EXPECT_TRUE(save_settings(s, bridge_settings_path()).ok());
    return std::move(BridgeStore::open(bridge_store_path()).value());
  }();
  int64_t sent = 0, came = 0;

  void SetUp() override {
    ASSERT_TRUE(store.set_aside({"out", message_subject("m2", "m1"), "p1", "refused", 5}).ok());
    ASSERT_TRUE(store.set_aside({"in", message_subject("m1", "m2"), "p2", "no room", 6}).ok());
    auto rows = store.dead_letters_newest(2);
    // Newest first, so row 0 is the letter set aside last, the one from m2.
    came = (*rows)[0].seq;
    sent = (*rows)[1].seq;
    for (const char* to : {"m2", "m2", "m3"}) {
      ASSERT_TRUE(store.outbox_add({0, "id", message_subject(to, "m1"), "p", 7}).ok());
    }
  }
};

TEST_F(HeldBackTest, RetryGivesEachDeadLetterBackTheWayItCameAndAsksTheBridgeToTryNow) {
  auto done = retry_held_back({{sent, came}, false, std::nullopt});
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(*done, "#" + std::to_string(sent) + " is back in the outbox\n#" + std::to_string(came) +
                       " is handed over again\nthe bridge is not running: it tries them once it "
                       "starts\n");
  EXPECT_EQ(*store.dead_letter_count(), 0);
  // The fixture's two entries for m2 and the letter given back.
  EXPECT_EQ(*store.outbox_count(message_subject("m2", "m1")), 3);
  auto again = store.incoming_to_retry(5);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].payload, "p2");
  EXPECT_TRUE(entry_exists(bridge_retry_path()));
  // The outbox entry is new: the 7 days it may wait start again.
  auto oldest = store.outbox_oldest(10);
  // Ten is more than the four entries there, so the last is the newest. The fixture's own times, 5
  // and 7, would fail this; only one taken from the clock passes.
  EXPECT_GT(oldest->back().created_at, 1000);
}

TEST_F(HeldBackTest, ANumberThatIsNoDeadLetterChangesNothing) {
  for (bool drop : {false, true}) {
    // The good number comes first, so acting on letters while still looking them up would change
    // the counts below.
    HeldBack which{{sent, came + 100}, false, std::nullopt};
    auto done = drop ? drop_held_back(which) : retry_held_back(which);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, ErrorKind::not_found);
    EXPECT_EQ(done.error().message, "no dead letter #" + std::to_string(came + 100));
    EXPECT_EQ(*store.dead_letter_count(), 2);
    EXPECT_EQ(*store.outbox_count(), 3);
  }
}

TEST_F(HeldBackTest, DropRemovesTheNamedDeadLettersAndTheOutboxForOneMachine) {
  auto done = drop_held_back({{sent}, false, "m2"});
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(*done,
            "dropped #" + std::to_string(sent) + "\ndropped 2 message(s) for m2 from the outbox\n");
  EXPECT_EQ(*store.dead_letter_count(), 1);
  // Only the entry for m3 is left.
  EXPECT_EQ(*store.outbox_count(), 1);
  // One letter remains, the one from m2, so the report counts one.
  done = drop_held_back({{}, true, std::nullopt});
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, "dropped 1 dead letter(s)\n");
  EXPECT_EQ(*store.dead_letter_count(), 0);
}

}  // namespace
}  // namespace kiv
