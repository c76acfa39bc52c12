/*
 * Turns typed times, spans and periods into seconds, and seconds back into readable text.
 * parse_time lower-cases its input and tries one form after another, each on its own copy of a
 * Reader. A form that does not fit gives nullopt and the next is tried; one that fits but has an
 * impossible value gives a refusal, which ends the search. Local readings depend on the
 * TimeContext passed in, which holds the current time and the clock's UTC offsets, so one context
 * gives consistent answers. Dates are handled as day numbers counted from 1970-01-01.
 */
#include "common/when.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "base/text.h"
#include "common/trace.h"
#include "platform/platform.h"

namespace kiv {

namespace {

constexpr int64_t MS_PER_SEC = 1000;
constexpr int64_t SECS_PER_DAY = 86'400;
// The longest span counted from now: about 34,800 years, far past any use and far from
// overflowing milliseconds.
constexpr int64_t MAX_SPAN_SECS = int64_t{1} << 40;
// Both ends also serve as overflow marks: saturating_add returns them, and from_now refuses a
// result equal to either.
constexpr int64_t MS_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MS_MIN = std::numeric_limits<int64_t>::min();

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? MS_MAX : MS_MIN;
  return out;
}

Error refused(std::string why) { return Error{ErrorKind::invalid_argument, std::move(why)}; }

// A cursor over the lower-cased text.
struct Reader {
  // The text still to be read, a view into a string the caller must keep alive. Copying a Reader
  // is a cheap bookmark: read on the copy, and assign it back only on success.
  std::string_view s;

