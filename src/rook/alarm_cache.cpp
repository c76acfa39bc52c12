// The running perch's alarm cache: the alarms of its file not yet fired, read again only when
// another writer changed the file, and fired through alarm_firing.cpp when due.
#include <cerrno>
#include <chrono>

#include "base/result.h"
#include "base/text.h"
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

AlarmCache::AlarmCache(const PerchId& perch_id, PulseStore store,
                       std::optional<std::chrono::milliseconds> lock_wait)
    : perch_id_(perch_id), file_(alarm_path(perch_id)), store_(store), lock_wait_(lock_wait) {}

void AlarmCache::report_locking(const Status& locking) {
  // Only what stays wrong until someone mends it is worth a warning, and one is enough; another
  // writer holding the lock for a moment is not.
  const bool lasting = !locking && locking.error().kind != ErrorKind::busy;
  if (lasting && locking.error().message != refusal_) {
    print_warning("Alarms of " + perch_id_.str() + " not fired: " + locking.error().message);
  }
  if (locking || lasting) refusal_ = lasting ? locking.error().message : std::string();
}

// A file that reads as no alarm array may be in the middle of being replaced (Windows refuses
// to open a file while it is renamed over). Every writer holds the lock while it replaces the
// file, so the cache reads it again under the lock, and sets aside only what reads no better
// there, as `rook alarm` would; without the lock it looks again soon, keeping what it had.
LoadedAlarms AlarmCache::load_locked() {
  LoadedAlarms loaded = load_alarms(file_);
  if (!loaded.unreadable) return loaded;
  if (set_aside_unreadable(file_)) return load_alarms(file_);
  print_warning("Alarms of " + perch_id_ + " not fired: the unreadable alarm file " +
                path_text(file_) + " could not be moved aside");
  loaded.unreadable = false;  // said once; looked at again when it changes
  return loaded;
}

void AlarmCache::take(LoadedAlarms loaded, std::optional<FileStamp> seen) {
  unread_ = loaded.unreadable;
  if (unread_) {
    trace_line("[POLL-DEBUG] pulse file unreadable without its lock; looking again");
    return;
  }
  alarms_ = std::move(loaded.alarms);
  stamp_ = loaded.mtime ? loaded.mtime : seen;
}

void AlarmCache::start_up() {
  Result<FileLock> lock = take_alarm_lock(file_, lock_wait_);
  report_locking(lock ? Status(Ok{}) : Status(lock.error()));
  const bool may_fire = lock && finish_cut_short_firing(file_, perch_id_, store_) != Recovery::left;
  // The stamp taken before the content was read: a write after it shows as a change.
  take(lock ? load_locked() : load_alarms(file_), std::nullopt);
  // Without the lock, or with a cut-short firing left, the due alarms wait for the drain.
  if (!may_fire) return;
  DueSplit startup = split_due(alarms_, unix_now_secs());
  if (startup.due.empty()) return;
  std::optional<Fired> fired = fire_journaled(file_, perch_id_, startup.due, store_, true);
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
  if (seen == stamp_ && !unread_) return;
  trace_line("[POLL-DEBUG] mtime changed: " + stamp_text(stamp_) + " -> " + stamp_text(seen));
  LoadedAlarms loaded = load_alarms(file_);
  if (loaded.unreadable) {
    Result<FileLock> lock = take_alarm_lock(file_, lock_wait_);
    report_locking(lock ? Status(Ok{}) : Status(lock.error()));
    if (lock) loaded = load_locked();
  }
  take(std::move(loaded), seen);
  if (!unread_) {
    trace_line("[POLL-DEBUG] loaded " + std::to_string(alarms_.size()) +
               " entries from pulse file");
  }
}

std::optional<int64_t> AlarmCache::next_epoch() const { return next_alarm_epoch(alarms_); }

std::size_t AlarmCache::drain_due() {
  DrainOutcome outcome = fire_due_locked(alarms_, perch_id_, file_, lock_wait_, store_);
  if (outcome.locking) report_locking(*outcome.locking);
  // Our own rewrite is not an outside change; a write after it still is.
  if (outcome.fired > 0) stamp_ = outcome.rewritten ? outcome.rewritten : alarm_file_mtime(file_);
  return outcome.fired;
}

}  // namespace kiv
