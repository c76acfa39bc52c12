#include "rook/new_alarm.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_doc.h"
#include "common/platform.h"
#include "common/result.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/trace.h"
#include "rook/render.h"

namespace kiv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr int JSON_INDENT = 2;

// The temporary that a rewrite renames over the alarm file: "<name>.tmp" beside it.
fs::path temp_path_for(const fs::path& path) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name =
      path.has_filename() ? utf8_lossy(path_text(path.filename())) + ".tmp" : "new_alarm.json.tmp";
  return dir / utf8_path(name);
}

// Serialises the writers of one alarm file (new_alarm, rewrites), across processes.
fs::path lock_path_for(const fs::path& path) {
  fs::path p = path;
  p += ".lock";
  return p;
}

// The alarm file's lock, waiting at most `wait` (without bound when nullopt), or why it was not
// taken. Every writer takes it here.
Result<FileLock> take_lock(const fs::path& path, std::optional<std::chrono::milliseconds> wait) {
  return lock_file(lock_path_for(path), wait);
}

// The journal of a firing in progress, "<name>.firing" beside the alarm file: each alarm being
// fired with the exact pulse body being stored, so that a firing cut short by a crash can be
// finished later without storing any pulse twice.
fs::path journal_path_for(const fs::path& path) {
  fs::path p = path;
  p += ".firing";
  return p;
}

// The elements of `text` as a JSON array, or nullopt when it is not UTF-8 or not one JSON array
// nested at most MAX_JSON_DEPTH deep.
std::optional<Json> parse_alarm_array(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::optional<Json> j = parse_json_doc(text);
  if (!j || !j->is_array()) return std::nullopt;
  return j;
}

// The elements of the file's JSON array, or nullopt when the file is missing, unreadable, or
// not what parse_alarm_array accepts.
std::optional<Json> read_alarm_array(const fs::path& path) {
  if (!path_exists(path)) return std::nullopt;
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  return parse_alarm_array(*text);
}

// The file's array, read under its lock. A file that exists but holds no readable alarm array
// is first moved aside as "<file>.corrupt-<unix seconds>" with a warning, so that whatever it
// held is kept and seen rather than overwritten; nullopt when it cannot be moved.
std::optional<Json> take_alarm_array(const fs::path& path) {
  if (auto array = read_alarm_array(path)) return array;
  std::error_code ec;
  if (!path_exists(path) || fs::file_size(path, ec) == 0) return Json::array();
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(unix_now_secs());
  for (int n = 1; entry_exists(aside); ++n) {
    aside = path;
    aside += ".corrupt-" + std::to_string(unix_now_secs()) + "-" + std::to_string(n);
  }
  fs::rename(path, aside, ec);
  if (ec) return std::nullopt;
  print_warning("Unreadable alarm file " + path_text(path) + " moved to " + path_text(aside));
  return Json::array();
}

// The array as text: two-space indent, unless indenting would blow it up out of all proportion
// (deeply nested elements kept from another writer); then compact.
std::string array_text(const Json& list) {
  std::string compact = list.dump(-1, ' ', false);
  std::string indented = list.dump(JSON_INDENT, ' ', false);
  constexpr std::size_t SLACK = 4096;
  return indented.size() > 4 * compact.size() + SLACK ? compact : indented;
}

Status replace_alarm_file(const fs::path& path, const std::string& text) {
  return replace_file(path, temp_path_for(path), text);
}

std::optional<Alarm> to_alarm(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto epoch = e.find("epoch");
  auto message = e.find("message");
  if (epoch == e.end() || message == e.end() || !message->is_string()) return std::nullopt;
  int64_t value;
  if (epoch->is_number_integer() && !epoch->is_number_unsigned()) {
    value = epoch->get<int64_t>();
  } else if (epoch->is_number_unsigned()) {
    uint64_t u = epoch->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    value = static_cast<int64_t>(u);
  } else {
    return std::nullopt;
  }
  return Alarm{value, message->get<std::string>()};
}

