/*
 * Gathers what is known of one perch into a PerchStatus and renders it either as aligned text rows
 * or as one JSON line. perch_status does the reading: the perch's view, its pending alarms, the
 * journal and the last warning. The two renderers work from that result, the located home and a
 * time passed in, so uptime is measured against the caller's clock reading. Missing values become
 * "-" or "?" in the text and null in the JSON.
 */
#include "rook/status.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/json_doc.h"
#include "base/text.h"
#include "common/trace.h"
#include "platform/platform.h"
#include "rook/log.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Of the records the journal holds for a sender, the ones a status shows the newest of.
constexpr int64_t SENT_RECORDS_LOOKED_AT = 50;

// The newest record of `query`, or nullopt; `keep` passes over the ones not wanted.
template <typename Keep>
Result<std::optional<JournalRecord>> newest(const fs::path& journal, JournalQuery query,
                                            Keep keep) {
  // Walks the records from the back, which relies on read_journal returning them oldest first. The
  // query's own limit applies before `keep`, so a wanted record older than the limit is not found.
  Result<JournalView> view = read_journal(journal, query);
  if (!view) return view.error();
  for (auto r = view->records.rbegin(); r != view->records.rend(); ++r) {
    if (keep(*r)) return std::optional<JournalRecord>(*r);
  }
  return std::optional<JournalRecord>();
}

std::string record_or_dash(const std::optional<JournalRecord>& r) {
  if (!r) return "-";
  std::string line = record_text_line(*r);
  // The row that holds this line gets its own line break in status_text, so one left here would
  // print a blank line.
  if (line.ends_with('\n')) line.pop_back();
  return line;
}

}  // namespace

std::optional<PerchStatus> perch_status(const PerchId& perch) {
  std::optional<PerchView> view = find_perch(perch);
  if (!view) return std::nullopt;
  PerchStatus s;
  s.perch = std::move(*view);
  // A pid kept for a perch that is not live may since have passed to another process, whose start
  // time would give a false uptime.
  if (s.perch.state == PerchLiveness::live && s.perch.pid) {
    s.started_ms = process_start_ms(*s.perch.pid);
  }
  for (const Alarm& a : pending_alarms(perch)) {
    // Finds the earliest alarm without needing the list sorted. The strict comparison keeps the
    // first of equals: with epochs 300, 100, 100 the second entry is chosen.
    if (!s.next_alarm || a.epoch < s.next_alarm->epoch) s.next_alarm = a;
  }
  const fs::path journal = locate_journal_path();
  JournalQuery in;
  in.perch = perch.str();
  in.newest = 1;
  JournalQuery out;
  out.from = perch.str();
  // More than one record is needed because the filter below drops those the perch sent to itself.
  // If all 50 are such records, there is no last sent message to show.
  out.newest = SENT_RECORDS_LOOKED_AT;
  auto last_in = newest(journal, in, [](const JournalRecord&) { return true; });
  // What it sent another perch; its own alarms reach it from itself.
  auto last_out =
      newest(journal, out, [&](const JournalRecord& r) { return r.perch != perch.str(); });
  // Both reads must succeed for either record to be set. Otherwise a single problem text is kept,
  // that of the received query if both failed.
  if (last_in && last_out) {
    s.last_in = *last_in;
    s.last_out = *last_out;
  } else {
    s.journal_problem = (last_in ? last_out.error() : last_in.error()).message;
  }
  s.last_warning = read_last_warning(locate_rookery_dir() / utf8_path(perch));
  return s;
}

std::string status_text(const PerchStatus& s, const LocatedHome& home, const TimeContext& now) {
  const PerchView& p = s.perch;
  std::string state(liveness_name(p.state));
  if (p.pid) state += ", pid " + std::to_string(*p.pid);
  if (s.started_ms) {
    // The clamp to 0 covers a start time later than `now`, as after a clock change. Division drops
    // part seconds: 65500 ms less a start of 1000 ms gives 64 s.
    state += ", up " + span_text(std::max<int64_t>(0, (now.now_ms - *s.started_ms) / 1000));
  }
  std::string next = "-";
  if (s.next_alarm) {
    next = when_text(s.next_alarm->epoch, now) + ": " + one_line_text(s.next_alarm->message);
    if (p.alarms > 1) next += " (" + std::to_string(p.alarms) + " pending)";
  }
  std::string warning = "-";
  if (s.last_warning) {
    warning =
        when_text(s.last_warning->time_ms / 1000, now) + ": " + one_line_text(s.last_warning->text);
  }
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"perch", one_line_text(p.id)},
      {"state", state},
      {"home", one_line_text(path_text(home.dir)) + " (" + home.from + ")"},
      {"listener", p.address ? one_line_text(*p.address) : "-"},
      {"mode", p.mode ? one_line_text(*p.mode) : "-"},
      {"queued", p.undelivered ? std::to_string(*p.undelivered) : "?"},
      {"next alarm", next},
      {"last in", s.journal_problem ? "? (" + one_line_text(*s.journal_problem) + ")"
                                    : record_or_dash(s.last_in)},
      {"last out", s.journal_problem ? "?" : record_or_dash(s.last_out)},
      {"warning", warning},
  };
  std::string text;
  for (const auto& [what, value] : rows) {
    // Pads labels to a column of 12: "perch" gets 7 spaces and "next alarm", the longest, gets 2.
    // A label over 12 characters would wrap the unsigned subtraction to a huge count.
    text += what + std::string(12 - what.size(), ' ') + value + "\n";
  }
  return text;
}

std::string status_json_line(const PerchStatus& s, const LocatedHome& home,
                             const TimeContext& now) {
  const PerchView& p = s.perch;
  // Tests whether a value is present, not whether it is zero, so a queue of 0 is written as 0 and
  // an unknown one as null.
  const auto or_null = [](const auto& v) { return v ? JsonDoc(*v) : JsonDoc(nullptr); };
  // Keys start as null and are filled in below where there is a value, so a reader finds the same
  // set of keys for each perch.
  JsonDoc j{{"id", p.id},
            {"state", liveness_name(p.state)},
            {"pid", or_null(p.pid)},
            {"started", nullptr},
            {"uptime_secs", nullptr},
            {"home", path_text(home.dir)},
            {"home_from", home.from},
            {"address", or_null(p.address)},
            {"mode", or_null(p.mode)},
            {"queued", or_null(p.undelivered)},
            {"alarms", p.alarms},
            {"next_alarm", nullptr},
            {"last_in", nullptr},
            {"last_out", nullptr},
            {"last_warning", nullptr}};
  if (s.started_ms) {
    j["started"] = iso_time_ms_text(*s.started_ms);
    j["uptime_secs"] = std::max<int64_t>(0, (now.now_ms - *s.started_ms) / 1000);
  }
  if (s.next_alarm) {
    // The message goes in unflattened, unlike in the text rows, because JSON escapes line breaks
    // within a string.
    j["next_alarm"] = JsonDoc{{"epoch", s.next_alarm->epoch},
                              {"local", alarm_time_text(s.next_alarm->epoch)},
                              {"message", s.next_alarm->message}};
  }
  if (s.last_in) j["last_in"] = log_record_json(*s.last_in);
  if (s.last_out) j["last_out"] = log_record_json(*s.last_out);
  if (s.last_warning) {
    j["last_warning"] = JsonDoc{{"time", iso_time_ms_text(s.last_warning->time_ms)},
                                {"text", s.last_warning->text}};
  }
  return json_line(j);
}

}  // namespace kiv
