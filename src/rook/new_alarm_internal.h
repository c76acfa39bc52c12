// What the files of the alarm module share among themselves (new_alarm.cpp: the file, its
// lock and journal; alarm_firing.cpp: journaled firing; alarm_cache.cpp: the running perch's
// cache). Nothing outside src/rook/new_alarm*.cpp and alarm_*.cpp includes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/route.h"
#include "io/files.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"

namespace kiv {

// The alarm file's lock, waiting at most `wait` (without bound when nullopt), or why it was not
// taken. Every writer takes it here, so each refuses a lock it cannot hold in the same words.
Result<FileLock> take_alarm_lock(const std::filesystem::path& path,
                                 std::optional<std::chrono::milliseconds> wait);

// With the file's lock held, moves a file that holds no readable alarm array aside as
// "<file>.corrupt-<unix seconds>", so whatever it held is kept and seen rather than overwritten,
// and says so in a warning. False when it could not be moved.
bool set_aside_unreadable(const std::filesystem::path& path);

// An alarm being fired and the exact body stored for it: a pulse, or a message sent later.
struct Firing {
  Alarm alarm;
  std::string body;
  std::optional<int64_t> next;  // where a recurring alarm moves on to; nullopt: it leaves the file
  int64_t fired_at = 0;         // when its firing began, Unix seconds
  bool late = false;            // a message sent later that is stored after its time
};

// A message sent later counts as late when stored this long after its time, or at all by a
// loop's start-up: its perch's loop was not running then.
constexpr int64_t LATE_AFTER_SECS = 60;

// The firing of `alarm` at `now`, a pulse's body saying `fired_text`; `catching_up` for a loop's
// start-up scan.
Firing firing_at(const Alarm& alarm, int64_t now, std::string_view fired_text,
                 bool catching_up = false);

// Who a firing's message is from (the perch itself for a pulse), and how it came.
std::string sender_of(const Firing& f, const PerchId& target);
Route route_of(const Firing& f);

// What a rewrite does to one alarm of the file: moves a recurring one on to `next`, or takes it
// out when that is nullopt.
struct AlarmChange {
  Alarm alarm;
  std::optional<int64_t> next;
};
std::vector<AlarmChange> changes_of(const std::vector<Firing>& firings);

// The journal of a firing in progress beside the alarm file at `path` ("<name>.firing").
std::filesystem::path journal_path_for(const std::filesystem::path& path);

// Replaces the journal at `journal` with `firings`, by rename, so it is never half-written.
Status write_firing_journal(const std::filesystem::path& journal,
                            const std::vector<Firing>& firings);

// The firings the journal at `journal` lists, or nullopt when it cannot be read as one.
std::optional<std::vector<Firing>> read_firing_journal(const std::filesystem::path& journal);

struct RewrittenAlarms {
  std::vector<Alarm> alarms;
  std::optional<FileStamp> stamp;
};

// With the file's lock held, applies each change once (to the first element not changed yet that
// holds its alarm) to the file's current content and rewrites it, every other element as it
// was; returns what the file now holds and its stamp, or nullopt when not rewritten.
std::optional<RewrittenAlarms> rewrite_locked(const std::filesystem::path& path,
                                              const std::vector<AlarmChange>& changes) noexcept;

enum class Recovery { none, finished, left };

// With the file's lock held, finishes a firing that was cut short: stores each pulse of the
// journal that the spool does not hold yet (the same body as often as the journal lists it),
// removes the journal's alarms from the file, then the journal. `left` when a journal remains.
Recovery finish_cut_short_firing(const std::filesystem::path& path, const PerchId& target,
                                 PulseStore& store);

struct Fired {
  std::size_t count = 0;
  std::optional<RewrittenAlarms> rewritten;  // nullopt: the file could not be rewritten
};

// With the file's lock held, fires `due`: journals the pulses, stores them, removes the alarms
// from the file (a message sent later that could not be stored stays, to be tried again), drops
// the journal. Nullopt when the journal could not be written; then nothing fired. When the
// rewrite fails the journal stays, for the next firing or start-up to finish. `catching_up` for
// a loop's start-up scan.
std::optional<Fired> fire_journaled(const std::filesystem::path& path, const PerchId& target,
                                    const std::vector<Alarm>& due, PulseStore& store,
                                    bool catching_up = false);

struct DueSplit {
  std::vector<Alarm> due;
  std::vector<Alarm> remaining;
};

// The alarms of `alarms` due at `now` (epoch not later) and the rest, each in list order.
DueSplit split_due(const std::vector<Alarm>& alarms, int64_t now);

struct DrainOutcome {
  std::size_t fired = 0;
  std::optional<FileStamp> rewritten;  // the file's stamp after our own rewrite
  std::optional<Status> locking;       // how taking the lock went, when it was tried
};

// Fires the due alarms of `cache` under the file's lock, waiting at most `lock_wait` for it
// (without bound when nullopt), and leaves in `cache` what the file then holds. When the lock is
// not taken nothing fires and the due alarms stay in the cache for a later drain.
DrainOutcome fire_due_locked(std::vector<Alarm>& cache, const PerchId& target,
                             const std::filesystem::path& path,
                             std::optional<std::chrono::milliseconds> lock_wait, PulseStore& store);

}  // namespace kiv
