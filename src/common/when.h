// The one grammar of the times people write to kiv: when an alarm fires, when a message is
// sent, which records `rook log` shows (and the same for every other tool that takes a time).
// Pure: the instant "now" names and the local zone come in a TimeContext, which
// system_time_context() fills from the clock and the machine's zone rules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv {

// What a time text is read against.
struct TimeContext {
  int64_t now_ms = 0;  // the instant "now" names, in Unix milliseconds
  // The local offset from UTC in seconds (east positive) in force at the instant `utc_secs`.
  std::function<long(int64_t utc_secs)> utc_offset;
};

// Now by the system clock; offsets by the machine's zone rules as the seam reads them (a TZ set
// inside the process counts). Any thread.
TimeContext system_time_context();

// How a time of day or a weekday given without a date is read.
enum class TimeSense {
  ahead,  // the next one after now: alarms and messages sent later
  back,   // a time of day is today's, a weekday the latest one, today included: reading records
};

// An instant: whole Unix seconds, and the milliseconds past them that only times counted from
// now carry.
struct Instant {
  int64_t secs = 0;
  int millis = 0;  // 0 to 999
  // In Unix milliseconds, held at the ends of the 64-bit range.
  int64_t ms() const;
  static Instant from_ms(int64_t ms);
  friend bool operator==(const Instant&, const Instant&) = default;
};

// Reads one time, the whole of `text` (ASCII case ignored in words):
//   whole Unix seconds: "1765700000", "-5" (a bare negative number is a second before 1970),
//     "@1765700000";
//   counted from now: "+90" (seconds), "+5m", "+2h", "+1d", "+1h30m", "in 10 minutes",
//     "-30min", "2 days 3 hours ago", "now" (units s, sec, second, m, min, minute, h, hr, hour,
//     d, day, w, week, also in the plural);
//   local days: "today", "tomorrow", "yesterday" and weekdays ("friday", "fri"), at 00:00 or at
//     a time of day after them ("tomorrow 09:00"); a time of day alone ("17:30", "9:05:30");
//   ISO 8601: "2026-11-01", "2026-11-01 17:30", "2026-11-01T17:30:15", with "Z" or an offset
//     ("+01:00", "-0500") after the time.
// A local time that a change of the clocks skips means the same reading after the change (02:30
// in a gap from 02:00 to 03:00 is 03:30); one it repeats means the first. The error
// (invalid_argument) says what is wrong in a phrase that follows "invalid <what> '<text>': ".
Result<Instant> parse_time(std::string_view text, TimeSense sense, const TimeContext& context);

// parse_time against the system's clock and zone.
Result<Instant> parse_time(std::string_view text, TimeSense sense);

// A span of whole seconds, the whole of `text`: "90" (seconds), "30s", "5m", "2h", "1d", "1w",
// "1h30m", "10 minutes", "2 days 3 hours", with an optional "+" before it. Errors as parse_time.
Result<int64_t> parse_span(std::string_view text);

// A period of a recurring event: parse_span, of at least one second.
Result<int64_t> parse_period(std::string_view text);

// Why `secs`, given as the time something is to happen, is more likely a slip than meant: "is
// <local time> local time, more than a day ago"; nullopt for a time less than a day ago or
// ahead.
std::optional<std::string> long_past(int64_t secs, const TimeContext& context);

// The forms parse_time reads, in a sentence for help texts.
std::string time_forms(TimeSense sense);

// `secs` as a local date and time, "2027-01-03 17:30:00".
std::string local_time_text(int64_t secs, const TimeContext& context);

// A span as people say it, rounded down: "45 s", "12 min", "3 h 5 min", "2 d 4 h".
std::string span_text(int64_t secs);

// `secs` as a local time and how far from now: "2027-01-03 17:30:00 (in 12 min)", "... (now)",
// "... (3 h 5 min ago)"; a time ahead is rounded up to the second, so "+5m" says "in 5 min".
std::string when_text(int64_t secs, const TimeContext& context);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and back.
int64_t days_from_civil(int64_t year, int month, int day);
struct CivilDate {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
};
CivilDate civil_from_days(int64_t days);

// `a` divided by `b`, rounded towards minus infinity.
int64_t floor_div(int64_t a, int64_t b);

}  // namespace kiv
