#include "rook/new_alarm.h"

#include <algorithm>
#include <chrono>
#include <limits>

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

bool replace_alarm_file(const fs::path& path, const std::string& text) {
  return replace_file(path, temp_path_for(path), text).ok();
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

bool new_alarm(std::string_view target, int64_t epoch, std::string_view message) {
  if (!is_valid_perch_id(target)) return false;
  const fs::path path = alarm_path(target);
  try {
    FileLock lock = lock_file(lock_path_for(path));
    std::optional<Json> list = take_alarm_array(path);
    if (!list) return false;
    list->push_back(Json{{"epoch", epoch}, {"message", message}, {"purpose", message}});
    return replace_alarm_file(path, array_text(*list));
  } catch (...) {
    // Serialisation of a message that is not UTF-8, or any I/O fault: nothing is written.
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
    FileLock lock = lock_file(lock_path_for(path));
    replace_alarm_file(path, alarms_text(alarms));
  } catch (...) {
  }
}

namespace {

struct RewrittenAlarms {
  std::vector<Alarm> alarms;
  std::optional<FileStamp> stamp;
};

// Under the file's lock, removes each alarm of `fired` once from the file's current content and
// rewrites it; returns what the file now holds and its stamp, or nullopt when not rewritten.
std::optional<RewrittenAlarms> rewrite_without(const fs::path& path,
                                               const std::vector<Alarm>& fired) noexcept {
  try {
    FileLock lock = lock_file(lock_path_for(path));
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

std::optional<std::vector<Alarm>> remove_fired_alarms(const fs::path& path,
                                                      const std::vector<Alarm>& fired) noexcept {
  auto rewritten = rewrite_without(path, fired);
  if (!rewritten) return std::nullopt;
  return std::move(rewritten->alarms);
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

struct DrainOutcome {
  std::size_t fired = 0;
  std::optional<FileStamp> rewritten;  // the file's stamp after our own rewrite
};

// drain_due_into_cache, also telling the stamp of the file as rewritten.
DrainOutcome drain_due(std::vector<Alarm>& cache, std::string_view target, const fs::path& path) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return {};
  }
  const int64_t now = alarm_now_secs();
  if (trace_enabled()) {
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
  FireOutcome outcome = fire_due_alarms(cache, target);
  trace_line("[DRAIN-DEBUG] fired=" + std::to_string(outcome.fired.size()) +
             ", remaining=" + std::to_string(outcome.remaining.size()));
  if (outcome.fired.empty()) return {};
  // Alarms other writers added since the last load stay in the file and join the cache.
  auto rewritten = rewrite_without(path, outcome.fired);
  if (!rewritten) {
    cache = std::move(outcome.remaining);
    return DrainOutcome{outcome.fired.size(), std::nullopt};
  }
  cache = std::move(rewritten->alarms);
  return DrainOutcome{outcome.fired.size(), rewritten->stamp};
}

}  // namespace

std::size_t drain_due_into_cache(std::vector<Alarm>& cache, std::string_view target,
                                 const fs::path& path) {
  return drain_due(cache, target, path).fired;
}

std::string timed_pulse_body(const Alarm& alarm, std::string_view fired_text) {
  return "TIMED PULSE (target=" + alarm_time_text(alarm.epoch) +
         "; fired=" + std::string(fired_text) + "): " + alarm.message;
}

void fire_alarm(const Alarm& alarm, std::string_view target) {
  const std::string fired = alarm_time_text(alarm_now_secs());
  if (trace_enabled()) {
    trace_line("[FIRE] epoch=" + std::to_string(alarm.epoch) +
               " target=" + alarm_time_text(alarm.epoch) + " message=" + alarm.message);
  }
  const std::string body = timed_pulse_body(alarm, fired);
  const fs::path rookery = rookery_dir();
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

namespace {

std::string stamp_text(const std::optional<FileStamp>& s) {
  if (!s) return "None";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s->time.time_since_epoch());
  return "Some(" + std::to_string(ns.count()) + "ns, " + std::to_string(s->size) + " bytes)";
}

}  // namespace

AlarmCache::AlarmCache(std::string_view perch_id)
    : perch_id_(perch_id), file_(alarm_path(perch_id)) {}

void AlarmCache::start_up() {
  LoadedAlarms loaded = load_alarms(file_);
  FireOutcome startup = fire_due_alarms(loaded.alarms, perch_id_);
  alarms_ = std::move(startup.remaining);
  // The stamp taken before the content was read: a write after it shows as a change.
  stamp_ = loaded.mtime;
  if (startup.fired.empty()) return;
  auto rewritten = rewrite_without(file_, startup.fired);
  if (rewritten) alarms_ = std::move(rewritten->alarms);
  std::optional<FileStamp> now =
      rewritten && rewritten->stamp ? rewritten->stamp : alarm_file_mtime(file_);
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
  DrainOutcome outcome = kiv::drain_due(alarms_, perch_id_, file_);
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
