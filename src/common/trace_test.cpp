/*
 * Checks the trace switch, the time texts and the standard error writer by changing the process
 * environment and capturing the streams. ScopedEnv sets KIV_TRACE or TZ for one scope, and the
 * code under test must pick the value up at its next call. Tests that read the running clock
 * bracket the call between two readings, because the second can change at any point.
 */
#include "common/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::ScopedEnv;

TEST(TraceEnabled, IsOffOnlyForUnsetEmptyZeroOrInvalidText) {
  // Of the valid non-empty texts here only the exact "0" turns tracing off; "00", " 0" and "false"
  // count as on, as nothing is trimmed or parsed. The byte FF is not UTF-8, so env_text gives
  // nothing for it.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false},     {"0", false},  {"\xff", false},
      {"00", true},          {"false", true}, {"no", true},  {"1", true},
      {" 0", true},          {"0 ", true},    {"off", true},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv env("KIV_TRACE", value);
    EXPECT_EQ(trace_enabled(), on) << (value ? "'" + *value + "'" : "unset");
  }
}

TEST(TraceEnabled, FollowsAChangeInsideTheProcessAtTheNextCall) {
  ScopedEnv env("KIV_TRACE", std::nullopt);
  EXPECT_FALSE(trace_enabled());
  {
    ScopedEnv on("KIV_TRACE", "1");
    EXPECT_TRUE(trace_enabled());
    // The inner settings are undone at the closing brace in reverse order, off before on, which
    // leaves the variable unset again for the last check.
    ScopedEnv off("KIV_TRACE", "0");
    EXPECT_FALSE(trace_enabled());
  }
  EXPECT_FALSE(trace_enabled());
}

TEST(ZoneLabel, NamesOnlyThePacificOffsets) {
  EXPECT_EQ(zone_label(-28800), "PST");
  EXPECT_EQ(zone_label(-25200), "PDT");
  // -28799 and -25201 miss a named offset by one second, and 28800 and 25200 differ from one only
  // in sign.
  for (long other : {0L, 3600L, -28799L, -25201L, -21600L, 28800L, 25200L}) {
    EXPECT_EQ(zone_label(other), "PT") << other;
  }
}

// Unix seconds of a UTC calendar time.
int64_t utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  const sys_seconds t =
      sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  return t.time_since_epoch().count();
}

TEST(AlarmTimeText, UsesTheOffsetInForceAtTheInstant) {
  struct Case {
    const char* tz;
    int64_t epoch;
    const char* expected;
  };
  // Los Angeles appears in January and in July, so the offset must come from the instant and not
  // from today's date; Kolkata covers an offset with minutes.
  const std::vector<Case> cases = {
      {"UTC", 0, "1970-01-01T00:00:00+00:00"},
      {"UTC", -1, "1969-12-31T23:59:59+00:00"},
      {"UTC", utc(2026, 7, 1, 9, 5, 3), "2026-07-01T09:05:03+00:00"},
      {"America/Los_Angeles", utc(2026, 1, 15, 12, 0, 0), "2026-01-15T04:00:00-08:00"},
      {"America/Los_Angeles", utc(2026, 7, 1, 19, 0, 5), "2026-07-01T12:00:05-07:00"},
      {"Asia/Kolkata", utc(2026, 3, 1, 0, 0, 0), "2026-03-01T05:30:00+05:30"},
      {"Europe/Berlin", utc(2026, 12, 13, 3, 4, 5), "2026-12-13T04:04:05+01:00"},
  };
  // Zones changed back and forth inside one process: each conversion must see the current one.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      ScopedEnv tz("TZ", c.tz);
      EXPECT_EQ(alarm_time_text(c.epoch), c.expected) << c.tz << " " << c.epoch;
    }
  }
}

TEST(LocalTimestamp, IsZeroPaddedLocalTimeWithAZoneLabel) {
  const std::regex shape("(\\d{4}-\\d{2}-\\d{2}) (\\d{2}:\\d{2}:\\d{2}) (PST|PDT|PT)");
  for (const char* tz : {"UTC", "America/Los_Angeles", "Asia/Tokyo"}) {
    SCOPED_TRACE(tz);
    ScopedEnv env("TZ", tz);
    // Compare with the alarm text of the same second; retry when the clock ticked in between.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int64_t before = unix_now_secs();
      const std::string stamp = local_timestamp();
      if (unix_now_secs() != before) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(stamp, m, shape)) << stamp;
      const std::string iso = alarm_time_text(before);  // 2026-07-01T12:00:05-07:00
      // The first 19 characters are the date, "T" and the time; what follows is the offset.
      EXPECT_EQ(m[1].str() + "T" + m[2].str(), iso.substr(0, 19));
      const std::string offset = iso.substr(19);
      const char* label = offset == "-08:00" ? "PST" : offset == "-07:00" ? "PDT" : "PT";
      EXPECT_EQ(m[3].str(), label);
      if (std::string(tz) == "America/Los_Angeles") {
        // Were TZ ignored, both texts could agree on another zone and "PT" would pass the check
        // above; this zone has to yield PST or PDT.
        EXPECT_NE(m[3].str(), "PT");
      }
      break;
    }
  }
}

// Compared with the precise clock: time() reads a coarse one that can lag it by a tick.
TEST(UnixNowSecs, MatchesTheSystemClock) {
  auto secs = [] {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  };
  const int64_t before = secs();
  const int64_t now = unix_now_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, secs());
}

TEST(WriteErrLine, WritesTheLineAsItIsToStandardError) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  write_err_line("[FIRE] spooled to p\n");
  write_err_line(std::string("a\0b\n", 4));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // 20 bytes of the first line and 4 of the second; the explicit lengths carry the NUL through.
  EXPECT_EQ(err, std::string("[FIRE] spooled to p\na\0b\n", 24));
}

}  // namespace
}  // namespace kiv