  bool done() const { return s.empty(); }
  bool take(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // Returns whether there was at least one space, for callers that require a gap.
  bool take_spaces() {
    const bool any = !s.empty() && s.front() == ' ';
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return any;
  }
  // A word ending at the text's end or a space.
  bool take_word(std::string_view w) {
    // Takes "in" from "in 5m" but not from "inch"; the space itself stays unread.
    if (!s.starts_with(w) || (s.size() > w.size() && s[w.size()] != ' ')) return false;
    s.remove_prefix(w.size());
    return true;
  }
  // The letters at the front.
  std::string_view letters() {
    // Only a to z count, which is why the text must be lower-cased beforehand.
    std::size_t n = 0;
    while (n < s.size() && s[n] >= 'a' && s[n] <= 'z') ++n;
    std::string_view out = s.substr(0, n);
    s.remove_prefix(n);
    return out;
  }
  // The digits at the front.
  std::size_t digits() const {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return n;
  }
  // A whole number of `min` to `max` digits at the front (the first `max` of longer ones).
  std::optional<int64_t> number(std::size_t min = 1, std::size_t max = 18) {
    // At most 18 digits are below 10^18 and fit in int64_t, so the conversion cannot overflow with
    // the default limits. Digits beyond `max` stay unread: number(2, 2) on "123" gives 12 and
    // leaves "3".
    const std::size_t n = std::min(digits(), max);
    if (n < min) return std::nullopt;
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    s.remove_prefix(n);
    return v;
  }
};

// Empty text does not count, so a lone "+", "-" or "@" is not taken for a number.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The seconds one unit name stands for, or 0.
int64_t unit_secs(std::string_view unit) {
  // A day is a fixed 86,400 seconds here, so "+1d" means elapsed time and may land on another
  // clock reading across an offset change. The single letter "m" means minutes.
  static constexpr std::pair<std::string_view, int64_t> UNITS[] = {
      {"s", 1},
      {"sec", 1},
      {"secs", 1},
      {"second", 1},
      {"seconds", 1},
      {"m", 60},
      {"min", 60},
      {"mins", 60},
      {"minute", 60},
      {"minutes", 60},
      {"h", 3600},
      {"hr", 3600},
      {"hrs", 3600},
      {"hour", 3600},
      {"hours", 3600},
      {"d", SECS_PER_DAY},
      {"day", SECS_PER_DAY},
      {"days", SECS_PER_DAY},
      {"w", 7 * SECS_PER_DAY},
      {"week", 7 * SECS_PER_DAY},
      {"weeks", 7 * SECS_PER_DAY},
  };
  for (const auto& [name, secs] : UNITS) {
    if (name == unit) return secs;
  }
  return 0;
}

// "N unit [N unit ...]" at the front, spaces allowed between and inside the parts; stops before
// a word that is no number ("ago"). Nullopt when no part was read or one was malformed;
// `too_far` is set when the sum passed MAX_SPAN_SECS.
std::optional<int64_t> take_span(Reader& r, bool& too_far) {
  int64_t secs = 0;
  bool any = false;
  for (;;) {
    // Each part is read on a copy, so `r` stays right behind the last complete part. After "2
    // hours ago" gives 7200, the space before "ago" is still there for relative_time to demand.
    Reader part = r;
    part.take_spaces();
    if (part.digits() == 0) break;
    // number() would stop after 18 digits and leave the others where the unit is expected, so
    // longer runs are caught first.
    if (part.digits() > 18) {
      too_far = true;  // more digits than any span needs
      return std::nullopt;
    }
    auto n = part.number();
    part.take_spaces();
    const int64_t unit = unit_secs(part.letters());
    // Earlier parts have already moved `r`, so a caller must not read on from it after nullopt.
    if (unit == 0) return std::nullopt;
    // The division comes first so that the product cannot overflow; product and sum are then each
    // held to the limit. For "1h30m" the sum goes from 3600 to 5400.
    if (*n > MAX_SPAN_SECS / unit || secs + *n * unit > MAX_SPAN_SECS) {
      too_far = true;
      return std::nullopt;
    }
    secs += *n * unit;
    any = true;
    r = part;
  }
  if (!any) return std::nullopt;
  return secs;
}

// "H:MM" or "HH:MM[:SS]" at the front, as seconds into the day.
std::optional<int64_t> take_clock(Reader& r) {
  // Works on a copy, so `r` is unmoved when the text is no clock time. "9:30" gives 9 * 3600 + 30
  // * 60 = 34200.
  Reader c = r;
  auto h = c.number(1, 2);
  if (!h || !c.take(':')) return std::nullopt;
  auto mi = c.number(2, 2);
  if (!mi) return std::nullopt;
  int64_t sec = 0;
  if (c.take(':')) {
    auto got = c.number(2, 2);
    if (!got) return std::nullopt;
    sec = *got;
  }
  // Neither 24:00 nor a leap second written as :60 is accepted.
  if (*h > 23 || *mi > 59 || sec > 59) return std::nullopt;
  r = c;
  return *h * 3600 + *mi * 60 + sec;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, as it indexes the table.
  return m == 2 && is_leap(y) ? 29 : DAYS[static_cast<std::size_t>(m - 1)];
}

// The instant of a local reading of the clock, `local` seconds from 1970-01-01 00:00 on that
// clock. The offsets a day before and after stand for the two sides of any change between
// them: the reading means the first instant it occurs at, or, when the change skips it, the
// instant it would be by the offset before the change.
int64_t instant_of_local(int64_t local, const TimeContext& ctx) {
  // `local` is not a UTC time, but utc_offset expects one; a full day's distance outweighs that
  // difference on either side.
  const long before = ctx.utc_offset(local - SECS_PER_DAY);
  const long after = ctx.utc_offset(local + SECS_PER_DAY);
  std::optional<int64_t> first;
  // When the clock goes back from +2h to +1h at 01:00 UTC, 02:30 fits both 00:30 and 01:30 UTC,
  // and the earlier is kept.
  for (long offset : {before, after}) {
    const int64_t t = local - offset;
    // A candidate counts only if the offset in force at that instant leads back to the same local
    // reading.
    if (t + ctx.utc_offset(t) == local && (!first || t < *first)) first = t;
  }
  // When the clock goes forward from +1h to +2h at 01:00 UTC, 02:30 does not exist. The offset
  // before the change makes it 01:30 UTC, which the clock shows as 03:30.
  return first ? *first : local - before;
}

// Today's day number on the local clock.
int64_t local_today(const TimeContext& ctx) {
  // Floor division keeps times before 1970 right: -1 ms belongs to second -1, not to second 0.
  const int64_t now = floor_div(ctx.now_ms, MS_PER_SEC);
  return floor_div(saturating_add(now, ctx.utc_offset(now)), SECS_PER_DAY);
}

Instant at_second(int64_t secs) { return Instant{secs, 0}; }

Instant local_instant(int64_t day, int64_t secs_into_day, const TimeContext& ctx) {
  return at_second(instant_of_local(day * SECS_PER_DAY + secs_into_day, ctx));
}

// "now" moved by `secs` (either sign).
Result<Instant> from_now(int64_t secs, const TimeContext& ctx) {
  // Callers keep `secs` within MAX_SPAN_SECS, so the product fits and only the sum can saturate.
  // The milliseconds of the current time are kept.
  const int64_t ms = saturating_add(ctx.now_ms, secs * MS_PER_SEC);
  if (ms == MS_MAX || ms == MS_MIN) return refused("too far from now");
  return Instant::from_ms(ms);
}

// 0 for Sunday to 6 for Saturday, or nullopt.
std::optional<int> weekday_of(std::string_view word) {
  // Rows are padded with empty strings, which the loop skips so that an empty word matches no day.
  static constexpr std::array<std::array<std::string_view, 3>, 7> NAMES = {{
      {"sunday", "sun", ""},
      {"monday", "mon", ""},
      {"tuesday", "tue", "tues"},
      {"wednesday", "wed", ""},
      {"thursday", "thu", "thurs"},
      {"friday", "fri", ""},
      {"saturday", "sat", ""},
  }};
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    for (std::string_view name : NAMES[i]) {
      if (!name.empty() && name == word) return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// 1970-01-01 was a Thursday.
int weekday_of_day(int64_t day) { return static_cast<int>(day + 4 - floor_div(day + 4, 7) * 7); }

// "today", "tomorrow", "yesterday" or a weekday, then optionally a time of day.
std::optional<Result<Instant>> day_word(Reader r, TimeSense sense, const TimeContext& ctx) {
  const std::string_view word = r.letters();
  // The word must end at a space or at the end of the text, so "fri17:30" is left to the other
  // forms.
  if (word.empty() || (!r.done() && r.s.front() != ' ')) return std::nullopt;
  const int64_t today = local_today(ctx);
  std::optional<int64_t> day;
  std::optional<int> weekday;
  if (word == "today") {
    day = today;
  } else if (word == "tomorrow") {
    day = today + 1;
  } else if (word == "yesterday") {
    day = today - 1;
  } else if (!(weekday = weekday_of(word))) {
    return std::nullopt;
  }
  // Without a time of day the result is 00:00 of that day.
  int64_t clock = 0;
  if (!r.done()) {
    r.take_spaces();
    auto c = take_clock(r);
    // Once something follows the word, it must be a complete clock time with nothing behind it.
    if (!c || !r.done()) return std::nullopt;
    clock = *c;
  }
  if (day) return Result<Instant>(local_instant(*day, clock, ctx));
  if (sense == TimeSense::back) {
    // Days since the latest such weekday: on a Monday (1), Friday (5) gives (1 - 5 + 7) % 7 = 3,
    // and the day itself gives 0.
    const int64_t back = (weekday_of_day(today) - *weekday + 7) % 7;
    return Result<Instant>(local_instant(today - back, clock, ctx));
  }
  // The first such day whose time is still ahead: today's, if it has not passed.
  for (int64_t d = today;; ++d) {
    // If today is that weekday but its time has passed, the search goes on to the same weekday
    // seven days later.
    if (weekday_of_day(d) != *weekday) continue;
    Instant at = local_instant(d, clock, ctx);
    // A time equal to the present second's start counts as passed.
    if (at.secs * MS_PER_SEC > ctx.now_ms) return Result<Instant>(at);
  }
}

// The offset after an ISO time: "z", "+HH", "+HH:MM" or "+HHMM" (either sign), in seconds east.
std::optional<int64_t> take_offset(Reader& r) {
  // "+0530" gives 5 * 3600 + 30 * 60 = 19800 and "-08:00" gives -28800.
  if (r.take('z')) return 0;
  int sign = 0;
  if (r.take('+')) {
    sign = 1;
  } else if (r.take('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  auto h = r.number(2, 2);
  if (!h) return std::nullopt;
  int64_t mi = 0;
  if (!r.done()) {
    // The colon is optional, but anything after the hours must begin with two minute digits, so
    // "+05:" fails.
    r.take(':');
    auto m = r.number(2, 2);
    if (!m) return std::nullopt;
    mi = *m;
  }
  if (*h > 23 || mi > 59) return std::nullopt;
  return sign * (*h * 3600 + mi * 60);
}

// "YYYY-MM-DD" with optionally a time of day after " " or "T", and an offset after that.
std::optional<Result<Instant>> iso_time(Reader r, const TimeContext& ctx) {
  auto y = r.number(4, 4);
  if (!y || !r.take('-')) return std::nullopt;
  auto m = r.number(2, 2);
  if (!m || !r.take('-')) return std::nullopt;
  auto d = r.number(2, 2);
  if (!d) return std::nullopt;
  int64_t clock = 0;
  std::optional<int64_t> offset;
  if (!r.done()) {
    if (!r.take(' ') && !r.take('t')) return std::nullopt;
    auto c = take_clock(r);
    if (!c) return std::nullopt;
    clock = *c;
    if (!r.done()) {
      offset = take_offset(r);
      if (!offset || !r.done()) return std::nullopt;
    }
  }
  // The form has matched by now, so 2026-02-30 gets its own reason instead of the general list of
  // forms. The month is tested before days_in_month uses it.
  if (*m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, static_cast<int>(*m))) {
    return Result<Instant>(refused("there is no such date"));
  }
  const int64_t day = days_from_civil(*y, static_cast<int>(*m), static_cast<int>(*d));
  // The offset counts seconds east of UTC and is therefore subtracted: 17:30+01:00 is 16:30 UTC.
  if (offset) return Result<Instant>(at_second(day * SECS_PER_DAY + clock - *offset));
  return Result<Instant>(local_instant(day, clock, ctx));
}

// A span from now: "+<span>", "-<span>", "in <span>", "<span> ago".
std::optional<Result<Instant>> relative_time(Reader r, const TimeContext& ctx) {
  // Stays 0 when neither a sign nor "in" was read; the text must then end in "ago".
  int direction = 0;
  if (r.take('+')) {
    direction = 1;
  } else if (r.take('-')) {
    direction = -1;
  } else if (r.take_word("in")) {
    if (!r.take_spaces()) return std::nullopt;
    direction = 1;
  }
  bool too_far = false;
  std::optional<int64_t> span = take_span(r, too_far);
  // take_span also returns nullopt in this case, so the flag has to be looked at before the
  // missing span.
  if (too_far) return Result<Instant>(refused("too far from now"));
  if (!span) return std::nullopt;
  if (direction == 0) {
    if (!r.take_spaces() || !r.take_word("ago")) return std::nullopt;
    direction = -1;
  }
  // Rejects leftovers, such as the "ago" in "+5m ago".
  if (!r.done()) return std::nullopt;
  return from_now(direction * *span, ctx);
}

// Whole Unix seconds: "N", "-N", "@N", "@-N".
std::optional<Result<Instant>> unix_seconds(std::string_view s) {
  // A leading "+" is not accepted here, since parse_time reads "+90" as a span from now.
  if (s.starts_with("@")) s.remove_prefix(1);
  std::string_view digits = s.starts_with("-") ? s.substr(1) : s;
  if (!all_digits(digits)) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits were checked above, so a failure here means the number does not fit in 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Result<Instant>(refused("beyond the range of Unix seconds"));
  }
  return Result<Instant>(at_second(v));
}

}  // namespace

// C++ division rounds toward zero; one is taken off when there is a remainder and the signs
// differ, so -1 by 1000 gives -1. `b` must not be 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  // Days since 1 March: (153 * n + 2) / 5 gives the days before the nth month after March, 31 for
  // April and 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and the day within it 135,080, so 584,388 + 135,080 - 719,468 = 0.
  return era * 146'097 + doe - 719'468;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719'468;
  const int64_t era = floor_div(z, 146'097);
  const int64_t doe = z - era * 146'097;
  // Takes out the leap days so that dividing by 365 gives the year of the era. For day 0, (135,080
  // - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February return to the calendar year that days_from_civil took them from: 369 +
  // 1600 + 1 = 1970.
  out.year = yoe + era * 400 + (out.month <= 2);
  return out;
}

int64_t Instant::ms() const {
  int64_t out = 0;
  // Seconds too large for a millisecond count saturate by sign, so comparisons still order them
  // correctly.
  if (__builtin_mul_overflow(secs, MS_PER_SEC, &out)) return secs > 0 ? MS_MAX : MS_MIN;
  return saturating_add(out, millis);
}

Instant Instant::from_ms(int64_t ms) {
  // Rounding down keeps the millisecond part within 0 to 999: -1 ms becomes second -1 with 999 ms.
  const int64_t secs = floor_div(ms, MS_PER_SEC);
  return Instant{secs, static_cast<int>(ms - secs * MS_PER_SEC)};
}

TimeContext system_time_context() {
  // The current time is fixed at this call, while offsets are looked up on demand. A time whose
  // local form cannot be had counts as UTC.
  return TimeContext{unix_now_ms(), [](int64_t utc_secs) -> long {
                       auto lt = local_time(utc_secs);
                       return lt ? lt->utc_offset_secs : 0;
                     }};
}

Result<Instant> parse_time(std::string_view text, TimeSense sense, const TimeContext& ctx) {
  const std::string lower = ascii_lower(text);
  // This view and the Readers made from it point into `lower`, which must live until the parsing
  // ends.
  const std::string_view s = lower;
  if (s.empty()) return refused("no time given");
  // Comes before the spans, so "-5" is five seconds before 1970 and not five seconds ago.
  if (auto t = unix_seconds(s)) return *t;
  // "+90" has no unit, which take_span would reject, so plain seconds are handled before
  // relative_time.
  if (s.starts_with("+") && all_digits(s.substr(1))) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v > MAX_SPAN_SECS) {
      return refused("too far in the future");
    }
    return from_now(v, ctx);
  }
  if (s == "now") return Instant::from_ms(ctx.now_ms);
  if (auto t = relative_time(Reader{s}, ctx)) return *t;
  if (auto t = day_word(Reader{s}, sense, ctx)) return *t;
  if (auto t = iso_time(Reader{s}, ctx)) return *t;
  Reader r{s};
  if (auto clock = take_clock(r); clock && r.done()) {
    const int64_t today = local_today(ctx);
    Instant at = local_instant(today, *clock, ctx);
    // The next day is found by day number instead of adding 86,400 seconds, so the clock time
    // holds across an offset change.
    if (sense == TimeSense::ahead && at.secs * MS_PER_SEC <= ctx.now_ms) {
      at = local_instant(today + 1, *clock, ctx);
    }
    return at;
  }
  return refused("expected " + time_forms(sense));
}

Result<Instant> parse_time(std::string_view text, TimeSense sense) {
  return parse_time(text, sense, system_time_context());
}

Result<int64_t> parse_span(std::string_view text) {
  const std::string lower = ascii_lower(text);
  Reader r{lower};
  // The sign is optional and a minus is not accepted, so a span is at least 0.
  r.take('+');
  if (all_digits(r.s)) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(r.s.data(), r.s.data() + r.s.size(), v);
    // On overflow from_chars leaves `v` at 0, which would pass as a valid span if the error code
    // were not tested.
    if (ec != std::errc() || v > MAX_SPAN_SECS) return refused("too long");
    return v;
  }
  bool too_long = false;
  std::optional<int64_t> span = take_span(r, too_long);
  if (too_long) return refused("too long");
  if (!span || !r.done()) {
    return refused("expected a span such as 90 (seconds), 30s, 5m, 2h, 1d, 1h30m or 10 minutes");
  }
  return *span;
}

