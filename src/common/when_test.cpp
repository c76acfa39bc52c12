/*
 * Pins down how time texts are read and written, mostly by tables of a text, the sense it is read
 * in and the result wanted. Except where the system's zone is the subject, times are read against
 * one frozen moment in a zone with a constant offset, so results depend neither on the day nor on
 * the machine. Expected instants come from std::chrono rather than from the functions under test.
 * The last test takes its zone from TZ, which must be set before a context is used and stay set
 * until its results have been written back as local time.
 */
#include "common/when.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::ScopedEnv;

// Elapsed seconds. DAY is 86,400 even where a local day lasts 23 or 25 hours, so it suits spans
// like "+1d" but not "the same time tomorrow" in a zone that changes its clocks.
constexpr int64_t MIN = 60, HOUR = 3600, DAY = 86'400;

// Unix seconds of a UTC calendar time.
int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  // std::chrono does the calendar work, so a mistake in days_from_civil cannot slip into the
  // expected values as well. The fields must form a real date: sys_days would carry 30 February
  // over into March without complaint.
  const sys_seconds t =
      sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  return t.time_since_epoch().count();
}

// A zone three hours west of UTC all year, so that a local time read as UTC shows.
constexpr long WEST3 = -3 * HOUR;
// The offset is negative, so taking it away adds three hours: 17:30 on the local clock is 20:30
// UTC.
int64_t local3(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return utc(y, mo, d, h, mi, s) - WEST3;
}

// Wednesday 2026-03-04 10:15:30.250 on that zone's clock.
TimeContext fixed_context() {
  // The 250 ms are there on purpose: they show whether a form keeps or drops the milliseconds, and
  // they put 10:15:30 just in the past. The offset function ignores its argument, so this zone has
  // no skipped or repeated times.
  return TimeContext{local3(2026, 3, 4, 10, 15, 30) * 1000 + 250, [](int64_t) { return WEST3; }};
}

