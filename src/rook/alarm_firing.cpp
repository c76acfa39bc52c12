// Firing: each due alarm becomes a "TIMED PULSE" message in its perch's own spool, journaled
// so that a firing cut short by a crash is finished later, storing each pulse exactly once.
#include <chrono>
#include <functional>
#include <map>

#include "base/result.h"
#include "base/text.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "io/files.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "rook/new_alarm.h"
#include "rook/new_alarm_internal.h"
#include "rook/render.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

std::function<void(FiringStep)>& firing_hook() {
  static std::function<void(FiringStep)> hook;
  return hook;
}

void reached(FiringStep step) {
  if (firing_hook()) firing_hook()(step);
}

void trace_firing(const Alarm& alarm) {
  if (!trace_enabled()) return;
  trace_line("[FIRE] epoch=" + std::to_string(alarm.epoch) +
             " target=" + alarm_time_text(alarm.epoch) + " message=" + alarm.message);
}

// The journal's record that a pulse waits in `row` of its perch's spool.
JournalEntry pulse_entry(const PerchId& target, std::string_view body, SpoolRowRef row) {
  return JournalEntry{JournalEntry::Event::stored, target, target, body, Route::alarm, row, {}};
}

// Stores the pulses with the given bodies in one transaction and records them; the spool's
// error when it refused them (nothing is then stored).
Status store_and_record(const PerchId& target, const std::vector<std::string>& bodies,
                        PulseStore& store) {
  std::vector<NewMessage> rows;
  for (const auto& body : bodies) rows.push_back(NewMessage{target.str(), body, Route::alarm});
  std::vector<SpoolRowRef> stored;
  if (Status s = store.spool.enqueue_messages(rows, &stored); !s) return s;
  std::vector<JournalEntry> entries;
  for (std::size_t i = 0; i < stored.size() && i < bodies.size(); ++i) {
    entries.push_back(pulse_entry(target, bodies[i], stored[i]));
  }
  (void)store.journal.write(entries);
  for (std::size_t i = 0; i < stored.size(); ++i) trace_line("[FIRE] spooled to " + target);
  return Ok{};
}

// Stores one pulse with the given body and reports the outcome as fire_alarm does.
void store_one_pulse(const PerchId& target, const std::string& body, PulseStore& store) {
  try {
    if (Status stored = store_and_record(target, {body}, store); !stored) {
      write_err_line("[FIRE-ERROR] spool write failed for " + target + ": " +
                     stored.error().message + "\n");
    }
  } catch (...) {
    // The fixed text of this line, kept as it is on purpose: logs are searched for it.
    write_err_line("[FIRE-PANIC] " + target + ": Any { .. }\n");
  }
}

// The firings whose pulses the spool does not hold yet: a body listed n times needs n rows.
Result<std::vector<Firing>> not_yet_stored(const std::vector<Firing>& firings,
                                           const PerchId& target, SpoolConnection& spool) {
  std::map<std::string, int64_t> stored;
  for (const auto& f : firings) {
    if (stored.count(f.body)) continue;
    Result<int64_t> n = spool.count_messages_with_body(target, f.body);
    if (!n) return n.error();
    stored[f.body] = *n;
  }
  std::vector<Firing> missing;
  for (const auto& f : firings) {
    if (stored[f.body] > 0) {
      --stored[f.body];
    } else {
      missing.push_back(f);
    }
  }
  return missing;
}

// Stores the pulses of `firings`, with fire_alarm's trace lines and error reports for each.
// Alarms due together are stored in one transaction, so a burst costs one commit. Should that
// fail, each pulse the spool does not hold is tried alone (a commit reported as failed may still
// have landed), and every failure is reported for its own alarm.
void store_pulses(const std::vector<Firing>& firings, const PerchId& target, PulseStore& store) {
  if (firings.empty()) return;
  for (const auto& f : firings) trace_firing(f.alarm);
  auto one_by_one = [&](const std::vector<Firing>& each) {
    for (const auto& f : each) store_one_pulse(target, f.body, store);
  };
  if (firings.size() > 1) {
    std::vector<std::string> bodies;
    for (const auto& f : firings) bodies.push_back(f.body);
    bool stored = false;
    try {
      stored = store_and_record(target, bodies, store).ok();
    } catch (...) {
      // The home cannot be resolved (it stops the thread): taken as not stored, so each pulse is
      // tried alone.
    }
    if (stored) return;
    if (Result<std::vector<Firing>> missing = not_yet_stored(firings, target, store.spool)) {
      one_by_one(*missing);
      return;
    }
  }
  one_by_one(firings);
}

void trace_cache(const std::vector<Alarm>& cache, int64_t now) {
  if (!trace_enabled()) return;
  std::string entries = "[";
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (i > 0) entries += ", ";
    entries += '(';
    entries += std::to_string(cache[i].epoch);
    entries += ", ";
    entries += '"' + escape_control_characters(cache[i].message, EscapeNotation::debug) + '"';
    entries += ')';
  }
  entries += "]";
  trace_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + entries);
}

}  // namespace