std::vector<Alarm> alarms_of(const Json& array) {
  std::vector<Alarm> out;
  for (const auto& e : array) {
    if (auto a = to_alarm(e)) out.push_back(std::move(*a));
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The C1 controls U+0080..U+009F (0xC2 0x80..0x9F) are control characters too.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

fs::path alarm_path(std::string_view perch_id) {
  // An invalid id is refused before the pulses directory is created for it.
  return alarm_path_in(is_valid_perch_id(perch_id) ? pulses_dir() : fs::path(), perch_id);
}

std::string alarms_text(const std::vector<Alarm>& alarms) {
  if (alarms.empty()) return "[]";
  Json array = Json::array();
  for (const auto& a : alarms) array.push_back(Json{{"epoch", a.epoch}, {"message", a.message}});
  // Never fails: a message that is not UTF-8 is written with U+FFFD rather than losing the file.
  return array.dump(JSON_INDENT, ' ', false, Json::error_handler_t::replace);
}

Status add_alarm(std::string_view target, int64_t epoch, std::string_view message,
                 std::chrono::milliseconds lock_wait) {
  if (!is_valid_perch_id(target)) {
    return Error{ErrorKind::invalid_argument,
                 "invalid perch id: a perch id must be one path component"};
  }
  const fs::path path = alarm_path(target);
  try {
    Result<FileLock> lock = take_lock(path, lock_wait);
    if (!lock) return lock.error();
    std::optional<Json> list = take_alarm_array(path);
    if (!list) {
      return Error{ErrorKind::io,
                   "the unreadable alarm file " + path_text(path) + " could not be moved aside"};
    }
    list->push_back(Json{{"epoch", epoch}, {"message", message}, {"purpose", message}});
    return replace_alarm_file(path, array_text(*list));
  } catch (const std::exception& e) {
    // Serialisation of a message that is not UTF-8: nothing is written.
    return Error{ErrorKind::invalid_argument, e.what()};
  }
}

bool new_alarm(std::string_view target, int64_t epoch, std::string_view message) {
  try {
    return add_alarm(target, epoch, message, NEW_ALARM_LOCK_WAIT).ok();
  } catch (const ThreadStop&) {
    throw;
  } catch (...) {
    return false;
  }
}

LoadedAlarms load_alarms(const fs::path& path) noexcept {
  LoadedAlarms out;
  try {
    if (!path_exists(path)) return out;
    out.mtime = alarm_file_mtime(path);
    if (auto array = read_alarm_array(path)) out.alarms = alarms_of(*array);
  } catch (...) {
    out.alarms.clear();
  }
  return out;
}

void save_alarms(const fs::path& path, const std::vector<Alarm>& alarms) noexcept {
  try {
    if (Result<FileLock> lock = take_lock(path, std::nullopt)) {
      (void)replace_alarm_file(path, alarms_text(alarms));
    }
  } catch (...) {
  }
}

namespace {

struct RewrittenAlarms {
  std::vector<Alarm> alarms;
  std::optional<FileStamp> stamp;
};

// With the file's lock held, removes each alarm of `fired` once from the file's current content
// and rewrites it; returns what the file now holds and its stamp, or nullopt when not rewritten.
std::optional<RewrittenAlarms> rewrite_locked(const fs::path& path,
                                              const std::vector<Alarm>& fired) noexcept {
  try {
    std::optional<Json> array = take_alarm_array(path);
    if (!array) return std::nullopt;
    std::vector<Alarm> current = alarms_of(*array);
    for (const auto& f : fired) {
      if (auto it = std::find(current.begin(), current.end(), f); it != current.end()) {
        current.erase(it);
      }
    }
    if (!replace_alarm_file(path, alarms_text(current))) return std::nullopt;
    // Read under the lock: a write that follows ours shows as a change.
    std::optional<FileStamp> stamp = alarm_file_mtime(path);
    return RewrittenAlarms{std::move(current), stamp};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Result<std::vector<Alarm>> remove_fired_alarms(const fs::path& path,
                                               const std::vector<Alarm>& fired) noexcept {
  try {
    Result<FileLock> lock = take_lock(path, std::nullopt);
    if (!lock) return lock.error();
    std::optional<RewrittenAlarms> rewritten = rewrite_locked(path, fired);
    if (!rewritten)
      return Error{ErrorKind::io, "the alarm file " + path_text(path) + " was not rewritten"};
    return std::move(rewritten->alarms);
  } catch (const std::exception& e) {
    return Error{ErrorKind::io, e.what()};
  }
}

std::optional<FileStamp> alarm_file_mtime(const fs::path& path) noexcept {
  return file_stamp(path);
}

int64_t alarm_now_secs() { return unix_now_secs(); }

std::optional<int64_t> next_alarm_epoch(const std::vector<Alarm>& cache) {
  const int64_t now = alarm_now_secs();
  std::optional<int64_t> next;
  for (const auto& a : cache) {
    if (a.epoch > now && (!next || a.epoch < *next)) next = a.epoch;
  }
  return next;
}

FireOutcome fire_due_alarms(const std::vector<Alarm>& alarms, std::string_view target) {
  const int64_t now = alarm_now_secs();
  FireOutcome out;
  for (const auto& a : alarms) {
    if (a.epoch > now) {
      out.remaining.push_back(a);
    } else {
      fire_alarm(a, target);
      out.fired.push_back(a);
    }
  }
  return out;
}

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

// Stores one pulse with the given body and reports the outcome as fire_alarm does.
void store_one_pulse(std::string_view target, const fs::path& rookery, const std::string& body) {
  try {
    Status stored = enqueue_message(target, rookery, target, body);
    if (stored.ok()) {
      trace_line("[FIRE] spooled to " + std::string(target));
    } else {
      write_err_line("[FIRE-ERROR] spool write failed for " + std::string(target) + ": " +
                     stored.error().message + "\n");
    }
  } catch (...) {
    write_err_line("[FIRE-PANIC] " + std::string(target) + ": Any { .. }\n");
  }
}

struct Firing {
  Alarm alarm;
  std::string body;
};

// The firings whose pulses the spool does not hold yet: a body listed n times needs n rows.
Result<std::vector<Firing>> not_yet_stored(const std::vector<Firing>& firings,
                                           std::string_view target, const fs::path& rookery) {
  std::map<std::string, int64_t> stored;
  for (const auto& f : firings) {
    if (stored.count(f.body)) continue;
    Result<int64_t> n = count_messages_with_body(target, rookery, target, f.body);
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
void store_pulses(const std::vector<Firing>& firings, std::string_view target) {
  if (firings.empty()) return;
  for (const auto& f : firings) trace_firing(f.alarm);
  const fs::path rookery = rookery_dir();
  auto one_by_one = [&](const std::vector<Firing>& each) {
    for (const auto& f : each) store_one_pulse(target, rookery, f.body);
  };
  if (firings.size() > 1) {
    std::vector<NewMessage> rows;
    for (const auto& f : firings) rows.push_back(NewMessage{std::string(target), f.body});
    bool stored = false;
    try {
      stored = enqueue_messages(target, rookery, rows).ok();
    } catch (...) {
    }
    if (stored) {
      for (std::size_t i = 0; i < firings.size(); ++i) {
        trace_line("[FIRE] spooled to " + std::string(target));
      }
      return;
    }
    if (Result<std::vector<Firing>> missing = not_yet_stored(firings, target, rookery)) {
      one_by_one(*missing);
      return;
    }
  }
  one_by_one(firings);
}

std::string journal_text(const std::vector<Firing>& firings) {
  Json array = Json::array();
  for (const auto& f : firings) {
    array.push_back(Json{{"epoch", f.alarm.epoch}, {"message", f.alarm.message}, {"body", f.body}});
  }
  return array.dump(JSON_INDENT, ' ', false, Json::error_handler_t::replace);
}

// The firings a journal lists, or nullopt when it cannot be read as one.
std::optional<std::vector<Firing>> read_journal(const fs::path& journal) {
  auto array = read_alarm_array(journal);
  if (!array) return std::nullopt;
  std::vector<Firing> out;
  for (const auto& e : *array) {
    auto alarm = to_alarm(e);
    auto body = e.is_object() ? e.find("body") : e.end();
    if (!alarm || body == e.end() || !body->is_string()) return std::nullopt;
    out.push_back(Firing{std::move(*alarm), body->get<std::string>()});
  }
  return out;
}

std::vector<Alarm> alarms_of(const std::vector<Firing>& firings) {
  std::vector<Alarm> out;
  for (const auto& f : firings) out.push_back(f.alarm);
  return out;
}

enum class Recovery { none, finished, left };

// With the file's lock held, finishes a firing that was cut short: stores each pulse of the
// journal that the spool does not hold yet (the same body as often as the journal lists it),
// removes the journal's alarms from the file, then the journal. `left` when a journal remains.
Recovery finish_cut_short_firing(const fs::path& path, std::string_view target) {
  const fs::path journal = journal_path_for(path);
  if (!entry_exists(journal)) return Recovery::none;
  std::optional<std::vector<Firing>> firings = read_journal(journal);
  if (!firings) {
    // Written by replacement, so never half-written: this is not one of ours.
    write_err_line("[FIRE-ERROR] unreadable firing journal removed: " + path_text(journal) + "\n");
    remove_quietly(journal);
    return Recovery::finished;
  }
  Result<std::vector<Firing>> missing = not_yet_stored(*firings, target, rookery_dir());
  if (!missing) {
    write_err_line("[FIRE-ERROR] spool read failed for " + std::string(target) + ": " +
                   missing.error().message + "\n");
    return Recovery::left;
  }
  store_pulses(*missing, target);
  if (!rewrite_locked(path, alarms_of(*firings))) return Recovery::left;
  remove_quietly(journal);
  return Recovery::finished;
}

struct Fired {
  std::size_t count = 0;
  std::optional<RewrittenAlarms> rewritten;  // nullopt: the file could not be rewritten
};

// With the file's lock held, fires `due`: journals the pulses, stores them, removes the alarms
// from the file, drops the journal. Nullopt when the journal could not be written; then nothing
// fired. When the rewrite fails the journal stays, for the next firing or start-up to finish.
std::optional<Fired> fire_journaled(const fs::path& path, std::string_view target,
                                    const std::vector<Alarm>& due) {
  const std::string fired_text = alarm_time_text(alarm_now_secs());
  std::vector<Firing> firings;
  for (const auto& a : due) firings.push_back(Firing{a, timed_pulse_body(a, fired_text)});
  const fs::path journal = journal_path_for(path);
  if (Status s = replace_file(journal, temp_path_for(journal), journal_text(firings)); !s) {
    trace_line("[FIRE] firing journal not written, firing later: " + s.error().message);
    return std::nullopt;
  }
  reached(FiringStep::journal_written);
  store_pulses(firings, target);
  for (std::size_t i = 0; i < firings.size(); ++i) reached(FiringStep::pulse_stored);
  Fired out{due.size(), rewrite_locked(path, due)};
  if (!out.rewritten) return out;
  reached(FiringStep::file_rewritten);
  remove_quietly(journal);
  return out;
}

struct DueSplit {
  std::vector<Alarm> due;
  std::vector<Alarm> remaining;
};

DueSplit split_due(const std::vector<Alarm>& alarms, int64_t now) {
  DueSplit out;
  for (const auto& a : alarms) (a.epoch > now ? out.remaining : out.due).push_back(a);
  return out;
}

struct DrainOutcome {
  std::size_t fired = 0;
  std::optional<FileStamp> rewritten;  // the file's stamp after our own rewrite
  std::optional<Status> locking;       // how taking the lock went, when it was tried
};

void trace_cache(const std::vector<Alarm>& cache, int64_t now) {
  if (!trace_enabled()) return;
  std::string entries = "[";
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (i > 0) entries += ", ";
    entries += '(';
    entries += std::to_string(cache[i].epoch);
    entries += ", ";
    entries += debug_quoted(cache[i].message);
    entries += ')';
  }
  entries += "]";
  trace_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + entries);
}

// drain_due_into_cache, waiting at most `lock_wait` for the file's lock (without bound when
// nullopt), and also telling the stamp of the file as rewritten. When the lock is not taken
// nothing fires and the due alarms stay in the cache for a later drain.
DrainOutcome drain_due(std::vector<Alarm>& cache, std::string_view target, const fs::path& path,
                       std::optional<std::chrono::milliseconds> lock_wait) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return {};
  }
  const int64_t now = alarm_now_secs();
  trace_cache(cache, now);
  DueSplit split = split_due(cache, now);
  if (split.due.empty()) {
    trace_line("[DRAIN-DEBUG] fired=0, remaining=" + std::to_string(split.remaining.size()));
    return {};
  }
  Result<FileLock> lock = take_lock(path, lock_wait);
  if (!lock) {
    trace_line("[DRAIN-DEBUG] alarm file lock not taken, firing later: " + lock.error().message);
    return DrainOutcome{0, std::nullopt, Status(lock.error())};
  }
  const DrainOutcome locked{0, std::nullopt, Status(Ok{})};
  switch (finish_cut_short_firing(path, target)) {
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
  std::optional<Fired> fired = fire_journaled(path, target, split.due);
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

}  // namespace

void set_firing_hook_for_testing(std::function<void(FiringStep)> hook) {
  firing_hook() = std::move(hook);
}

std::chrono::milliseconds alarm_lock_wait(uint64_t interval_ms) {
  return std::chrono::milliseconds(std::clamp<uint64_t>(interval_ms / 4, 1, 1000));
}

std::size_t drain_due_into_cache(std::vector<Alarm>& cache, std::string_view target,
                                 const fs::path& path) {
  return drain_due(cache, target, path, std::nullopt).fired;
}

std::string timed_pulse_body(const Alarm& alarm, std::string_view fired_text) {
  return "TIMED PULSE (target=" + alarm_time_text(alarm.epoch) +
         "; fired=" + std::string(fired_text) + "): " + alarm.message;
}

void fire_alarm(const Alarm& alarm, std::string_view target) {
  store_pulses({Firing{alarm, timed_pulse_body(alarm, alarm_time_text(alarm_now_secs()))}}, target);
}

namespace {

std::string stamp_text(const std::optional<FileStamp>& s) {
  if (!s) return "None";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s->time.time_since_epoch());
  return "Some(" + std::to_string(ns.count()) + "ns, " + std::to_string(s->size) + " bytes)";
}

}  // namespace

AlarmCache::AlarmCache(std::string_view perch_id,
                       std::optional<std::chrono::milliseconds> lock_wait)
    : perch_id_(perch_id), file_(alarm_path(perch_id)), lock_wait_(lock_wait) {}

void AlarmCache::report_locking(const Status& locking) {
  // Only what stays wrong until someone mends it is worth a warning, and one is enough; another
  // writer holding the lock for a moment is not.
  const bool lasting = !locking && locking.error().kind != ErrorKind::busy;
  if (lasting && locking.error().message != refusal_) {
    print_warning("Alarms of " + perch_id_ + " not fired: " + locking.error().message);
  }
  if (locking || lasting) refusal_ = lasting ? locking.error().message : std::string();
}

void AlarmCache::start_up() {
  Result<FileLock> lock = take_lock(file_, lock_wait_);
  report_locking(lock ? Status(Ok{}) : Status(lock.error()));
  const bool may_fire = lock && finish_cut_short_firing(file_, perch_id_) != Recovery::left;
  LoadedAlarms loaded = load_alarms(file_);
  // The stamp taken before the content was read: a write after it shows as a change.
  stamp_ = loaded.mtime;
  alarms_ = loaded.alarms;
  // Without the lock, or with a cut-short firing left, the due alarms wait for the drain.
  if (!may_fire) return;
  DueSplit startup = split_due(loaded.alarms, alarm_now_secs());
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
  DrainOutcome outcome = kiv::drain_due(alarms_, perch_id_, file_, lock_wait_);
  if (outcome.locking) report_locking(*outcome.locking);
  // Our own rewrite is not an outside change; a write after it still is.
  if (outcome.fired > 0) stamp_ = outcome.rewritten ? outcome.rewritten : alarm_file_mtime(file_);
  return outcome.fired;
}

fs::path alarm_path_in(const fs::path& pulses, std::string_view perch_id) {
  if (!is_valid_perch_id(perch_id)) {
    stop_thread("Invalid perch id", "a perch id must be one path component");
  }
  return pulses / utf8_path(std::string(perch_id) + ".json");
}

std::optional<std::vector<Alarm>> parse_alarms_text(std::string_view text) {
  std::optional<Json> array = parse_alarm_array(text);
  if (!array) return std::nullopt;
  return alarms_of(*array);
}

}  // namespace kiv
