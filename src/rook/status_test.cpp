/*
 * Builds a perch's state out of real files in a temporary home, reads it back with perch_status
 * and checks the result both as a struct and as rendered text and JSON. One test gives a live
 * perch messages, alarms and a warning; the other knows its perch by an alarm alone. TZ is set to
 * UTC and the clock is passed in through at(), so that printed times and the uptime can be
 * compared literally.
 */
#include "rook/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/text.h"
#include "journal/journal.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/types.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::perch;
using testing_support::ScopedEnv;
using testing_support::TempHome;

// A time context at a fixed instant, in UTC.
TimeContext at(int64_t now_ms) { return TimeContext{now_ms, [](int64_t) { return 0L; }}; }

// Journals a message as already printed; the order of the calls decides which one is newest. A
// failing ASSERT_TRUE returns from this helper alone, so the calling test would go on.
void record(const PerchId& to, std::string_view from, std::string_view body) {
  JournalEntry printed;
  printed.event = JournalEntry::Event::printed;
  printed.perch = to.str();
  printed.sender = from;
  printed.body = body;
  ASSERT_TRUE(journal_one(journal_path(), printed));
}

// Everything a status shows, from the files the loop, its senders and the journal leave.
TEST(PerchStatus, TellsWhatTheHomesFilesHoldOfTheOnePerch) {
  TempHome h;
  ScopedEnv tz("TZ", "UTC");
  const PerchId b = perch("b");
  EXPECT_EQ(perch_status(b), std::nullopt);  // nothing names it yet

  // Nothing takes this message out again, so it is the one that undelivered and "queued" count
  // below.
  ASSERT_TRUE(enqueue_message(b, rookery_dir(), "a", "waiting").ok());
  ASSERT_TRUE(register_agent(b, {"127.0.0.1", 4100}, rookery_dir()).ok());  // this process
  // The address expected below comes from the registration, the mode "listen" from this record.
  write_info_json(build_info_record(b.str(), "listen", current_pid(), "s-1", PerchState::listener,
                                    std::nullopt, std::nullopt),
                  info_json_path(b));
  // Alarm times are seconds since 1970. The later one is made first, so that simply taking the
  // first would give the wrong next_alarm.
  ASSERT_TRUE(new_alarm(b, 4'000'000'000, "much later"));
  ASSERT_TRUE(new_alarm(b, 3'000'000'000, "sooner"));
  record(b, "a", "first in");
  record(b, "c", "last in");
  // Filed under c, this must be found by its sender to become the last_out of b.
  record(perch("c"), "b", "sent to c");
  // As the newest record of b it must become last_in, while last_out stays at the message to c.
  record(b, "b", "TIMED PULSE (target=x; fired=y): its own alarm");  // not a message it sent
  record_last_warning(perch_dir(b), LastWarning{1'700'000'000'000, "Failed to bind: no"});

  std::optional<PerchStatus> s = perch_status(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->perch.state, PerchLiveness::live);
  EXPECT_EQ(s->perch.pid, current_pid());
  EXPECT_EQ(s->perch.address, "127.0.0.1:4100");
  EXPECT_EQ(s->perch.mode, "listen");
  EXPECT_EQ(s->perch.undelivered, 1);
  ASSERT_TRUE(s->started_ms);
  EXPECT_LE(*s->started_ms, unix_now_ms() + 1000);
  ASSERT_TRUE(s->next_alarm);
  EXPECT_EQ(s->next_alarm->message, "sooner");
  ASSERT_TRUE(s->last_in && s->last_out);
  EXPECT_EQ(s->last_in->body, "TIMED PULSE (target=x; fired=y): its own alarm");
  EXPECT_EQ(s->last_out->body, "sent to c");
  EXPECT_EQ(s->journal_problem, std::nullopt);
  ASSERT_TRUE(s->last_warning);
  EXPECT_EQ(s->last_warning->text, "Failed to bind: no");

  const LocatedHome home = locate_home();
  // 3,720,000 ms is 3,600 s + 120 s, hence "1 h 2 min". Counting from started_ms keeps that exact
  // however long the test has run.
  const std::string text = status_text(*s, home, at(*s->started_ms + 3'720'000));
  for (const std::string& line :
       {std::string("perch       b\n"), "state       live, pid " + std::to_string(current_pid()) +
                                          ", up 1 h 2 min\n",
        "home        " + path_text(h.home()) + " (KIV_HOME)\n",
        std::string("listener    127.0.0.1:4100\n"), std::string("queued      1\n"),
        std::string("next alarm  2065-01-24 05:20:00 ("), std::string("): sooner (2 pending)\n"),
        std::string("last out    "), std::string("warning     2023-11-14 22:13:20 (")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // This uses the real clock, so uptime_secs can only be checked for its type.
  const auto j = nlohmann::ordered_json::parse(status_json_line(*s, home, at(unix_now_ms())));
  EXPECT_EQ(j["id"], "b");
  EXPECT_EQ(j["state"], "live");
  EXPECT_EQ(j["home"], path_text(h.home()));
  EXPECT_EQ(j["home_from"], "KIV_HOME");
  EXPECT_EQ(j["queued"], 1);
  EXPECT_EQ(j["next_alarm"]["message"], "sooner");
  EXPECT_EQ(j["last_out"]["body"], "sent to c");
  EXPECT_EQ(j["last_warning"]["text"], "Failed to bind: no");
  EXPECT_TRUE(j["uptime_secs"].is_number());
}

// A perch that only ever received something: stopped, and nothing else to say.
TEST(PerchStatus, AStoppedPerchShowsDashesWhereThereIsNothing) {
  TempHome h;
  ScopedEnv tz("TZ", "UTC");
  const PerchId q = perch("q");
  // The alarm is enough for perch_status to find q; without a registration it has no process and
  // no start time.
  ASSERT_TRUE(new_alarm(q, 3'000'000'000, "later"));
  std::optional<PerchStatus> s = perch_status(q);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->perch.state, PerchLiveness::stopped);
  EXPECT_EQ(s->started_ms, std::nullopt);
  const std::string text = status_text(*s, locate_home(), at(0));
  for (const char* line : {"state       stopped\n", "listener    -\n", "mode        -\n",
                           "last in     -\n", "last out    -\n", "warning     -\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const auto j = nlohmann::ordered_json::parse(status_json_line(*s, locate_home(), at(0)));
  // The keys must be present with null: j is const, and the const operator[] of nlohmann::json
  // requires the key to exist.
  for (const char* key : {"pid", "started", "uptime_secs", "address", "last_in", "last_warning"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
}

}  // namespace
}  // namespace kiv
