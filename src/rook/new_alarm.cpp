#include "rook/new_alarm.h"

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/platform.h"
#include "common/result.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/trace.h"

namespace kiv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr int JSON_INDENT = 2;

// Write to the temporary beside `path`, rename over it, flush. Returns false on a failed write
// or rename (the temporary may stay behind until the next write).
bool replace_file(const fs::path& path, const fs::path& temp, const std::string& text) {
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (out.fail()) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return false;
  flush_to_disk(path);
  return true;
}

fs::path temp_path_for(const fs::path& path) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name =
      path.has_filename() ? utf8_lossy(path_text(path.filename())) + ".tmp" : "new_alarm.json.tmp";
  return dir / utf8_path(name);
}

fs::path lock_path_for(const fs::path& path) {
  fs::path p = path;
  p += ".lock";
  return p;
}

// The array elements of `text`, or nullopt when it is not one JSON array.
std::optional<Json> parse_array(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  return j;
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

void trace_line(const std::string& line) {
  if (trace_enabled()) write_err_line(line + "\n");
}

}  // namespace

fs::path alarm_path(std::string_view perch_id) {
  if (!is_valid_perch_id(perch_id)) {
    stop_thread("Invalid perch id", "a perch id must be one path component");
  }
  return pulses_dir() / utf8_path(std::string(perch_id) + ".json");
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
  const fs::path dir = pulses_dir();
  const fs::path path = dir / utf8_path(std::string(target) + ".json");
  try {
    FileLock lock = lock_file(lock_path_for(path));
    Json list = Json::array();
    std::error_code ec;
    if (fs::exists(path, ec)) {
      if (auto text = read_whole_file(path); text && is_valid_utf8(*text)) {
        if (auto array = parse_array(*text)) list = std::move(*array);
      }
    }
    list.push_back(Json{{"epoch", epoch}, {"message", message}, {"purpose", message}});
    std::string text = list.dump(JSON_INDENT, ' ', false);
    return replace_file(path, dir / utf8_path(std::string(target) + ".json.tmp"), text);
  } catch (...) {
    // Serialisation of a message that is not UTF-8, or any I/O fault: nothing is written.
    return false;
  }
}

LoadedAlarms load_alarms(const fs::path& path) noexcept {
  LoadedAlarms out;
  try {
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    out.mtime = alarm_file_mtime(path);
    auto text = read_whole_file(path);
    if (!text || !is_valid_utf8(*text)) return out;
    if (auto array = parse_array(*text)) out.alarms = alarms_of(*array);
  } catch (...) {
    out.alarms.clear();
  }
  return out;
}

void save_alarms(const fs::path& path, const std::vector<Alarm>& alarms) noexcept {
  try {
    FileLock lock = lock_file(lock_path_for(path));
    replace_file(path, temp_path_for(path), alarms_text(alarms));
  } catch (...) {
  }
}

std::optional<std::vector<Alarm>> remove_fired_alarms(const fs::path& path,
                                                      const std::vector<Alarm>& fired,
                                                      std::optional<FileStamp>* stamp) noexcept {
  if (stamp != nullptr) stamp->reset();
  try {
    FileLock lock = lock_file(lock_path_for(path));
    std::vector<Alarm> current;
    std::error_code ec;
    if (fs::exists(path, ec)) {
      if (auto text = read_whole_file(path); text && is_valid_utf8(*text)) {
        if (auto array = parse_array(*text)) current = alarms_of(*array);
      }
    }
    for (const auto& f : fired) {
      for (auto it = current.begin(); it != current.end(); ++it) {
        if (*it == f) {
          current.erase(it);
          break;
        }
      }
    }
    if (!replace_file(path, temp_path_for(path), alarms_text(current))) return std::nullopt;
    if (stamp != nullptr) *stamp = alarm_file_mtime(path);
    return current;
  } catch (...) {
    return std::nullopt;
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

std::size_t drain_due_into_cache(std::vector<Alarm>& cache, std::string_view target,
                                 const fs::path& path, std::optional<FileStamp>* stamp) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return 0;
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
  if (outcome.fired.empty()) return 0;
  // Alarms other writers added since the last load stay in the file and join the cache.
  auto now_in_file = remove_fired_alarms(path, outcome.fired, stamp);
  cache = now_in_file ? std::move(*now_in_file) : std::move(outcome.remaining);
  return outcome.fired.size();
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

}  // namespace kiv