// The same text can mean two instants. With now on Wednesday 4 March at 10:15, "wednesday" ahead
// is 11 March, because 00:00 today has passed, but "wed 17:30" ahead is still today. Looking back,
// "wednesday" is 00:00 today.
TEST(TimeGrammar, EachFormNamesItsInstant) {
  const TimeContext ctx = fixed_context();
  const Instant now = Instant::from_ms(ctx.now_ms);
  // Counting from now moves the seconds only, so "+90" must end 90 s on with the same 250 ms.
  auto later = [&](int64_t secs) { return Instant{now.secs + secs, now.millis}; };
  // Forms that name a second or a day start exactly on it, whatever milliseconds now has.
  auto at = [](int64_t secs) { return Instant{secs, 0}; };
  constexpr auto ahead = TimeSense::ahead, back = TimeSense::back;
  struct Case {
    const char* text;
    TimeSense sense;
    Instant want;
  } cases[] = {
      // Unix seconds, whatever the sense; a bare negative number is one before 1970.
      {"1765700000", ahead, at(1'765'700'000)},
      {"-5", ahead, at(-5)},
      {"@1765700000", back, at(1'765'700'000)},
      {"@-5", back, at(-5)},
      {"-9223372036854775808", ahead, at(std::numeric_limits<int64_t>::min())},
      {"9223372036854775807", ahead, at(std::numeric_limits<int64_t>::max())},
      // Counted from now, keeping now's milliseconds.
      {"+90", ahead, later(90)},
      {"+0", ahead, now},
      {"now", back, now},
      {"+5m", ahead, later(5 * MIN)},
      {"+2h", ahead, later(2 * HOUR)},
      {"+1d", ahead, later(DAY)},
      {"+1w", back, later(7 * DAY)},
      {"+1h30m", ahead, later(HOUR + 30 * MIN)},
      {"+10 minutes", back, later(10 * MIN)},
      {"in 10 minutes", ahead, later(10 * MIN)},
      {"In 2 Hours 5 Min", ahead, later(2 * HOUR + 5 * MIN)},
      {"in 45s", ahead, later(45)},
      {"-30min", back, later(-30 * MIN)},
      {"-1h", back, later(-HOUR)},
      {"- 30 minutes", back, later(-30 * MIN)},
      {"1 hour ago", back, later(-HOUR)},
      {"1 hours ago", back, later(-HOUR)},
      {"45s ago", back, later(-45)},
      {"2 days 3 hours ago", ahead, later(-2 * DAY - 3 * HOUR)},
      {"1w ago", back, later(-7 * DAY)},
      // A time of day: the next one ahead, today's back.
      {"17:30", ahead, at(local3(2026, 3, 4, 17, 30))},
      {"17:30", back, at(local3(2026, 3, 4, 17, 30))},
      {"09:00", ahead, at(local3(2026, 3, 5, 9, 0))},
      {"9:00", back, at(local3(2026, 3, 4, 9, 0))},
      {"9:05:30", ahead, at(local3(2026, 3, 5, 9, 5, 30))},
      {"10:15:30", ahead, at(local3(2026, 3, 5, 10, 15, 30))},  // passed by 250 ms
      {"10:15:31", ahead, at(local3(2026, 3, 4, 10, 15, 31))},
      {"00:00", ahead, at(local3(2026, 3, 5))},
      // Days by name, at 00:00 or at a time of day.
      {"today", ahead, at(local3(2026, 3, 4))},
      {"tomorrow", back, at(local3(2026, 3, 5))},
      {"yesterday", back, at(local3(2026, 3, 3))},
      {"tomorrow 09:00", ahead, at(local3(2026, 3, 5, 9, 0))},
      {"Tomorrow  9:00", ahead, at(local3(2026, 3, 5, 9, 0))},
      {"today 17:30", ahead, at(local3(2026, 3, 4, 17, 30))},
      {"today 08:00", ahead, at(local3(2026, 3, 4, 8, 0))},  // named, so not moved
      {"yesterday 23:59:59", back, at(local3(2026, 3, 3, 23, 59, 59))},
      // Weekdays (that Wednesday is today): the next one ahead, the latest one back.
      {"wednesday", ahead, at(local3(2026, 3, 11))},
      {"wednesday", back, at(local3(2026, 3, 4))},
      {"wed 17:30", ahead, at(local3(2026, 3, 4, 17, 30))},
      {"wed 09:00", back, at(local3(2026, 3, 4, 9, 0))},
      {"friday", ahead, at(local3(2026, 3, 6))},
      {"Fri", back, at(local3(2026, 2, 27))},
      {"monday 09:00", ahead, at(local3(2026, 3, 9, 9, 0))},
      {"monday 09:00", back, at(local3(2026, 3, 2, 9, 0))},
      {"tues", ahead, at(local3(2026, 3, 10))},
      {"thurs", ahead, at(local3(2026, 3, 5))},
      {"sat", ahead, at(local3(2026, 3, 7))},
      {"sunday 23:00", back, at(local3(2026, 3, 1, 23, 0))},
      // ISO 8601: local without an offset, as written with one.
      {"2026-11-01", back, at(local3(2026, 11, 1))},
      {"2026-11-01 17:30", ahead, at(local3(2026, 11, 1, 17, 30))},
      {"2026-11-01 17:30:15", back, at(local3(2026, 11, 1, 17, 30, 15))},
      {"2026-11-01T17:30:15", ahead, at(local3(2026, 11, 1, 17, 30, 15))},
      {"2026-11-01t17:30", ahead, at(local3(2026, 11, 1, 17, 30))},
      {"2024-02-29 23:59:59", back, at(local3(2024, 2, 29, 23, 59, 59))},
      {"1999-12-31 12:00", back, at(local3(1999, 12, 31, 12, 0))},
      {"2026-11-01T17:30:15Z", ahead, at(utc(2026, 11, 1, 17, 30, 15))},
      {"2026-11-01T17:30:15+01:00", ahead, at(utc(2026, 11, 1, 16, 30, 15))},
      {"2026-11-01T17:30:15-0500", ahead, at(utc(2026, 11, 1, 22, 30, 15))},
      {"2026-11-01 17:30+05", back, at(utc(2026, 11, 1, 12, 30))},
  };
  for (const Case& c : cases) {
    // The sense belongs in the trace because texts such as "17:30" and "wednesday" appear once for
    // each sense.
    SCOPED_TRACE(std::string(c.text) + (c.sense == ahead ? " (ahead)" : " (back)"));
    Result<Instant> got = parse_time(c.text, c.sense, ctx);
    // A refused text has no value to compare, so the test stops here instead of reading through an
    // empty result.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->secs, c.want.secs) << "off by " << got->secs - c.want.secs << " s";
    // Compared apart from the seconds: a named time that picked up now's 250 ms, or a counted one
    // that lost them, would have the right seconds.
    EXPECT_EQ(got->millis, c.want.millis);
  }
}

// The reason depends on how far a text gets. "2026-02-30" has the shape of a date and fails as "no
// such date", while "2026-11-01 24:00" fails on its shape. 9223372036854775807 is accepted as Unix
// seconds in the test above, but with "+" before it the sum with now leaves the 64-bit range,
// hence "too far".
TEST(TimeGrammar, AnythingElseIsRefusedWithAReason) {
  const TimeContext ctx = fixed_context();
  struct Case {
    const char* text;
    const char* reason;  // a part of the error's text
  } cases[] = {
      {"", "no time"},
      {"soon", "expected Unix seconds"},
      {" now", "expected"},
      {"now ", "expected"},
      {" 5", "expected"},
      {"1.5", "expected"},
      {"12x", "expected"},
      {"+", "expected"},
      {"+-3", "expected"},
      {"--1h", "expected"},
      {"1 hour", "expected"},  // a span says neither way
      {"ago", "expected"},
      {"hour ago", "expected"},
      {"in 5", "expected"},
      {"in", "expected"},
      {"in5m", "expected"},
      {"in 5m ago", "expected"},
      {"-1h ago", "expected"},
      {"1h ago x", "expected"},
      {"-1 fortnight", "expected"},
      {"17:30 today", "expected"},
      {"tomorrow9:00", "expected"},
      {"tomorrow at 9", "expected"},
      {"next monday", "expected"},
      {"someday 09:00", "expected"},
      {"24:00", "expected"},
      {"17:60", "expected"},
      {"9:5", "expected"},
      {"123:00", "expected"},
      {"2026-1-01", "expected"},
      {"2026-11-01 24:00", "expected"},
      {"2026-11-01 17:60", "expected"},
      {"2026-11-01 17", "expected"},
      {"2026-11-01 17:30:15.5", "expected"},
      {"2026-11-01+01:00", "expected"},
      {"2026-11-01T17:30+1:00", "expected"},
      {"2026-11-01T17:30+24:00", "expected"},
      {"@", "expected"},
      {"@x", "expected"},
      {"@1.5", "expected"},
      {"2026-13-01", "no such date"},
      {"2026-02-30", "no such date"},
      {"2025-02-29", "no such date"},
      {"2026-00-10", "no such date"},
      {"9223372036854775808", "range"},
      {"-9223372036854775809", "range"},
      {"+9223372036854775807", "too far"},
      {"+1099511627777", "too far"},
      {"99999999999999 days ago", "too far"},
      {"in 9999999999999999999 s", "too far"},
  };
  for (const Case& c : cases) {
    // The sense chooses between valid readings and must never make a bad text acceptable, so each
    // row is refused both ways.
    for (TimeSense sense : {TimeSense::ahead, TimeSense::back}) {
      Result<Instant> got = parse_time(c.text, sense, ctx);
      ASSERT_FALSE(got) << '"' << c.text << "\" read as " << got->secs;
      EXPECT_EQ(got.error().kind, ErrorKind::invalid_argument);
      // Only part of the message is matched, which leaves the wording free to change as long as
      // the key phrase stays.
      EXPECT_NE(got.error().message.find(c.reason), std::string::npos)
          << '"' << c.text << "\": " << got.error().message;
    }
  }
}

TEST(TimeGrammar, SpansAreWholeSeconds) {
  struct Case {
    const char* text;
    // nullopt stands for a text that must be refused. Zero is a valid span, so it cannot serve as
    // that mark.
    std::optional<int64_t> secs;
  } cases[] = {
      {"90", 90},
      {"+90", 90},
      {"30s", 30},
      {"5m", 5 * MIN},
      {"2h", 2 * HOUR},
      {"1d", DAY},
      {"1w", 7 * DAY},
      {"1h30m", HOUR + 30 * MIN},
      {"10 minutes", 10 * MIN},
      {"2 days 3 hours", 2 * DAY + 3 * HOUR},
      {"2S", 2},
      {"0", 0},
      {"", std::nullopt},
      {"-5m", std::nullopt},
      {"5 parsecs", std::nullopt},
      {"5m ago", std::nullopt},
      {"in 5m", std::nullopt},
      {"1.5h", std::nullopt},
      {"99999999999999 days", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = parse_span(c.text);
    // Value and refusal are folded into one optional so that a single comparison covers both. The
    // explicit optional is needed because int64_t and nullopt share no common type in a
    // conditional expression.
    EXPECT_EQ(got ? std::optional<int64_t>(*got) : std::nullopt, c.secs) << '"' << c.text << '"';
  }
  // A period is a span of a second or more.
  EXPECT_EQ(parse_period("1").value_or(-1), 1);
  EXPECT_EQ(parse_period("1h30m").value_or(-1), HOUR + 30 * MIN);
  // "0" passes as a span in the table above but not as a period: an event recurring every 0 s
  // would never move on.
  ASSERT_FALSE(parse_period("0"));
  EXPECT_NE(parse_period("0").error().message.find("at least 1 second"), std::string::npos);
  // A text that is no span at all is refused as a period too.
  EXPECT_FALSE(parse_period("soon"));
}

// More than a day ago is taken for a slip, and said in local time.
TEST(TimeGrammar, ATimeLongPastIsNamed) {
  const TimeContext ctx = fixed_context();
  // Whole seconds, with the 250 ms dropped, since long_past takes seconds.
  const int64_t now = Instant::from_ms(ctx.now_ms).secs;
  EXPECT_EQ(long_past(now, ctx), std::nullopt);
  EXPECT_EQ(long_past(now + DAY, ctx), std::nullopt);
  // The limit is tried one second to each side: 86,399 s ago passes without remark, 86,401 s ago
  // is named.
  EXPECT_EQ(long_past(now - DAY + 1, ctx), std::nullopt);
  EXPECT_EQ(long_past(now - DAY - 1, ctx),
            "is " + local_time_text(now - DAY - 1, ctx) + " local time, more than a day ago");
  EXPECT_EQ(long_past(local3(1969, 12, 31, 23, 59, 55), ctx),
            "is 1969-12-31 23:59:55 local time, more than a day ago");
  // The distance from now to the smallest value does not fit in 64 bits, so a plain subtraction
  // would overflow. The answer must still be "long past", and the largest value must still count
  // as ahead.
  EXPECT_TRUE(long_past(std::numeric_limits<int64_t>::min(), ctx).has_value());
  EXPECT_EQ(long_past(std::numeric_limits<int64_t>::max(), ctx), std::nullopt);
}

TEST(TimeGrammar, TextsForPeople) {
  const TimeContext ctx = fixed_context();
  EXPECT_EQ(local_time_text(local3(2027, 1, 3, 17, 30), ctx), "2027-01-03 17:30:00");
  // Local time here is 5 s before 1970 although the instant itself is 10,795. Division rounding
  // towards zero would give day 0 and a negative time of day. Rounding down gives day -1 and
  // 86,395 s into it, which is 23:59:55.
  EXPECT_EQ(local_time_text(local3(1969, 12, 31, 23, 59, 55), ctx), "1969-12-31 23:59:55");
  // The ends of the range are written, not refused.
  EXPECT_FALSE(local_time_text(std::numeric_limits<int64_t>::min(), ctx).empty());
  EXPECT_FALSE(local_time_text(std::numeric_limits<int64_t>::max(), ctx).empty());
  struct Case {
    int64_t secs;
    const char* text;
  } spans[] = {
      {0, "0 s"},    {45, "45 s"},
      {60, "1 min"}, {12 * MIN + 59, "12 min"},
      {HOUR, "1 h"}, {3 * HOUR + 5 * MIN + 9, "3 h 5 min"},
      {DAY, "1 d"},  {2 * DAY + 4 * HOUR + 59 * MIN, "2 d 4 h"},
  };
  // At most two units are written, the rest is cut off and a zero second unit is left out: 779 s
  // is "12 min", 3,600 s is "1 h", and 2 d 4 h 59 min loses its minutes.
  for (const Case& c : spans) EXPECT_EQ(span_text(c.secs), c.text) << c.secs;

  // How far from now: ahead rounded up, so that "+5m" reads "in 5 min".
  const Instant now = Instant::from_ms(ctx.now_ms);
  // Now is 250 ms past its second, so this time is only 299.75 s ahead. Rounded down it would read
  // "in 4 min".
  EXPECT_EQ(when_text(now.secs + 300, ctx), local_time_text(now.secs + 300, ctx) + " (in 5 min)");
  // This second began 250 ms before now, and a gap that small is "now", not a time ago.
  EXPECT_EQ(when_text(now.secs, ctx), local_time_text(now.secs, ctx) + " (now)");
  // The past is rounded down: two days and just over a second is "2 d ago".
  EXPECT_EQ(when_text(now.secs - 2 * DAY - 1, ctx),
            local_time_text(now.secs - 2 * DAY - 1, ctx) + " (2 d ago)");
  for (int64_t end : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    // The distance from now to the smallest value overflows 64 bits if simply subtracted. Only
    // some text is asked for here, not a particular one.
    EXPECT_FALSE(when_text(end, ctx).empty());
  }
}

// The machine's zone, through the seam: changes of the clocks in two zones, and TZ unset.
TEST(TimeGrammar, LocalTimesFollowTheZonesChangesOfTheClocks) {
  constexpr auto ahead = TimeSense::ahead, back = TimeSense::back;
  struct Case {
    const char* tz;
    int64_t now;  // Unix seconds
    const char* text;
    TimeSense sense;
    // Given in UTC, so that the row itself settles which offset applies. Berlin's 02:30 on 25
    // October happens twice, at 00:30 and 01:30 UTC, and the first is wanted.
    int64_t want;
    // Differs from the text where the clocks skip: 02:30 in Berlin on 29 March, taken at the old
    // offset of one hour, is 01:30 UTC, by when the clock shows 03:30.
    const char* local;  // local_time_text of the result
  } cases[] = {
      // Berlin: 02:00 CET becomes 03:00 CEST on 2026-03-29; 03:00 CEST becomes 02:00 CET on
      // 2026-10-25.
      {"Europe/Berlin", utc(2026, 3, 1), "2026-03-29 02:30", ahead, utc(2026, 3, 29, 1, 30),
       "2026-03-29 03:30:00"},
      {"Europe/Berlin", utc(2026, 3, 1), "2026-03-29 03:30", ahead, utc(2026, 3, 29, 1, 30),
       "2026-03-29 03:30:00"},
      {"Europe/Berlin", utc(2026, 3, 1), "2026-03-29 01:59:59", ahead, utc(2026, 3, 29, 0, 59, 59),
       "2026-03-29 01:59:59"},
      {"Europe/Berlin", utc(2026, 10, 1), "2026-10-25 02:30", ahead, utc(2026, 10, 25, 0, 30),
       "2026-10-25 02:30:00"},
      {"Europe/Berlin", utc(2026, 10, 1), "2026-10-25 03:00", ahead, utc(2026, 10, 25, 2, 0),
       "2026-10-25 03:00:00"},
      // The next 17:30 after 18:00 on the day before the change is 23 hours on.
      {"Europe/Berlin", utc(2026, 3, 28, 17, 0), "17:30", ahead, utc(2026, 3, 29, 15, 30),
       "2026-03-29 17:30:00"},
      {"Europe/Berlin", utc(2026, 10, 24, 17, 0), "17:30", ahead, utc(2026, 10, 25, 16, 30),
       "2026-10-25 17:30:00"},
      {"Europe/Berlin", utc(2026, 3, 28, 11, 0), "tomorrow 09:00", ahead, utc(2026, 3, 29, 7, 0),
       "2026-03-29 09:00:00"},
      {"Europe/Berlin", utc(2026, 3, 29, 10, 0), "today", back, utc(2026, 3, 28, 23, 0),
       "2026-03-29 00:00:00"},
      {"Europe/Berlin", utc(2026, 3, 29, 10, 0), "yesterday", back, utc(2026, 3, 27, 23, 0),
       "2026-03-28 00:00:00"},
      {"Europe/Berlin", utc(2026, 3, 29, 10, 0), "sunday 12:00", back, utc(2026, 3, 29, 10, 0),
       "2026-03-29 12:00:00"},
      // A span is time elapsed, not a reading of the clock.
      {"Europe/Berlin", utc(2026, 3, 28, 12, 0), "+1d", ahead, utc(2026, 3, 29, 12, 0),
       "2026-03-29 14:00:00"},
      // New York: 02:00 EST becomes 03:00 EDT on 2026-03-08; 02:00 EDT becomes 01:00 EST on
      // 2026-11-01.
      {"America/New_York", utc(2026, 3, 1), "2026-03-08 02:30", ahead, utc(2026, 3, 8, 7, 30),
       "2026-03-08 03:30:00"},
      {"America/New_York", utc(2026, 10, 1), "2026-11-01 01:30", ahead, utc(2026, 11, 1, 5, 30),
       "2026-11-01 01:30:00"},
      {"America/New_York", utc(2026, 10, 1), "2026-11-01 02:00", ahead, utc(2026, 11, 1, 7, 0),
       "2026-11-01 02:00:00"},
      {"America/New_York", utc(2026, 11, 1, 3, 0), "tomorrow 12:00", ahead, utc(2026, 11, 1, 17, 0),
       "2026-11-01 12:00:00"},
      {"America/New_York", utc(2026, 11, 1, 3, 0), "sunday 12:00", ahead, utc(2026, 11, 1, 17, 0),
       "2026-11-01 12:00:00"},
      {"America/New_York", utc(2026, 3, 7, 23, 0), "09:00", ahead, utc(2026, 3, 8, 13, 0),
       "2026-03-08 09:00:00"},
      {"America/New_York", utc(2026, 7, 1), "2026-07-01T12:00:00Z", ahead, utc(2026, 7, 1, 12, 0),
       "2026-07-01 08:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + ": " + c.text);
    // Declared inside the loop so that each row has its own zone, and before the context so that
    // the setting is in force for both the parse and the text written from its result.
    ScopedEnv tz("TZ", c.tz);
    TimeContext ctx = system_time_context();
    // Only now is replaced and the real offset function stays. The row thus gives the same result
    // on whatever day the test runs.
    ctx.now_ms = c.now * 1000;
    Result<Instant> got = parse_time(c.text, c.sense, ctx);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->secs, c.want) << "off by " << got->secs - c.want << " s";
    // Checks the way back from instant to local time, which has to pick the offset in force at the
    // result, not the one at now.
    EXPECT_EQ(local_time_text(got->secs, ctx), c.local);
  }

  // Without TZ the machine's own zone holds: a local time reads back as written.
  ScopedEnv tz("TZ", std::nullopt);
  const TimeContext ctx = system_time_context();
  // One date in July and one in January, so a zone with summer time is tried at both of its
  // offsets.
  for (const char* text : {"2026-07-01 12:00:00", "2026-01-15 23:59:59"}) {
    Result<Instant> got = parse_time(text, TimeSense::back, ctx);
    ASSERT_TRUE(got) << text;
    // The texts are already in the form local_time_text writes, so they can be compared as they
    // stand.
    EXPECT_EQ(local_time_text(got->secs, ctx), text);
    auto lt = local_time(got->secs);
    ASSERT_TRUE(lt);
    // The round trip above would also succeed if both directions used the same wrong offset.
    // Adding the offset local_time reports must give the written digits read as UTC. stoi stops at
    // the first character that is no digit, so each call takes one field, and "+ 0u" makes month
    // and day unsigned as utc() expects.
    EXPECT_EQ(got->secs + lt->utc_offset_secs,
              utc(std::stoi(text), std::stoi(text + 5) + 0u, std::stoi(text + 8) + 0u,
                  std::stoi(text + 11), std::stoi(text + 14), std::stoi(text + 17)));
  }
  Result<Instant> next = parse_time("17:30", TimeSense::ahead, ctx);
  ASSERT_TRUE(next);
  // The context holds the moment it was made, so these bounds stay exact however long the test
  // takes.
  EXPECT_GT(next->ms(), ctx.now_ms);
  // 25 hours rather than 24, because the day the clocks go back an hour is that long: just after
  // 17:30 on the day before, the next 17:30 is almost 25 hours off.
  EXPECT_LE(next->ms(), ctx.now_ms + 25 * HOUR * 1000);
  // Skips the ten characters of the date and the space after it.
  EXPECT_EQ(local_time_text(next->secs, ctx).substr(11), "17:30:00");
}

}  // namespace
}  // namespace kiv
