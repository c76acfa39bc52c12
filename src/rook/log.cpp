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

JsonDoc log_record_json(const JournalRecord& r) {
  JsonDoc j{{"id", r.id},         {"time", iso_time_ms_text(r.time_ms)},
            {"perch", r.perch},   {"from", r.sender},
            {"via", r.via},       {"body", r.body},
            {"printed", nullptr}, {"message_id", nullptr},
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
  // Whether to go on; an output that can no longer be written ends the reading, not in failure.
  auto show = [&](const JournalQuery& q) -> Result<bool> {
    // No journal yet shows nothing; a link to nothing is no missing journal.
    if (!entry_exists(file)) return true;
    Result<JournalView> view = read_journal(file, q);
    if (!view) {
      return Error{view.error().kind,
                   "cannot read the journal " + path_text(file) + ": " + view.error().message};
    }
    seen = std::max(seen.value_or(0), view->latest_id);
    return write_stdout(lines_of(view->records, options.json)).ok();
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
