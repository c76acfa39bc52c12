// `rook status <perch>`: one perch as systemctl status shows a unit: whether it runs and since
// when, where it listens, what waits for it, its next alarm, the last message in and out and
// its loop's last warning. Looking changes nothing on disk. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "journal/journal.h"
#include "common/markers.h"
#include "common/perch_id.h"
#include "common/rookery.h"
#include "common/when.h"
#include "rook/new_alarm.h"
#include "rook/perches.h"

namespace kiv {

struct PerchStatus {
  PerchView perch;                        // state, pid, address, mode, undelivered, alarms
  std::optional<int64_t> started_ms;      // when its registered process started, while it lives
  std::optional<Alarm> next_alarm;        // the earliest pending one, due or not
  std::optional<JournalRecord> last_in;   // the newest message that reached it
  std::optional<JournalRecord> last_out;  // the newest it sent to another perch
  std::optional<std::string> journal_problem;  // why the journal could not be read
  std::optional<LastWarning> last_warning;     // its loop's
};

// The status of `perch`, as the home's files tell it; nullopt when nothing in the home names it.
// Throws ThreadStop only when the environment names no home.
std::optional<PerchStatus> perch_status(const PerchId& perch);

// Lines of "<what>  <value>" as a person reads them, the home among them; times in local time
// and ages as of `now`.
std::string status_text(const PerchStatus& status, const LocatedHome& home, const TimeContext& now);

// One compact JSON object with the keys id, state, pid, started, uptime_secs, home, home_from,
// address, mode, queued, alarms, next_alarm ({epoch, local, message}), last_in and last_out
// (records as `rook log --json` writes them), last_warning ({time, text}); null where absent.
std::string status_json_line(const PerchStatus& status, const LocatedHome& home,
                             const TimeContext& now);

}  // namespace kiv
