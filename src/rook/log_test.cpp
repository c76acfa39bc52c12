#include "rook/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "common/trace.h"
#include "platform/platform.h"

namespace kiv {
namespace {

struct Fields {
  int year, month, day, hour, minute, second;
  friend bool operator==(const Fields&, const Fields&) = default;
};

Fields local_fields(int64_t ms) {
  auto lt = local_time(ms / 1000);
  EXPECT_TRUE(lt.has_value());
  if (!lt) return {};
  const std::tm& f = lt->fields;
  return {f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec};
}

std::ostream& operator<<(std::ostream& o, const Fields& f) {
  return o << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":"
           << f.second;
}

// Whatever the machine's zone, a local time read back is the one that was written.
TEST(LogTime, LocalTimesMeanTheMachinesZone) {
  const int64_t now = unix_now_ms();
  struct Case {
    const char* text;
    Fields local;
  } cases[] = {
      {"2026-11-01 17:30:15", {2026, 11, 1, 17, 30, 15}},
      {"2026-11-01T17:30:15", {2026, 11, 1, 17, 30, 15}},
      {"2026-11-01 17:30", {2026, 11, 1, 17, 30, 0}},
      {"2026-11-01", {2026, 11, 1, 0, 0, 0}},
      {"2024-02-29 23:59:59", {2024, 2, 29, 23, 59, 59}},
      {"1999-12-31 12:00", {1999, 12, 31, 12, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ms = parse_log_time(c.text, now);
    ASSERT_TRUE(ms);
    EXPECT_EQ(*ms % 1000, 0);
    EXPECT_EQ(local_fields(*ms), c.local);
  }
  const Fields today = local_fields(now);
  auto at = parse_log_time("17:30", now);
  ASSERT_TRUE(at);
  EXPECT_EQ(local_fields(*at), (Fields{today.year, today.month, today.day, 17, 30, 0}));
  auto midnight = parse_log_time("today", now);
  ASSERT_TRUE(midnight);
  EXPECT_EQ(local_fields(*midnight), (Fields{today.year, today.month, today.day, 0, 0, 0}));
  for (const char* other : {"yesterday", "tomorrow"}) {
    SCOPED_TRACE(other);
    auto day = parse_log_time(other, now);
    ASSERT_TRUE(day);
    const Fields f = local_fields(*day);
    EXPECT_EQ(f.hour * 3600 + f.minute * 60 + f.second, 0);
    // A day away, give or take a change of the clocks.
    const int64_t apart = (*day - *midnight) * (std::string(other) == "tomorrow" ? 1 : -1);
    EXPECT_GE(apart, 23 * 3'600'000);
    EXPECT_LE(apart, 25 * 3'600'000);
  }
}

TEST(LogTime, RelativeTimesCountFromNow) {
  const int64_t now = 1'800'000'000'000;
  const int64_t s = 1000, min = 60 * s, h = 60 * min, d = 24 * h;
  struct Case {
    const char* text;
    int64_t at;
  } cases[] = {
      {"now", now},
      {"1 hour ago", now - h},
      {"1 hours ago", now - h},
      {"-1h", now - h},
      {"-30min", now - 30 * min},
      {"- 30 minutes", now - 30 * min},
      {"45s ago", now - 45 * s},
      {"2 days 3 hours ago", now - 2 * d - 3 * h},
      {"1w ago", now - 7 * d},
      {"+10m", now + 10 * min},
      {"+1 week", now + 7 * d},
      {"@1700000000", 1'700'000'000'000},
      {"@-5", -5000},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_log_time(c.text, now), c.at) << c.text;
}

TEST(LogTime, AnythingElseIsRefused) {
  for (const char* bad : {"",
                          "soon",
                          "1 hour",
                          "ago",
                          "hour ago",
                          "-1 fortnight",
                          "-1h ago",
                          "--1h",
                          "1h ago x",
                          "2026-13-01",
                          "2026-02-30",
                          "2025-02-29",
                          "2026-1-01",
                          "2026-11-01 24:00",
                          "2026-11-01 17:60",
                          "2026-11-01 17",
                          "2026-11-01 17:30:15.5",
                          "17:30 today",
                          "@",
                          "@x",
                          "@1.5",
                          "99999999999999 days ago",
                          " now"}) {
    EXPECT_EQ(parse_log_time(bad, 1'800'000'000'000), std::nullopt) << '"' << bad << '"';
  }
}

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
            (std::vector<std::string>{"id", "time", "perch", "from", "via", "body", "printed"}));
  EXPECT_EQ(j["id"], 12);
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

}  // namespace
}  // namespace kiv
