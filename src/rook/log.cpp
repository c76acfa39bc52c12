#include "rook/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>
#include <vector>

#include "base/json_doc.h"
#include "base/text.h"
#include "common/rookery.h"
#include "common/trace.h"
#include "platform/platform.h"

namespace kiv {

namespace {

constexpr int64_t MS_PER_SEC = 1000;
constexpr int64_t SECS_PER_DAY = 86'400;
// The longest wait of --follow without a change seen: the bound on a change the watch missed.
constexpr int FOLLOW_LOOK_MS = 1000;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[static_cast<std::size_t>(m - 1)];
}

// The Unix seconds of a local calendar time: the fields read as UTC, less the offset in force
// then (asked twice, as the offset at the guess may be the other side of a change).
int64_t local_epoch(int64_t y, int m, int d, int h, int mi, int s) {
  const int64_t as_utc = days_from_civil(y, m, d) * SECS_PER_DAY + h * 3600 + mi * 60 + s;
  auto offset_at = [](int64_t t) -> int64_t {
    auto lt = local_time(t);
    return lt ? lt->utc_offset_secs : 0;
  };
  const int64_t first = as_utc - offset_at(as_utc);
  const int64_t second = as_utc - offset_at(first);
  return second;
}

// Local midnight `days` after the day of `now_ms`.
int64_t local_midnight_ms(int64_t now_ms, int days) {
  auto lt = local_time(floor_div(now_ms, MS_PER_SEC));
  if (!lt) return now_ms;
  const std::tm& f = lt->fields;
  // Calendar arithmetic on the day number, so month ends need no care.
  const int64_t day = days_from_civil(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday) + days;
  // Back from the day number to a date: the inverse of days_from_civil.
  const int64_t z = day + 719'468;
  const int64_t era = floor_div(z, 146'097);
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  return local_epoch(y, m, d, 0, 0, 0) * MS_PER_SEC;
}

// Reads a whole number of `width` digits (any number of them when 0) at the front of `s`.
std::optional<int64_t> take_number(std::string_view& s, std::size_t width = 0) {
  std::size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n])) != 0) ++n;
  if (n == 0 || (width != 0 && n != width) || n > 12) return std::nullopt;
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + n, v);
  s.remove_prefix(n);
  return v;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "HH:MM" or "HH:MM:SS" as seconds into the day, the whole of `s`.
std::optional<int> clock_secs(std::string_view s) {
  auto h = take_number(s, 2);
  if (!h || !take(s, ':')) return std::nullopt;
  auto mi = take_number(s, 2);
  if (!mi) return std::nullopt;
  int64_t sec = 0;
  if (take(s, ':')) {
    auto got = take_number(s, 2);
    if (!got) return std::nullopt;
    sec = *got;
  }
  if (!s.empty() || *h > 23 || *mi > 59 || sec > 59) return std::nullopt;
  return static_cast<int>(*h * 3600 + *mi * 60 + sec);
}

std::optional<int64_t> absolute_time(std::string_view s, int64_t now_ms) {
  if (auto secs = clock_secs(s)) return local_midnight_ms(now_ms, 0) + *secs * MS_PER_SEC;
  auto y = take_number(s, 4);
  if (!y || !take(s, '-')) return std::nullopt;
  auto m = take_number(s, 2);
  if (!m || !take(s, '-')) return std::nullopt;
  auto d = take_number(s, 2);
  if (!d || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, static_cast<int>(*m))) {
    return std::nullopt;
  }
  int secs = 0;
  if (!s.empty()) {
    if (!take(s, ' ') && !take(s, 'T')) return std::nullopt;
    auto c = clock_secs(s);
    if (!c) return std::nullopt;
    secs = *c;
  }
  const int64_t day = local_epoch(*y, static_cast<int>(*m), static_cast<int>(*d), secs / 3600,
                                  secs / 60 % 60, secs % 60);
  return day * MS_PER_SEC;
}

