// The KIV_TRACE switch, local time stamps, and whole-line writes to the standard streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// True when KIV_TRACE is set to valid text that is neither empty nor "0". Read afresh on every
// call, so a change inside the running process takes effect at the next trace point.
bool trace_enabled();

// The local time now as "%Y-%m-%d %H:%M:%S" + " " + "PST" (UTC-8), "PDT" (UTC-7) or "PT".
std::string local_timestamp();

// The zone label for a UTC offset in seconds (east positive).
std::string_view zone_label(long utc_offset_secs);

// Formats `epoch_secs` as local time with "%Y-%m-%dT%H:%M:%S%:z" (offset in force at that
// instant). Instants the system cannot convert are written in UTC with "+00:00".
std::string alarm_time_text(int64_t epoch_secs);

// alarm_time_text of an instant whose local offset from UTC is known to be `utc_offset_secs`,
// without asking the time zone: for many instants of one stretch of time.
std::string alarm_time_text_at_offset(int64_t epoch_secs, long utc_offset_secs);

// Current Unix seconds; throws ThreadStop "System clock before UNIX epoch".
int64_t unix_now_secs();

// Current Unix milliseconds (negative before 1970); never throws.
int64_t unix_now_ms() noexcept;

// An optional value in the trace's notation, "Some(<text>)" or "None". The notation is kept as
// it is on purpose: trace logs are read and searched by it.
std::string optional_trace_text(const std::optional<std::string>& text);

// Writes `line` and "\n" to standard error while tracing is on (asked afresh); nothing else.
void trace_line(std::string_view line) noexcept;

// Writes `line` (which ends in "\n") to standard error with one write. Ignores failures of
// stderr, so diagnostics never end a thread.
void write_err_line(std::string_view line) noexcept;

}  // namespace kiv
