#include "rook/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "common/trace.h"
#include "common/when.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

TEST(LogLines, ARecordIsOneLineOfTextOrOneJsonObject) {
  JournalRecord r;
  r.id = 12;
  r.time_ms = 1'800'000'000'123;
  r.perch = "b";
  r.sender = "a@m2";
  r.via = "bridge";
  r.body = "two\nlines \x1b[31mred";
  r.printed_ms = 1'800'000'001'000;

  const std::string text = record_text_line(r);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.123 b <- a@m2 \[bridge\] two\\nlines )"
                       R"(\\x1b\[31mred\n)")))
      << text;
  r.repeats = 2;
  EXPECT_NE(record_text_line(r).find(" [bridge, printed 3 times] "), std::string::npos);
  r.printed_ms.reset();
  r.sender.clear();
  EXPECT_NE(record_text_line(r).find(" b <- - [bridge, waiting] "), std::string::npos);

  r.printed_ms = 1'800'000'001'000;
  const std::string json = record_json_line(r);
  ASSERT_TRUE(json.ends_with("\n"));
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1);
  const auto j = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "time", "perch", "from", "via", "route", "verified",
                                      "body", "printed", "message_id", "reply_to"}));
  EXPECT_EQ(j["id"], 12);
  EXPECT_EQ(j["route"], "bridge");
  EXPECT_EQ(j["verified"], false);
  r.verified = true;
  EXPECT_EQ(nlohmann::json::parse(record_json_line(r))["verified"], true);
  EXPECT_EQ(j["body"], r.body);
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), iso)) << j["time"];
  EXPECT_TRUE(j["time"].get<std::string>().find(".123") != std::string::npos);
  EXPECT_TRUE(std::regex_match(j["printed"].get<std::string>(), iso)) << j["printed"];
  r.printed_ms.reset();
  EXPECT_TRUE(nlohmann::json::parse(record_json_line(r))["printed"].is_null());
  // Milliseconds before 1970 count down from the second before.
  EXPECT_TRUE(iso_time_ms_text(-1).find(":59.999") != std::string::npos) << iso_time_ms_text(-1);
}

// Lines for many records ask the time zone once a stretch, not once a record: they still tell
// each time as alarm_time_text does, across the change to and from summer time, in a zone
// whose offset is not whole hours, and for records out of order.
TEST(LogLines, RecordTimesAgreeWithTheZoneAcrossOffsetChanges) {
  // 2026-03-29 01:00 UTC and 2026-10-25 01:00 UTC: Berlin's changes; 2026-03-08 10:00 UTC and
  // 2026-11-01 09:00 UTC: Los Angeles'.
  const struct {
    const char* tz;
    int64_t change;
  } zones[] = {{"Europe/Berlin", 1'774'746'000},       {"Europe/Berlin", 1'792'890'000},
               {"America/Los_Angeles", 1'772'964'000}, {"America/Los_Angeles", 1'793'523'600},
               {"Asia/Kolkata", 1'790'000'000},        {"UTC", 0}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    testing_support::ScopedEnv tz("TZ", z.tz);
    RecordTimes times;
    std::vector<int64_t> instants;
    for (int64_t ms = (z.change - 7200) * 1000; ms <= (z.change + 7200) * 1000; ms += 61'357) {
      instants.push_back(ms);
    }
    for (int64_t ms : {z.change * 1000 - 1, z.change * 1000, int64_t{-1}, int64_t{0}}) {
      instants.push_back(ms);
    }
    for (int64_t ms : instants) {
      EXPECT_EQ(times.second_text(ms), alarm_time_text(floor_div(ms, 1000))) << ms;
    }
  }
}

}  // namespace
}  // namespace kiv
