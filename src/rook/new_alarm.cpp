// The alarm file: its format, its paths, its lock, and the locked read-modify-write that every
// writer of it goes through; also the journal's format, which is the alarm file's with each
// pulse body added. Firing is in alarm_firing.cpp, the running perch's cache in alarm_cache.cpp.
#include "rook/new_alarm.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_doc.h"
#include "base/result.h"
#include "base/text.h"
#include "common/message_id.h"
#include "common/rookery.h"
#include "common/trace.h"
#include "io/files.h"
#include "platform/platform.h"
#include "rook/new_alarm_internal.h"
#include "rook/render.h"

namespace kiv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr int JSON_INDENT = 2;
constexpr std::string_view ALARM_FILE_SUFFIX = ".json";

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

// A missing or empty file holds no alarms; it is not unreadable.
bool missing_or_empty(const fs::path& path) {
  std::error_code ec;
  return !path_exists(path) || fs::file_size(path, ec) == 0;
}

// The file's array, read under its lock. A file that exists but holds no readable alarm array
// is first set aside, so that whatever it held is kept and seen rather than overwritten;
// nullopt when it cannot be moved.
std::optional<Json> take_alarm_array(const fs::path& path) {
  if (auto array = read_alarm_array(path)) return array;
  if (missing_or_empty(path)) return Json::array();
  if (!set_aside_unreadable(path)) return std::nullopt;
  return Json::array();
}

// The array as text: two-space indent, unless indenting would blow it up out of all proportion
// (deeply nested elements kept from another writer); then compact.
std::string array_text(const Json& list) {
  constexpr std::size_t SLACK = 4096;
  std::string indented = list.dump(JSON_INDENT, ' ', false);
  // The compact text holds at least what is not a space or a line break: when even that bound
  // says the indented text is in proportion, the compact one need not be made.
  const auto blanks = static_cast<std::size_t>(std::count_if(
      indented.begin(), indented.end(), [](char c) { return c == ' ' || c == '\n'; }));
  if (indented.size() <= 4 * (indented.size() - blanks) + SLACK) return indented;
  std::string compact = list.dump(-1, ' ', false);
  return indented.size() > 4 * compact.size() + SLACK ? compact : indented;
}

Status replace_alarm_file(const fs::path& path, const std::string& text) {
  return replace_file(path, temp_path_for(path), text);
}

