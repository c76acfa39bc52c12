#include "rook/log.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "base/json_doc.h"
#include "base/text.h"
#include "common/rookery.h"
#include "common/trace.h"
#include "common/when.h"
#include "platform/platform.h"

namespace kiv {

namespace {

constexpr int64_t MS_PER_SEC = 1000;
// The longest wait of --follow without a change seen: the bound on a change the watch missed.
constexpr int FOLLOW_LOOK_MS = 1000;

// The stretch of time over which one look at the time zone serves every record.
constexpr int64_t OFFSET_STRETCH_SECS = 900;

// Output is written in pieces of about this size, so that memory stays the same however many
// records are shown.
constexpr std::size_t OUTPUT_PIECE = 64 << 10;

// Appends the ".mmm" of an instant in milliseconds.
void append_millis(std::string& out, int64_t ms) {
  const auto rest = static_cast<int>(ms - floor_div(ms, MS_PER_SEC) * MS_PER_SEC);
  out += '.';
  out += static_cast<char>('0' + rest / 100);
  out += static_cast<char>('0' + rest / 10 % 10);
  out += static_cast<char>('0' + rest % 10);
}

// Appends "%Y-%m-%d %H:%M:%S.mmm" of `ms`, given the alarm_time_text of its second.
void append_local_time_ms(std::string& out, std::string_view second_text, int64_t ms) {
  const std::string_view day = second_text.substr(0, 19);
  out += day.substr(0, std::min<std::size_t>(10, day.size()));
  if (day.size() > 10) {
    out += ' ';
    out += day.substr(11);
  }
  append_millis(out, ms);
}

}  // namespace

const std::string& RecordTimes::second_text(int64_t ms) {
  const int64_t secs = floor_div(ms, MS_PER_SEC);
  if (secs == secs_ && !text_.empty()) return text_;
  // The zone is asked twice a stretch, not once a record: when the offset is the same at both
  // ends, no change of it falls in between (changes are hours apart).
  const int64_t stretch = floor_div(secs, OFFSET_STRETCH_SECS);
  if (!stretch_known_ || stretch != stretch_) {
    const int64_t first = stretch * OFFSET_STRETCH_SECS;
    auto begins = local_time(first), ends = local_time(first + OFFSET_STRETCH_SECS - 1);
    offset_ = begins && ends && begins->utc_offset_secs == ends->utc_offset_secs
                  ? std::optional<long>(begins->utc_offset_secs)
                  : std::nullopt;
    stretch_ = stretch;
    stretch_known_ = true;
  }
  secs_ = secs;
  text_ = offset_ ? alarm_time_text_at_offset(secs, *offset_) : alarm_time_text(secs);
  return text_;
}

void append_record_text_line(std::string& out, const JournalRecord& r, RecordTimes& times) {
  append_local_time_ms(out, times.second_text(r.time_ms), r.time_ms);
  out += ' ';
  append_one_line_text(out, r.perch);
  out += " <- ";
  if (r.sender.empty()) {
    out += '-';
  } else {
    append_one_line_text(out, r.sender);
  }
  out += " [";
  out += r.via;
  if (!r.printed_ms) {
    out += ", waiting";
  } else if (r.repeats > 0) {
    out += ", printed ";
    out += std::to_string(r.repeats + 1);
    out += " times";
  }
  out += "] ";
  append_one_line_text(out, r.body);
  out += '\n';
}

std::string iso_time_ms_text(int64_t ms) {
  std::string t = alarm_time_text(floor_div(ms, MS_PER_SEC));
  // "YYYY-MM-DDTHH:MM:SS" comes first; the fraction goes before the offset.
  std::string millis;
  append_millis(millis, ms);
  t.insert(std::min<std::size_t>(19, t.size()), millis);
  return t;
}

std::string local_time_ms_text(int64_t ms) {
  std::string out;
  append_local_time_ms(out, alarm_time_text(floor_div(ms, MS_PER_SEC)), ms);
  return out;
}

std::string record_text_line(const JournalRecord& r) {
  std::string line;
  RecordTimes times;
  append_record_text_line(line, r, times);
  return line;
}

JsonDoc log_record_json(const JournalRecord& r) {
  JsonDoc j{{"id", r.id},
            {"time", iso_time_ms_text(r.time_ms)},
            {"perch", r.perch},
            {"from", r.sender},
            {"via", r.via},
            {"route", r.via},
            {"verified", r.verified},
            {"body", r.body},
            {"printed", nullptr},
            {"message_id", nullptr},
            {"reply_to", nullptr}};
  if (r.printed_ms) j["printed"] = iso_time_ms_text(*r.printed_ms);
  if (!r.msg_id.empty()) j["message_id"] = r.msg_id;
  if (!r.reply_to.empty()) j["reply_to"] = r.reply_to;
  return j;
}

std::string record_json_line(const JournalRecord& r) { return json_line(log_record_json(r)); }

Status run_log(const LogOptions& options) {
  const std::filesystem::path file = locate_journal_path();
  JournalQuery first = options.query;
  if (options.follow && !first.newest) first.newest = FOLLOW_BACKLOG;

  // The newest id seen: what follows must be newer, whatever its time says.
  std::optional<int64_t> seen;
  // Each record's line goes out as it is read, a piece at a time: neither the records nor the
  // output are ever held whole. Whether to go on; an output that can no longer be written ends
  // the reading, not in failure.
  RecordTimes times;
  auto show = [&](const JournalQuery& q) -> Result<bool> {
    // No journal yet shows nothing; a link to nothing is no missing journal.
    if (!entry_exists(file)) return true;
    std::string out;
    bool closed = false;  // nobody reads the output any more
    auto write_piece = [&] {
      if (!out.empty() && !write_stdout(out)) closed = true;
      out.clear();
    };
    Result<int64_t> latest = read_journal_each(file, q, [&](const JournalRecord& r) {
      if (options.json) {
        out += record_json_line(r);
      } else {
        append_record_text_line(out, r, times);
      }
      if (out.size() >= OUTPUT_PIECE) write_piece();
      return !closed;
    });
    if (!latest) {
      return Error{latest.error().kind,
                   "cannot read the journal " + path_text(file) + ": " + latest.error().message};
    }
    write_piece();
    seen = std::max(seen.value_or(0), *latest);
    return !closed;
  };
  // The journal whose ids `seen` counts: one removed or made anew starts its ids again, and is
  // followed from its first record.
  std::optional<FileIdentity> followed = file_identity(file);
  if (Result<bool> more = show(first); !more || !*more) return more ? Status(Ok{}) : more.error();
  if (!options.follow) return Ok{};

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
    const std::optional<FileIdentity> now = file_identity(file);
    if (now != followed) {
      // Said once: a journal removed and then made anew is one change, not two.
      if (followed) {
        write_err_line("rook log: the journal " + path_text(file) +
                       " was removed or made anew; following the new one from its start\n");
      }
      followed = now;
      seen.reset();
    }
    JournalQuery next = options.query;
    next.newest.reset();
    next.after_id = seen.value_or(0);
    if (Result<bool> more = show(next); !more || !*more) {
      return more ? Status(Ok{}) : more.error();
    }
  }
  return Ok{};
}

}  // namespace kiv
