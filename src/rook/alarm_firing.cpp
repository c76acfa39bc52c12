// Firing: each due alarm becomes a "TIMED PULSE" message in its perch's own spool, journaled
// so that a firing cut short by a crash is finished later, storing each pulse exactly once.
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <tuple>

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

// Stores the messages of `firings` in one transaction and records them; the spool's error when
// it refused them (nothing is then stored). An alarm is the loop's own and so verified; a
// message sent later has only its sender's word, kept in the alarm file.
Status store_and_record(const PerchId& target, const std::vector<Firing>& firings,
                        PulseStore& store) {
  std::vector<std::string> senders;
  std::vector<NewMessage> rows;
  for (const auto& f : firings) {
    senders.push_back(sender_of(f, target));
    rows.push_back(NewMessage{senders.back(), f.body, route_of(f),
                              f.alarm.send ? f.alarm.send->tags : MessageTags{},
                              route_of(f) == Route::alarm});
  }
  std::vector<SpoolRowRef> stored;
  if (Status s = store.spool.enqueue_messages(rows, &stored); !s) return s;
  std::vector<JournalEntry> entries;
  for (std::size_t i = 0; i < stored.size() && i < firings.size(); ++i) {
    entries.push_back(JournalEntry{JournalEntry::Event::stored,
                                   target,
                                   senders[i],
                                   firings[i].body,
                                   route_of(firings[i]),
                                   stored[i],
                                   {},
                                   rows[i].tags.id,
                                   rows[i].tags.reply_to,
                                   rows[i].verified});
  }
  if (store.record_soon) {
    store.journal.write_soon(entries);  // like a stored frame's: the printed row has one anyway
  } else {
    (void)store.journal.write(entries);
  }
  for (std::size_t i = 0; i < stored.size(); ++i) trace_line("[FIRE] spooled to " + target);
  return Ok{};
}

// Stores one firing's message and reports the outcome as fire_alarm does; false when it was not
// stored.
bool store_one_pulse(const PerchId& target, const Firing& f, PulseStore& store) {
  try {
    if (Status stored = store_and_record(target, {f}, store); !stored) {
      write_err_line("[FIRE-ERROR] spool write failed for " + target + ": " +
                     stored.error().message + "\n");
      return false;
    }
    return true;
  } catch (...) {
    // The fixed text of this line, kept as it is on purpose: logs are searched for it.
    write_err_line("[FIRE-PANIC] " + target + ": Any { .. }\n");
    return false;
  }
}

// The firings whose messages the spool does not hold yet: a body listed n times from one sender
// needs n rows. A message sent later counts only rows its route stored since its firing began,
// as its sender may have sent the same words before.
Result<std::vector<Firing>> not_yet_stored(const std::vector<Firing>& firings,
                                           const PerchId& target, SpoolConnection& spool) {
  using Key = std::tuple<std::string, std::string, int64_t, std::optional<Route>>;
  auto key_of = [&](const Firing& f) {
    if (!f.alarm.send) {
      return Key{target.str(), f.body, std::numeric_limits<int64_t>::min(), std::nullopt};
    }
    return Key{f.alarm.send->from, f.body, f.fired_at, route_of(f)};
  };
  std::map<Key, int64_t> stored;
  for (const auto& f : firings) {
    const Key key = key_of(f);
    if (stored.count(key)) continue;
    Result<int64_t> n = spool.count_messages_with_body(std::get<0>(key), std::get<1>(key),
                                                       std::get<2>(key), std::get<3>(key));
    if (!n) return n.error();
    stored[key] = *n;
  }
  std::vector<Firing> missing;
  for (const auto& f : firings) {
    if (int64_t& left = stored[key_of(f)]; left > 0) {
      --left;
    } else {
      missing.push_back(f);
    }
  }
  return missing;
}

// Stores the messages of `firings`, with fire_alarm's trace lines and error reports for each,
// and returns those that could not be stored. Alarms due together are stored in one
// transaction, so a burst costs one commit. Should that fail, each one the spool does not hold
// is tried alone (a commit reported as failed may still have landed), and every failure is
// reported for its own alarm.
std::vector<Firing> store_pulses(const std::vector<Firing>& firings, const PerchId& target,
                                 PulseStore& store) {
  if (firings.empty()) return {};
  for (const auto& f : firings) trace_firing(f.alarm);
  auto one_by_one = [&](const std::vector<Firing>& each) {
    std::vector<Firing> failed;
    for (const auto& f : each) {
      if (!store_one_pulse(target, f, store)) failed.push_back(f);
    }
    return failed;
  };
  if (firings.size() > 1) {
    bool stored = false;
    try {
      stored = store_and_record(target, firings, store).ok();
    } catch (...) {
      // The home cannot be resolved (it stops the thread): taken as not stored, so each pulse is
      // tried alone.
    }
    if (stored) return {};
    if (Result<std::vector<Firing>> missing = not_yet_stored(firings, target, store.spool)) {
      return one_by_one(*missing);
    }
  }
  return one_by_one(firings);
}

// The changes a firing makes to the alarm file: each alarm fired moves on or leaves it, but a
// message sent later that could not be stored stays, to be tried again rather than lost.
std::vector<AlarmChange> changes_after(const std::vector<Firing>& firings,
                                       const std::vector<Firing>& failed) {
  std::vector<Firing> done = firings;
  for (const auto& f : failed) {
    if (!f.alarm.send) continue;
    auto it = std::find_if(done.begin(), done.end(),
                           [&](const Firing& d) { return d.alarm == f.alarm && d.body == f.body; });
    if (it != done.end()) done.erase(it);
  }
  return changes_of(done);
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
  const std::vector<Firing> failed = store_pulses(*missing, target, store);
  if (!rewrite_locked(path, changes_after(*firings, failed))) return Recovery::left;
  remove_quietly(journal);
  return Recovery::finished;
}

std::optional<Fired> fire_journaled(const fs::path& path, const PerchId& target,
                                    const std::vector<Alarm>& due, PulseStore& store,
                                    bool catching_up) {
  const int64_t now = unix_now_secs();
  const std::string fired_text = alarm_time_text(now);
  std::vector<Firing> firings;
  for (const auto& a : due) firings.push_back(firing_at(a, now, fired_text, catching_up));
  const fs::path journal = journal_path_for(path);
  if (Status s = write_firing_journal(journal, firings); !s) {
    trace_line("[FIRE] firing journal not written, firing later: " + s.error().message);
    return std::nullopt;
  }
  reached(FiringStep::journal_written);
  const std::vector<Firing> failed = store_pulses(firings, target, store);
  for (std::size_t i = 0; i < firings.size(); ++i) reached(FiringStep::pulse_stored);
  Fired out{due.size(), rewrite_locked(path, changes_after(firings, failed))};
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
  (void)store_pulses({firing_at(alarm, now, alarm_time_text(now))}, target, own.store);
}

}  // namespace kiv