Recovery finish_cut_short_firing(const fs::path& path, const PerchId& target, PulseStore& store) {
  const fs::path journal = journal_path_for(path);
  if (!entry_exists(journal)) return Recovery::none;
  std::optional<std::vector<Firing>> firings = read_firing_journal(journal);
  if (!firings) {
    // Written by replacement, so never half-written: this is not one of ours.
    write_err_line("[FIRE-ERROR] unreadable firing journal removed: " + path_text(journal) + "\n");
    remove_quietly(journal);
    return Recovery::finished;
  }
  Result<std::vector<Firing>> missing = not_yet_stored(*firings, target, store.spool);
  if (!missing) {
    write_err_line("[FIRE-ERROR] spool read failed for " + std::string(target) + ": " +
                   missing.error().message + "\n");
    return Recovery::left;
  }
  store_pulses(*missing, target, store);
  if (!rewrite_locked(path, changes_of(*firings))) return Recovery::left;
  remove_quietly(journal);
  return Recovery::finished;
}

std::optional<Fired> fire_journaled(const fs::path& path, const PerchId& target,
                                    const std::vector<Alarm>& due, PulseStore& store) {
  const int64_t now = unix_now_secs();
  const std::string fired_text = alarm_time_text(now);
  std::vector<Firing> firings;
  for (const auto& a : due) firings.push_back(firing_at(a, now, fired_text));
  const fs::path journal = journal_path_for(path);
  if (Status s = write_firing_journal(journal, firings); !s) {
    trace_line("[FIRE] firing journal not written, firing later: " + s.error().message);
    return std::nullopt;
  }
  reached(FiringStep::journal_written);
  store_pulses(firings, target, store);
  for (std::size_t i = 0; i < firings.size(); ++i) reached(FiringStep::pulse_stored);
  Fired out{due.size(), rewrite_locked(path, changes_of(firings))};
  if (!out.rewritten) return out;
  reached(FiringStep::file_rewritten);
  remove_quietly(journal);
  return out;
}

DueSplit split_due(const std::vector<Alarm>& alarms, int64_t now) {
  DueSplit out;
  for (const auto& a : alarms) (a.epoch > now ? out.remaining : out.due).push_back(a);
  return out;
}

DrainOutcome fire_due_locked(std::vector<Alarm>& cache, const PerchId& target, const fs::path& path,
                             std::optional<std::chrono::milliseconds> lock_wait,
                             PulseStore& store) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return {};
  }
  const int64_t now = unix_now_secs();
  trace_cache(cache, now);
  DueSplit split = split_due(cache, now);
  if (split.due.empty()) {
    trace_line("[DRAIN-DEBUG] fired=0, remaining=" + std::to_string(split.remaining.size()));
    return {};
  }
  Result<FileLock> lock = take_alarm_lock(path, lock_wait);
  if (!lock) {
    trace_line("[DRAIN-DEBUG] alarm file lock not taken, firing later: " + lock.error().message);
    return DrainOutcome{0, std::nullopt, Status(lock.error())};
  }
  const DrainOutcome locked{0, std::nullopt, Status(Ok{})};
  switch (finish_cut_short_firing(path, target, store)) {
    case Recovery::none:
      break;
    case Recovery::left:
      trace_line("[DRAIN-DEBUG] earlier firing not finished, firing later");
      return locked;
    case Recovery::finished:
      // The journal's alarms have left the file; what is due is what the file holds now.
      cache = load_alarms(path).alarms;
      split = split_due(cache, now);
      if (split.due.empty()) return locked;
      break;
  }
  std::optional<Fired> fired = fire_journaled(path, target, split.due, store);
  if (!fired) return locked;
  trace_line("[DRAIN-DEBUG] fired=" + std::to_string(fired->count) +
             ", remaining=" + std::to_string(split.remaining.size()));
  if (!fired->rewritten) {
    cache = std::move(split.remaining);
    return DrainOutcome{fired->count, std::nullopt, Status(Ok{})};
  }
  // Alarms other writers added since the last load stay in the file and join the cache.
  cache = std::move(fired->rewritten->alarms);
  return DrainOutcome{fired->count, fired->rewritten->stamp, Status(Ok{})};
}

void set_firing_hook_for_testing(std::function<void(FiringStep)> hook) {
  firing_hook() = std::move(hook);
}

namespace {

// A spool connection and a journal writer of a one-off firing's own.
struct OwnPulseStore {
  explicit OwnPulseStore(const PerchId& target)
      : home(resolve_home()), spool(target, home.rookery), journal(journal_path(home)) {}
  Home home;
  SpoolConnection spool;
  JournalWriter journal;
  PulseStore store{spool, journal};
};

}  // namespace

std::size_t drain_due_into_cache(std::vector<Alarm>& cache, const PerchId& target,
                                 const fs::path& path) {
  OwnPulseStore own(target);
  return fire_due_locked(cache, target, path, std::nullopt, own.store).fired;
}

std::string timed_pulse_body(const Alarm& alarm, std::string_view fired_text) {
  return "TIMED PULSE (target=" + alarm_time_text(alarm.epoch) +
         "; fired=" + std::string(fired_text) + "): " + alarm.message;
}

void fire_alarm(const Alarm& alarm, const PerchId& target) {
  const int64_t now = unix_now_secs();
  OwnPulseStore own(target);
  store_pulses({firing_at(alarm, now, alarm_time_text(now))}, target, own.store);
}

}  // namespace kiv
