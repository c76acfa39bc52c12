/*
 * Checks the status report against settings and a store written into a temporary home. No bridge
 * runs in these tests, so the report's link lines do not appear in them.
 */
#include "bridge/bridge_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.h"
#include "bridge/settings.h"
#include "bridge/store.h"
#include "common/trace.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace testing_support;

TEST(BridgeStatus, AHomeWithoutABridgeReportsNothingHeldBack) {
  TempHome home;
  auto report = bridge_status_report();
  ASSERT_TRUE(report.ok()) << report.error().message;
  // Comparing the whole text also proves that no link line is printed without a live bridge.
  EXPECT_EQ(*report,
            "machine: (not set up)\nserver: (not set up)\nbridge: not running\n"
            "outbox: 0 waiting\nset aside: 0\n");
}

// What another machine sent reaches the report, but never a control character of it; the newest
// dead letters come first, and only so many of them.
TEST(BridgeStatus, TheReportShowsTheNewestDeadLettersWithoutControlCharacters) {
  TempHome home;
  BridgeSettings settings;
  settings.server = "nats://127.0.0.1:4222";
  settings.machine = "m1";
  ASSERT_TRUE(save_settings(settings, bridge_settings_path()));
  auto store = BridgeStore::open(bridge_store_path());
  ASSERT_TRUE(store.ok()) << store.error().message;
  const int64_t now = unix_now_secs();
  // The group's age comes from its oldest entry: 300 s gives "5 min", though the next message is
  // added at `now`.
  ASSERT_TRUE(store->outbox_add({0, "id", "kiv.to.m2.from.m1", "payload", now - 300}));
  ASSERT_TRUE(store->outbox_add({0, "id", "kiv.to.m2.from.m1", "payload", now}));
  // 7200 s is the first age shown in hours, so this gives "2 h" and not "120 min".
  ASSERT_TRUE(store->outbox_add({0, "id", "kiv.to.m3.from.m1", "payload", now - 7200}));
  // Five more than the report shows, so reasons 24 down to 5 appear and 4 down to 0 do not.
  for (int i = 0; i < 25; ++i) {
    const std::string reason = "reason " + std::to_string(i) + "\x1b[2J\n";
    ASSERT_TRUE(store->set_aside({"id", "kiv.to.m1.from.m2\r", "12345", reason, 1}));
  }
  auto report = bridge_status_report();
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_NE(report->find("machine: m1\nserver: nats://127.0.0.1:4222\nbridge: not running\n"
                         "outbox: 3 waiting\n  m2: 2, the oldest 5 min old ("),
            std::string::npos)
      << *report;
  EXPECT_NE(report->find(")\n  m3: 1, the oldest 2 h old ("), std::string::npos) << *report;
  // Dead letters are numbered from 1, so the last of the 25, "reason 24", is #25.
  EXPECT_NE(report->find(")\nset aside: 25\n  #25 "), std::string::npos) << *report;
  EXPECT_EQ(report->find('\x1b'), std::string::npos);
  EXPECT_EQ(report->find('\r'), std::string::npos);
  EXPECT_NE(report->find(" kiv.to.m1.from.m2\\r 5 bytes: reason 24\\u{1b}[2J\\n\n"),
            std::string::npos)
      << *report;
  EXPECT_LT(report->find("reason 24"), report->find("reason 23"));
  // The backslash begins the escape that follows the number, so the match ends exactly at that
  // number.
  EXPECT_NE(report->find("reason 5\\"), std::string::npos);
  EXPECT_EQ(report->find("reason 4\\"), std::string::npos);
}

TEST(BridgeStatus, AStoreThatCannotBeReadIsAnError) {
  TempHome home;
  // A directory at the store's path passes the check that the store exists but cannot be opened as
  // one. With nothing there, the report would succeed with zeros.
  std::filesystem::create_directories(bridge_store_path());
  auto report = bridge_status_report();
  ASSERT_FALSE(report.ok());
  // Position 0 means the message must begin with this text, not merely contain it.
  EXPECT_EQ(report.error().message.find("cannot read " + path_text(bridge_store_path())), 0u)
      << report.error().message;
}

}  // namespace
}  // namespace kiv
