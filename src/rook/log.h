// `rook log`: the home's journal, read as journalctl reads the system's. Reading changes
// nothing on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_doc.h"
#include "base/result.h"
#include "journal/journal.h"

namespace kiv {

// "%Y-%m-%d %H:%M:%S.mmm" in local time.
std::string local_time_ms_text(int64_t ms);

// "%Y-%m-%dT%H:%M:%S.mmm" and the UTC offset in force then ("+01:00"), in local time.
std::string iso_time_ms_text(int64_t ms);

// One record as a line of text: time, perch, "<-", sender ("-" for none), how it came and
// whether it waits or was printed more than once in brackets, then the body; control
// characters escaped so that a record is one line.
std::string record_text_line(const JournalRecord& r);

// The time texts of the last second a record was shown in: records come in time order, many to
// a second, and the local time of each second is worked out once.
class RecordTimes {
 public:
  // alarm_time_text of the second `ms` falls in.
  const std::string& second_text(int64_t ms);

 private:
  int64_t secs_ = 0;
  std::string text_;
  // The stretch of time last asked about, and the offset from UTC in force all through it
  // (nullopt: it changes in there, or the zone could not tell).
  int64_t stretch_ = 0;
  bool stretch_known_ = false;
  std::optional<long> offset_;
};

// Appends record_text_line(r) to `out`.
void append_record_text_line(std::string& out, const JournalRecord& r, RecordTimes& times);

// One record as a compact JSON line: id, time, perch, from, via, body, printed (null while it
// waits), message_id and reply_to (null for none).
std::string record_json_line(const JournalRecord& r);
// The same object, for a document that holds records.
JsonDoc log_record_json(const JournalRecord& r);

struct LogOptions {
  JournalQuery query;  // since, until, perch, from, grep, newest
  bool json = false;
  bool follow = false;  // then wait for new records, until interrupted
};

// With --follow and no limit, the newest records shown before waiting, as journalctl shows.
constexpr int64_t FOLLOW_BACKLOG = 10;

// Prints the matching records, oldest first, and with `follow` every new matching one as it
// lands: woken when the journal's files change, and looking at least once a second in case a
// change went unseen. Fails when the journal cannot be read; an output that can no longer be
// written ends it without failure.
Status run_log(const LogOptions& options);

}  // namespace kiv