// An integer value that fits a signed 64-bit number, or nullopt.
std::optional<int64_t> int64_of(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (!v.is_number_unsigned()) return std::nullopt;
  uint64_t u = v.get<uint64_t>();
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

// The tags a message sent later keeps: each one that is not what kiv writes is dropped, and the
// message goes without it, as it would have without the key.
MessageTags later_tags_of(const Json& e) {
  MessageTags out;
  auto text_of = [&](const char* key) {
    auto v = e.find(key);
    return v != e.end() && v->is_string() && is_message_id(v->get_ref<const std::string&>())
               ? v->get<std::string>()
               : std::string();
  };
  out.id = text_of("msg_id");
  out.reply_to = text_of("reply_to");
  auto urgent = e.find("urgent");
  out.urgent = urgent != e.end() && urgent->is_boolean() && urgent->get<bool>();
  return out;
}

std::optional<Alarm> to_alarm(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto epoch = e.find("epoch");
  auto message = e.find("message");
  if (epoch == e.end() || message == e.end() || !message->is_string()) return std::nullopt;
  std::optional<int64_t> value = int64_of(*epoch);
  if (!value) return std::nullopt;
  Alarm out{*value, message->get<std::string>()};
  // A period that is not a whole number of seconds from 1 leaves an alarm that fires once, as
  // a reader that does not know the key takes it.
  auto every = e.find("every");
  if (every != e.end()) {
    if (std::optional<int64_t> secs = int64_of(*every); secs && *secs > 0) {
      out.every = *secs;
      auto until = e.find("until");
      if (until != e.end()) out.until = int64_of(*until);
    }
  }
  // A message sent later names its sender by a perch id, or none; one whose id or sender is
  // not what kiv writes reaches the perch as a pulse, as an older reader would deliver it.
  auto id = e.find("id");
  auto from = e.find("from");
  if (id != e.end() && id->is_string() && is_send_id(id->get_ref<const std::string&>())) {
    std::string sender = from != e.end() && from->is_string() ? from->get<std::string>() : "";
    if (sender.empty() || is_valid_perch_id(sender)) {
      out.send = LaterSend{id->get<std::string>(), sender, later_tags_of(e)};
    }
  }
  return out;
}

// The element that stands for `a` in the file: "epoch", "message", then what it has of "every"
// and "until".
Json element_of(const Alarm& a) {
  Json e{{"epoch", a.epoch}, {"message", a.message}};
  if (a.every > 0) {
    e["every"] = a.every;
    if (a.until) e["until"] = *a.until;
  }
  if (a.send) {
    e["id"] = a.send->id;
    e["from"] = a.send->from;
    const MessageTags& tags = a.send->tags;
    if (!tags.id.empty()) e["msg_id"] = tags.id;
    if (!tags.reply_to.empty()) e["reply_to"] = tags.reply_to;
    if (tags.urgent) e["urgent"] = true;
  }
  return e;
}

std::vector<Alarm> alarms_of(const Json& array) {
  std::vector<Alarm> out;
  for (const auto& e : array) {
    if (auto a = to_alarm(e)) out.push_back(std::move(*a));
  }
  return out;
}

// The changes to make to a file's alarms, each to the first element not changed yet that holds
// its alarm. A look-up costs a tree's depth, so a burst that fired thousands of alarms costs no
// more than reading them.
class ChangeTally {
 public:
  explicit ChangeTally(const std::vector<AlarmChange>& changes) {
    for (const auto& c : changes) left_[key(c.alarm)].push_back(&c);
  }
  // The change still to make to an element that holds `a`, taken; nullptr when there is none.
  const AlarmChange* take(const Alarm& a) {
    auto it = left_.find(key(a));
    if (it == left_.end() || it->second.empty()) return nullptr;
    const AlarmChange* change = it->second.front();
    it->second.pop_front();
    return change;
  }

 private:
  using Key = std::tuple<int64_t, std::string_view, int64_t, std::optional<int64_t>>;
  static Key key(const Alarm& a) { return {a.epoch, a.message, a.every, a.until}; }
  std::map<Key, std::deque<const AlarmChange*>> left_;
};

std::string journal_text(const std::vector<Firing>& firings) {
  Json array = Json::array();
  for (const auto& f : firings) {
    Json e = element_of(f.alarm);
    e["body"] = f.body;
    if (f.next) e["next"] = *f.next;
    e["fired_at"] = f.fired_at;
    if (f.late) e["late"] = true;
    array.push_back(std::move(e));
  }
  return array.dump(JSON_INDENT, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool set_aside_unreadable(const fs::path& path) {
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(unix_now_secs());
  for (int n = 1; entry_exists(aside); ++n) {
    aside = path;
    aside += ".corrupt-" + std::to_string(unix_now_secs()) + "-" + std::to_string(n);
  }
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return false;
  print_warning("Unreadable alarm file " + path_text(path) + " moved to " + path_text(aside));
  return true;
}

Result<FileLock> take_alarm_lock(const fs::path& path,
                                 std::optional<std::chrono::milliseconds> wait) {
  return lock_file(lock_path_for(path), wait);
}

// The journal lists each alarm being fired with the exact pulse body being stored, so that a
// firing cut short by a crash can be finished later without storing any pulse twice.
fs::path journal_path_for(const fs::path& path) {
  fs::path p = path;
  p += ".firing";
  return p;
}

Status write_firing_journal(const fs::path& journal, const std::vector<Firing>& firings) {
  return replace_file(journal, temp_path_for(journal), journal_text(firings));
}

std::optional<std::vector<Firing>> read_firing_journal(const fs::path& journal) {
  auto array = read_alarm_array(journal);
  if (!array) return std::nullopt;
  std::vector<Firing> out;
  for (const auto& e : *array) {
    auto alarm = to_alarm(e);
    auto body = e.is_object() ? e.find("body") : e.end();
    if (!alarm || body == e.end() || !body->is_string()) return std::nullopt;
    auto next = e.find("next");
    auto fired_at = e.find("fired_at");
    auto late = e.find("late");
    out.push_back(Firing{std::move(*alarm), body->get<std::string>(),
                         next == e.end() ? std::nullopt : int64_of(*next),
                         fired_at == e.end() ? 0 : int64_of(*fired_at).value_or(0),
                         late != e.end() && late->is_boolean() && late->get<bool>()});
  }
  return out;
}

fs::path alarm_path(const PerchId& perch_id) { return alarm_path_in(pulses_dir(), perch_id); }

std::string alarms_text(const std::vector<Alarm>& alarms) {
  if (alarms.empty()) return "[]";
  Json array = Json::array();
  for (const auto& a : alarms) array.push_back(element_of(a));
  // Never fails: a message that is not UTF-8 is written with U+FFFD rather than losing the file.
  return array.dump(JSON_INDENT, ' ', false, Json::error_handler_t::replace);
}

Status add_alarm(const PerchId& target, int64_t epoch, std::string_view message,
                 std::chrono::milliseconds lock_wait) {
  return add_alarm(target, Alarm{epoch, std::string(message)}, lock_wait);
}

Status add_alarm(const PerchId& target, const Alarm& alarm, std::chrono::milliseconds lock_wait) {
  const fs::path path = alarm_path(target);
  try {
    Result<FileLock> lock = take_alarm_lock(path, lock_wait);
    if (!lock) return lock.error();
    std::optional<Json> list = take_alarm_array(path);
    if (!list) {
      return Error{ErrorKind::io,
                   "the unreadable alarm file " + path_text(path) + " could not be moved aside"};
    }
    // "purpose" after "message", as every writer of the file has put it.
    Json e = element_of(alarm);
    Json out{{"epoch", alarm.epoch}, {"message", alarm.message}, {"purpose", alarm.message}};
    for (auto it = e.begin(); it != e.end(); ++it) out[it.key()] = it.value();
    list->push_back(std::move(out));
    return replace_alarm_file(path, array_text(*list));
  } catch (const std::exception& e) {
    // Serialisation of a message that is not UTF-8: nothing is written.
    return Error{ErrorKind::invalid_argument, e.what()};
  }
}

bool new_alarm(const PerchId& target, int64_t epoch, std::string_view message) {
  try {
    return add_alarm(target, epoch, message, NEW_ALARM_LOCK_WAIT).ok();
  } catch (const ThreadStop&) {
    throw;
  } catch (...) {
    // Out of memory, or a file the system refuses: not written, as the caller is told.
    return false;
  }
}

LoadedAlarms load_alarms(const fs::path& path) noexcept {
  LoadedAlarms out;
  try {
    if (!path_exists(path)) return out;
    out.mtime = alarm_file_mtime(path);
    if (auto array = read_alarm_array(path)) {
      out.alarms = alarms_of(*array);
    } else {
      out.unreadable = !missing_or_empty(path);
    }
  } catch (...) {
    // Whatever cannot be read leaves no alarm to fire rather than stopping the loop.
    out.alarms.clear();
    out.unreadable = true;
  }
  return out;
}

void save_alarms(const fs::path& path, const std::vector<Alarm>& alarms) noexcept {
  try {
    if (Result<FileLock> lock = take_alarm_lock(path, std::nullopt)) {
      (void)replace_alarm_file(path, alarms_text(alarms));
    }
  } catch (...) {
    // Saving is best effort: whatever is thrown (memory, a path refused) is silent.
  }
}

std::optional<RewrittenAlarms> rewrite_locked(const fs::path& path,
                                              const std::vector<AlarmChange>& changes) noexcept {
  try {
    std::optional<Json> array = take_alarm_array(path);
    if (!array) return std::nullopt;
    // Every other element stays as it was, keys this version does not know included.
    ChangeTally tally(changes);
    Json kept = Json::array();
    for (auto& e : *array) {
      if (auto a = to_alarm(e)) {
        if (const AlarmChange* change = tally.take(*a)) {
          if (!change->next) continue;
          e["epoch"] = *change->next;
        }
      }
      kept.push_back(std::move(e));
    }
    if (!replace_alarm_file(path, array_text(kept))) return std::nullopt;
    // Read under the lock: a write that follows ours shows as a change.
    std::optional<FileStamp> stamp = alarm_file_mtime(path);
    return RewrittenAlarms{alarms_of(kept), stamp};
  } catch (...) {
    // A file the system refuses, or memory run out: not rewritten, as the caller is told.
    return std::nullopt;
  }
}

Result<std::vector<Alarm>> remove_fired_alarms(const fs::path& path,
                                               const std::vector<Alarm>& fired) noexcept {
  try {
    Result<FileLock> lock = take_alarm_lock(path, std::nullopt);
    if (!lock) return lock.error();
    std::vector<AlarmChange> removals;
    for (const auto& a : fired) removals.push_back(AlarmChange{a, std::nullopt});
    std::optional<RewrittenAlarms> rewritten = rewrite_locked(path, removals);
    if (!rewritten)
      return Error{ErrorKind::io, "the alarm file " + path_text(path) + " was not rewritten"};
    return std::move(rewritten->alarms);
  } catch (const std::exception& e) {
    // As rewrite_locked: the caller learns why the file was not rewritten.
    return Error{ErrorKind::io, e.what()};
  }
}

namespace {

// Under the file's lock, removes the first element that is an alarm `pick` takes, and returns
// it; nullopt (with the lock's or the rewrite's error taking its place) when none is taken.
Result<std::optional<Alarm>> remove_first(const fs::path& path, std::chrono::milliseconds lock_wait,
                                          const std::function<bool(const Alarm&)>& pick) {
  try {
    Result<FileLock> lock = take_alarm_lock(path, lock_wait);
    if (!lock) return lock.error();
    std::optional<Json> array = read_alarm_array(path);
    if (!array) return std::optional<Alarm>();
    for (auto it = array->begin(); it != array->end(); ++it) {
      std::optional<Alarm> a = to_alarm(*it);
      if (!a || !pick(*a)) continue;
      array->erase(it);
      if (Status s = replace_alarm_file(path, array_text(*array)); !s) return s.error();
      return a;
    }
    return std::optional<Alarm>();
  } catch (const std::exception& e) {
    // A file the system refuses, or memory run out: the caller learns why.
    return Error{ErrorKind::io, e.what()};
  }
}

}  // namespace

Result<Alarm> remove_alarm_at(const fs::path& path, std::size_t n,
                              std::chrono::milliseconds lock_wait) {
  std::size_t seen = 0;
  Result<std::optional<Alarm>> removed =
      remove_first(path, lock_wait, [&](const Alarm& a) { return !a.send && ++seen == n; });
  if (!removed) return removed.error();
  if (*removed) return std::move(**removed);
  return Error{ErrorKind::not_found, "there is no alarm " + std::to_string(n) + " (" +
                                         std::to_string(seen) + " pending)"};
}

Result<Alarm> remove_send(const fs::path& path, std::string_view id,
                          std::chrono::milliseconds lock_wait) {
  Result<std::optional<Alarm>> removed =
      remove_first(path, lock_wait, [&](const Alarm& a) { return a.send && a.send->id == id; });
  if (!removed) return removed.error();
  if (*removed) return std::move(**removed);
  return Error{ErrorKind::not_found, "no message waits with the id " + std::string(id)};
}

bool is_send_id(std::string_view text) {
  return text.size() == SEND_ID_CHARS &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<FileStamp> alarm_file_mtime(const fs::path& path) noexcept {
  return file_stamp(path);
}

std::chrono::milliseconds alarm_lock_wait(uint64_t interval_ms) {
  return std::chrono::milliseconds(std::clamp<uint64_t>(interval_ms / 4, 1, 1000));
}

fs::path alarm_path_in(const fs::path& pulses, const PerchId& perch_id) {
  return pulses / utf8_path(perch_id.str() + std::string(ALARM_FILE_SUFFIX));
}

std::vector<PerchId> alarm_file_perches(const fs::path& pulses) {
  std::vector<PerchId> out;
  std::error_code ec;
  for (fs::directory_iterator it(pulses, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = path_text(it->path().filename());
    if (!name.ends_with(ALARM_FILE_SUFFIX)) continue;
    name.resize(name.size() - ALARM_FILE_SUFFIX.size());
    if (std::optional<PerchId> id = PerchId::parse(name)) out.push_back(std::move(*id));
  }
  return out;
}

std::vector<Alarm> only_alarms(std::vector<Alarm> entries) {
  std::erase_if(entries, [](const Alarm& a) { return a.send.has_value(); });
  return entries;
}

std::vector<Alarm> only_sends(std::vector<Alarm> entries) {
  std::erase_if(entries, [](const Alarm& a) { return !a.send.has_value(); });
  return entries;
}

Occurrence occurrence_at(const Alarm& alarm, int64_t now) {
  if (alarm.every <= 0) return Occurrence{alarm.epoch, 0, std::nullopt};
  const int64_t last = alarm.until ? std::min(now, *alarm.until) : now;
  if (last < alarm.epoch) return Occurrence{alarm.epoch, 0, std::nullopt};
  // Differences of two 64-bit numbers may not fit one: count in unsigned, which they do.
  const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(alarm.epoch);
  const uint64_t periods = span / static_cast<uint64_t>(alarm.every);
  Occurrence out;
  out.target = static_cast<int64_t>(static_cast<uint64_t>(alarm.epoch) +
                                    periods * static_cast<uint64_t>(alarm.every));
  out.missed = static_cast<int64_t>(periods);
  int64_t next = 0;
  if (!__builtin_add_overflow(out.target, alarm.every, &next) &&
      (!alarm.until || next <= *alarm.until)) {
    out.next = next;
  }
  return out;
}

std::string pulse_body_at(const Alarm& alarm, int64_t now, std::string_view fired_text) {
  const Occurrence o = occurrence_at(alarm, now);
  Alarm shown = alarm;
  shown.epoch = o.target;
  if (o.missed > 0) {
    shown.message = "[" + std::to_string(o.missed) + " missed since " +
                    alarm_time_text(alarm.epoch) + "] " + alarm.message;
  }
  return timed_pulse_body(shown, fired_text);
}

Firing firing_at(const Alarm& alarm, int64_t now, std::string_view fired_text, bool catching_up) {
  Firing f{alarm, "", occurrence_at(alarm, now).next, now, false};
  if (!alarm.send) {
    f.body = pulse_body_at(alarm, now, fired_text);
    return f;
  }
  // A message sent later reaches the perch as it was written.
  f.body = alarm.message;
  f.late = catching_up ||
           (now > alarm.epoch && static_cast<uint64_t>(now) - static_cast<uint64_t>(alarm.epoch) >
                                     static_cast<uint64_t>(LATE_AFTER_SECS));
  return f;
}

std::string sender_of(const Firing& f, const PerchId& target) {
  return f.alarm.send ? f.alarm.send->from : target.str();
}

Route route_of(const Firing& f) {
  if (!f.alarm.send) return Route::alarm;
  return f.late ? Route::scheduled_late : Route::scheduled;
}

std::vector<AlarmChange> changes_of(const std::vector<Firing>& firings) {
  std::vector<AlarmChange> out;
  for (const auto& f : firings) out.push_back(AlarmChange{f.alarm, f.next});
  return out;
}

std::optional<std::vector<Alarm>> parse_alarms_text(std::string_view text) {
  std::optional<Json> array = parse_alarm_array(text);
  if (!array) return std::nullopt;
  return alarms_of(*array);
}

}  // namespace kiv