Result<int64_t> parse_period(std::string_view text) {
  Result<int64_t> span = parse_span(text);
  // parse_span allows 0, which is refused here; its own errors pass through unchanged.
  if (span && *span < 1) return refused("a period is at least 1 second");
  return span;
}

std::optional<std::string> long_past(int64_t secs, const TimeContext& ctx) {
  constexpr int64_t LONG_PAST_MS = SECS_PER_DAY * MS_PER_SEC;
  // A time exactly one day ago is not yet long past. ms() and the sum both saturate, so extreme
  // seconds cannot wrap around.
  if (Instant{secs, 0}.ms() >= saturating_add(ctx.now_ms, -LONG_PAST_MS)) return std::nullopt;
  return "is " + local_time_text(secs, ctx) + " local time, more than a day ago";
}

// This list is what parse_time shows on refusal, so its examples must stay in step with the forms
// accepted there.
std::string time_forms(TimeSense sense) {
  return std::string(
             "Unix seconds (1765700000, -5, @1765700000), a span from now (+90 for seconds, "
             "+5m, +2h, +1d, in 10 minutes, 2 hours ago), now, a time of day (17:30: ") +
         (sense == TimeSense::ahead ? "the next one" : "today's") +
         "), today, tomorrow or yesterday (at 00:00, or tomorrow 09:00), a weekday (friday, "
         "fri 17:30), or a local date and time in ISO 8601 (2026-11-01, 2026-11-01 17:30, "
         "2026-11-01T17:30:00+01:00)";
}

