/*
 * Checks that ids made by many threads at once are well formed and distinct, and that the form
 * check refuses near misses.
 */
#include "common/message_id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kiv {
namespace {

// Many threads at once (each seeds its own generator) make ids of one form, none twice.
TEST(MessageId, ThreadsAtOnceNeverMakeTheSameId) {
  constexpr int THREADS = 16, EACH = 2000;
  std::vector<std::vector<std::string>> made(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&made, t] {
      // Each thread appends only to its own vector, and the outer one was sized beforehand, so no
      // lock is needed.
      for (int i = 0; i < EACH; ++i) made[t].push_back(new_message_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      EXPECT_TRUE(is_message_id(id)) << id;
      all.insert(id);
    }
  }
  // The set drops duplicates, so 32000 entries mean that no id came twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * EACH));
}

TEST(MessageId, OnlyItsOwnFormIsOne) {
  EXPECT_TRUE(is_message_id("0123456789abcdef0123456789abcdef"));
  // In order: empty, 31 digits, upper case, a "g", 33 digits.
  for (const char* bad :
       {"", "0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789abcdef",
        "0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(is_message_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace kiv