// The seconds one unit name stands for, or 0.
int64_t unit_secs(std::string_view unit) {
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

// "[+-]N unit [N unit ...] [ago]" as milliseconds from now.
std::optional<int64_t> relative_time(std::string_view s, int64_t now_ms) {
  int sign = 0;
  if (take(s, '-')) {
    sign = -1;
  } else if (take(s, '+')) {
    sign = 1;
  }
  int64_t secs = 0;
  bool any = false, ago = false;
  auto skip_spaces = [&] {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  };
  for (skip_spaces(); !s.empty(); skip_spaces()) {
    if (any && s == "ago") {
      ago = true;
      break;
    }
    auto n = take_number(s);
    if (!n) return std::nullopt;
    skip_spaces();
    std::size_t len = 0;
    while (len < s.size() && std::isalpha(static_cast<unsigned char>(s[len])) != 0) ++len;
    const int64_t unit = unit_secs(s.substr(0, len));
    if (unit == 0 || *n > (int64_t{1} << 40) / unit) return std::nullopt;
    secs += *n * unit;
    s.remove_prefix(len);
    any = true;
  }
  if (!any || (ago && sign != 0)) return std::nullopt;
  if (sign == 0 && !ago) return std::nullopt;  // a bare "5 min" says neither way
  const int64_t direction = ago || sign < 0 ? -1 : 1;
  return now_ms + direction * secs * MS_PER_SEC;
}

// The ".mmm" of an instant in milliseconds.
std::string millis_text(int64_t ms) {
  const int64_t rest = ms - floor_div(ms, MS_PER_SEC) * MS_PER_SEC;
  std::string digits = std::to_string(1000 + rest).substr(1);
  return "." + digits;
}

std::string lines_of(const std::vector<JournalRecord>& records, bool json) {
  std::string out;
  for (const auto& r : records) out += json ? record_json_line(r) : record_text_line(r);
  return out;
}

}  // namespace

std::optional<int64_t> parse_log_time(std::string_view text, int64_t now_ms) {
  if (text == "now") return now_ms;
  if (text == "today") return local_midnight_ms(now_ms, 0);
  if (text == "yesterday") return local_midnight_ms(now_ms, -1);
  if (text == "tomorrow") return local_midnight_ms(now_ms, 1);
  if (text.starts_with("@")) {
    std::string_view digits = text.substr(1);
    const bool negative = take(digits, '-');
    auto secs = take_number(digits);
    if (!secs || !digits.empty()) return std::nullopt;
    return (negative ? -*secs : *secs) * MS_PER_SEC;
  }
  if (auto t = absolute_time(text, now_ms)) return t;
  return relative_time(text, now_ms);
}

std::string iso_time_ms_text(int64_t ms) {
  std::string t = alarm_time_text(floor_div(ms, MS_PER_SEC));
  // "YYYY-MM-DDTHH:MM:SS" comes first; the fraction goes before the offset.
  t.insert(std::min<std::size_t>(19, t.size()), millis_text(ms));
  return t;
}

std::string local_time_ms_text(int64_t ms) {
  std::string t = alarm_time_text(floor_div(ms, MS_PER_SEC)).substr(0, 19);
  if (t.size() > 10) t[10] = ' ';
  return t + millis_text(ms);
}

std::string record_text_line(const JournalRecord& r) {
  std::string how = r.via;
  if (!r.printed_ms) {
    how += ", waiting";
  } else if (r.repeats > 0) {
    how += ", printed " + std::to_string(r.repeats + 1) + " times";
  }
  return local_time_ms_text(r.time_ms) + " " + one_line_text(r.perch) + " <- " +
         (r.sender.empty() ? std::string("-") : one_line_text(r.sender)) + " [" + how + "] " +
         one_line_text(r.body) + "\n";
}

std::string record_json_line(const JournalRecord& r) {
  JsonDoc j{{"id", r.id},        {"time", iso_time_ms_text(r.time_ms)},
            {"perch", r.perch},  {"from", r.sender},
            {"via", r.via},      {"body", r.body},
            {"printed", nullptr}};
  if (r.printed_ms) j["printed"] = iso_time_ms_text(*r.printed_ms);
  return json_line(j);
}

int run_log(const LogOptions& options) {
  const std::filesystem::path file = locate_journal_path();
  JournalQuery first = options.query;
  if (options.follow && !first.newest) first.newest = FOLLOW_BACKLOG;

  // The newest id seen: what follows must be newer, whatever its time says.
  std::optional<int64_t> seen;
  auto show = [&](const JournalQuery& q) -> std::optional<int> {
    if (!path_exists(file)) return std::nullopt;
    Result<JournalView> view = read_journal(file, q);
    if (!view) {
      write_err_line("rook log: cannot read the journal " + path_text(file) + ": " +
                     view.error().message + "\n");
      return 1;
    }
    seen = std::max(seen.value_or(0), view->latest_id);
    if (!write_out(lines_of(view->records, options.json))) return 0;
    return std::nullopt;
  };
  if (auto code = show(first)) return *code;
  if (!options.follow) return 0;

  auto stop = std::make_shared<std::atomic<bool>>(false);
  install_interrupt_hook(stop);
  DirectoryWatch watch;
  // Without a watch (no home yet, or a system that cannot tell) the looks below still come
  // once a second.
  (void)watch.add(file.parent_path(),
                  {path_text(file.filename()), path_text(file.filename()) + "-wal"}, true);
  std::vector<bool> readable;
  while (!stop->load()) {
    (void)wait_any_readable({}, readable, &watch, FOLLOW_LOOK_MS);
    if (stop->load()) break;
    JournalQuery next = options.query;
    next.newest.reset();
    next.after_id = seen.value_or(0);
    if (auto code = show(next)) return *code;
  }
  return 0;
}

}  // namespace kiv