std::string local_time_text(int64_t secs, const TimeContext& ctx) {
  const int64_t local = saturating_add(secs, ctx.utc_offset(secs));
  const int64_t day = floor_div(local, SECS_PER_DAY);
  // Not local - day * SECS_PER_DAY, which leaves the 64-bit range at its lower end.
  const int64_t into = (local % SECS_PER_DAY + SECS_PER_DAY) % SECS_PER_DAY;
  const CivilDate date = civil_from_days(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02lld:%02lld:%02lld",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<long long>(into / 3600), static_cast<long long>(into / 60 % 60),
                static_cast<long long>(into % 60));
  return buf;
}

std::string when_text(int64_t secs, const TimeContext& ctx) {
  // The ends of the 64-bit range are seconds whose milliseconds it cannot hold.
  const __int128 ahead_ms = static_cast<__int128>(secs) * MS_PER_SEC - ctx.now_ms;
  // The difference may exceed 64 bits when both ends are extreme, so it is capped before span_text
  // takes it.
  auto whole = [](__int128 s) {
    return static_cast<int64_t>(std::min<__int128>(s, std::numeric_limits<int64_t>::max()));
  };
  std::string rel;
  if (ahead_ms > 0) {
    // Time ahead is rounded up, so 1 ms ahead reads "in 1 s"; time past is rounded down, so 1999
    // ms reads "1 s ago".
    rel = "in " + span_text(whole((ahead_ms + MS_PER_SEC - 1) / MS_PER_SEC));
  } else if (ahead_ms > -MS_PER_SEC) {
    rel = "now";
  } else {
    rel = span_text(whole(-ahead_ms / MS_PER_SEC)) + " ago";
  }
  return local_time_text(secs, ctx) + " (" + rel + ")";
}

// Shows at most two units and drops the rest: 5430 gives "1 h 30 min", 3599 gives "59 min" and
// 90000 gives "1 d 1 h".
std::string span_text(int64_t secs) {
  auto part = [](int64_t n, const char* unit) { return std::to_string(n) + " " + unit; };
  auto with = [&](int64_t big, const char* big_unit, int64_t small, const char* small_unit) {
    // A second unit of zero is left out, so 7200 reads "2 h".
    return small == 0 ? part(big, big_unit) : part(big, big_unit) + " " + part(small, small_unit);
  };
  if (secs < 60) return part(secs, "s");
  if (secs < 3600) return part(secs / 60, "min");
  if (secs < SECS_PER_DAY) return with(secs / 3600, "h", secs / 60 % 60, "min");
  return with(secs / SECS_PER_DAY, "d", secs / 3600 % 24, "h");
}

}  // namespace kiv
