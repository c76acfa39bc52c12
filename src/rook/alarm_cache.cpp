// The running perch's alarm cache: the alarms of its file not yet fired, read again only when
// another writer changed the file, and fired through alarm_firing.cpp when due.
#include <cerrno>
#include <chrono>

#include "base/result.h"
#include "common/trace.h"
#include "io/files.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"
#include "rook/new_alarm_internal.h"
#include "rook/render.h"

namespace kiv {

namespace fs = std::filesystem;

std::optional<int64_t> earliest_alarm_epoch(const std::vector<Alarm>& alarms,
                                            std::optional<int64_t> after) {
  std::optional<int64_t> earliest;
  for (const auto& a : alarms) {
    if ((!after || a.epoch > *after) && (!earliest || a.epoch < *earliest)) earliest = a.epoch;
  }
  return earliest;
}

std::optional<int64_t> next_alarm_epoch(const std::vector<Alarm>& cache) {
  return earliest_alarm_epoch(cache, unix_now_secs());
}

namespace {

std::string stamp_text(const std::optional<FileStamp>& s) {
  if (!s) return optional_trace_text(std::nullopt);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s->time.time_since_epoch());
  return optional_trace_text(std::to_string(ns.count()) + "ns, " + std::to_string(s->size) +
                             " bytes");
}

}  // namespace

AlarmCache::AlarmCache(const PerchId& perch_id, std::optional<std::chrono::milliseconds> lock_wait)
    : perch_id_(perch_id), file_(alarm_path(perch_id)), lock_wait_(lock_wait) {}

void AlarmCache::report_locking(const Status& locking) {
  // Only what stays wrong until someone mends it is worth a warning, and one is enough; another
  // writer holding the lock for a moment is not.
  const bool lasting = !locking && locking.error().kind != ErrorKind::busy;
  if (lasting && locking.error().message != refusal_) {
    print_warning("Alarms of " + perch_id_.str() + " not fired: " + locking.error().message);
  }
  if (locking || lasting) refusal_ = lasting ? locking.error().message : std::string();
}

void AlarmCache::start_up() {
  Result<FileLock> lock = take_alarm_lock(file_, lock_wait_);
  report_locking(lock ? Status(Ok{}) : Status(lock.error()));
  const bool may_fire = lock && finish_cut_short_firing(file_, perch_id_) != Recovery::left;
  LoadedAlarms loaded = load_alarms(file_);
  // The stamp taken before the content was read: a write after it shows as a change.
  stamp_ = loaded.mtime;
  alarms_ = loaded.alarms;
  // Without the lock, or with a cut-short firing left, the due alarms wait for the drain.
  if (!may_fire) return;
  DueSplit startup = split_due(loaded.alarms, unix_now_secs());
  if (startup.due.empty()) return;
  std::optional<Fired> fired = fire_journaled(file_, perch_id_, startup.due);
  if (!fired) return;
  alarms_ = std::move(startup.remaining);
  if (fired->rewritten) alarms_ = std::move(fired->rewritten->alarms);
  std::optional<FileStamp> now = fired->rewritten && fired->rewritten->stamp
                                     ? fired->rewritten->stamp
                                     : alarm_file_mtime(file_);
  if (now) stamp_ = now;
}

void AlarmCache::reload_if_changed() {
  const std::optional<FileStamp> seen = alarm_file_mtime(file_);
  if (seen == stamp_) return;
  trace_line("[POLL-DEBUG] mtime changed: " + stamp_text(stamp_) + " -> " + stamp_text(seen));
  LoadedAlarms loaded = load_alarms(file_);
  alarms_ = std::move(loaded.alarms);
  trace_line("[POLL-DEBUG] loaded " + std::to_string(alarms_.size()) + " entries from pulse file");
  stamp_ = loaded.mtime ? loaded.mtime : seen;
}

std::optional<int64_t> AlarmCache::next_epoch() const { return next_alarm_epoch(alarms_); }

std::size_t AlarmCache::drain_due() {
  DrainOutcome outcome = fire_due_locked(alarms_, perch_id_, file_, lock_wait_);
  if (outcome.locking) report_locking(*outcome.locking);
  // Our own rewrite is not an outside change; a write after it still is.
  if (outcome.fired > 0) stamp_ = outcome.rewritten ? outcome.rewritten : alarm_file_mtime(file_);
  return outcome.fired;
}

}  // namespace kiv
