#include "common/trace.h"

#include <chrono>
#include <cstdio>

#include "base/result.h"
#include "base/text.h"
#include "common/when.h"
#include "platform/platform.h"

namespace kiv {

namespace {

std::string format_fields(const std::tm& t, const char* pattern) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &t);
  return std::string(buf, n);
}

std::string offset_text(long secs) {
  char sign = secs < 0 ? '-' : '+';
  long a = secs < 0 ? -secs : secs;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return buf;
}

// The calendar fields of an instant in UTC.
std::tm utc_fields(int64_t epoch_secs) {
  const int64_t days = floor_div(epoch_secs, 86400);
  // Not epoch_secs - days * 86400, which leaves the 64-bit range at its lower end.
  const int64_t rem = (epoch_secs % 86400 + 86400) % 86400;
  const CivilDate date = civil_from_days(days);
  std::tm t{};
  t.tm_year = static_cast<int>(date.year - 1900);
  t.tm_mon = date.month - 1;
  t.tm_mday = date.day;
  t.tm_hour = static_cast<int>(rem / 3600);
  t.tm_min = static_cast<int>(rem % 3600 / 60);
  t.tm_sec = static_cast<int>(rem % 60);
  return t;
}

int64_t floor_secs(std::chrono::system_clock::time_point tp) {
  return std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
}

}  // namespace

bool trace_enabled() {
  auto v = env_text("KIV_TRACE");
  return v && !v->empty() && *v != "0";
}

std::string_view zone_label(long utc_offset_secs) {
  if (utc_offset_secs == -28800) return "PST";
  if (utc_offset_secs == -25200) return "PDT";
  return "PT";
}

std::string local_timestamp() {
  int64_t now = floor_secs(std::chrono::system_clock::now());
  auto local = local_time(now);
  std::tm fields = local ? local->fields : utc_fields(now);
  long offset = local ? local->utc_offset_secs : 0;
  return format_fields(fields, "%Y-%m-%d %H:%M:%S") + " " + std::string(zone_label(offset));
}

std::string alarm_time_text(int64_t epoch_secs) {
  auto local = local_time(epoch_secs);
  std::tm fields = local ? local->fields : utc_fields(epoch_secs);
  long offset = local ? local->utc_offset_secs : 0;
  return format_fields(fields, "%Y-%m-%dT%H:%M:%S") + offset_text(offset);
}

std::string alarm_time_text_at_offset(int64_t epoch_secs, long utc_offset_secs) {
  // Local time is UTC moved by the offset: the same fields the time zone would give.
  return format_fields(utc_fields(epoch_secs + utc_offset_secs), "%Y-%m-%dT%H:%M:%S") +
         offset_text(utc_offset_secs);
}

int64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Rejected before the cast, which would round a time just under the epoch up to 0.
  if (since.count() < 0)
    stop_thread("System clock before UNIX epoch", "the clock reads before 1970");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

int64_t unix_now_ms() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string optional_trace_text(const std::optional<std::string>& text) {
  return text ? "Some(" + *text + ")" : std::string("None");
}

void trace_line(std::string_view line) noexcept {
  try {
    if (!trace_enabled()) return;
    // The newline is joined on first so that text and line end go out in one call.
    std::string whole(line);
    whole += '\n';
    write_err_line(whole);
  } catch (...) {
    // Out of memory for the line (or a variable that cannot be read): a trace point never
    // ends a thread.
  }
}

void write_err_line(std::string_view line) noexcept {
  try {
    (void)write_stderr(line);  // a diagnostic that cannot be written is dropped
  } catch (...) {
    // Out of memory while describing the failed write: dropped all the same.
  }
}

}  // namespace kiv
