/*
 * Converts an info record between its struct form and JSON text, stores it on disk, and walks a
 * process table to find an ancestor process. Writers go from build_info_record through
 * write_info_json to serialize_info. Readers go from read_info_record to parse_info, which rejects
 * repeated keys before from_json checks each field. Problems found while reading come back as an
 * empty optional, whereas write_info_json stops the thread when it cannot write. The state name
 * table serves both directions, so text written from a listed state parses back to the same state.
 */
#include "common/types.h"

#include <exception>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_doc.h"
#include "base/result.h"
#include "base/text.h"
#include "common/rookery.h"
#include "common/trace.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace {

using Json = JsonDoc;

constexpr const char* PID_VALUE_ERROR = "data did not match any variant of untagged enum PidValue";
// Indexed by the numeric value of PerchState, both for writing and for reading, so the order here
// must follow the enum. Reordering would silently change what stored records mean.
constexpr const char* STATE_NAMES[] = {"listener", "capsule", "live",   "psyche",
                                       "spine",    "touch",   "working"};

// Not derived from std::exception, so a catch of that type lets it through. parse_info has the
// handler for it, and the helpers that call fail() must run inside that try block.
struct ReadError {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw ReadError{std::move(text)}; }

// Accepts whole numbers from 0 to 4294967295; -1, 4294967296 and 1.0 all give nullopt. The
// unsigned test comes first because is_number_integer is also true for unsigned values, and a
// large one would not fit int64_t.
std::optional<uint32_t> as_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<uint32_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

std::string required_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) fail(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

// An absent key and an explicit null both mean no value, while an empty string is kept as a value.
// Any other type fails the whole record.
std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

// Fields are checked in a fixed order and the first problem ends the read, so the error names one
// fault even when there are several. Unknown keys are ignored.
InfoJson from_json(const Json& obj) {
  if (!obj.is_object()) fail("invalid type, expected a struct InfoJson");
  InfoJson info;
  info.rook_id = required_text(obj, "rook_id");
  info.started = required_text(obj, "started");
  info.mode = required_text(obj, "mode");

  auto pid = obj.find("pid");
  if (pid == obj.end()) fail("missing field `pid`");
  // The pid may be a number or arbitrary text such as "BUSY". A number outside the 32-bit range is
  // neither, so it fails instead of being truncated.
  if (std::optional<uint32_t> n = as_u32(*pid)) {
    info.pid = *n;
  } else if (pid->is_string()) {
    info.pid = pid->get<std::string>();
  } else {
    fail(PID_VALUE_ERROR);
  }

  info.session_id = required_text(obj, "session_id");

  const std::string state = required_text(obj, "state");
  std::optional<PerchState> parsed_state = parse_perch_state(state);
  if (!parsed_state) fail("unknown variant `" + state + "`");
  info.state = *parsed_state;

  auto parent = obj.find("parent_pid");
  if (parent != obj.end() && !parent->is_null()) {
    std::optional<uint32_t> n = as_u32(*parent);
    if (!n) fail("invalid value for `parent_pid`, expected u32");
    info.parent_pid = *n;
  }
  info.parent_id = optional_text(obj, "parent_id");
  info.agent_id = optional_text(obj, "agent_id");
  info.cwd = optional_text(obj, "cwd");
  return info;
}

}  // namespace

// A value beyond the table is written as "listener", so the lookup never reads past the array.
std::string_view perch_state_name(PerchState s) {
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(STATE_NAMES) ? STATE_NAMES[i] : "listener";
}

std::optional<PerchState> parse_perch_state(std::string_view name) {
  for (std::size_t i = 0; i < std::size(STATE_NAMES); ++i) {
    if (name == STATE_NAMES[i]) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

// Empty optionals are left out rather than written as null; parse_info reads a missing key back as
// empty.
std::string serialize_info(const InfoJson& info) {
  Json j;
  j["rook_id"] = info.rook_id;
  j["started"] = info.started;
  j["mode"] = info.mode;
  if (const auto* n = std::get_if<uint32_t>(&info.pid)) {
    j["pid"] = *n;
  } else {
    j["pid"] = std::get<std::string>(info.pid);
  }
  j["session_id"] = info.session_id;
  j["state"] = std::string(perch_state_name(info.state));
  if (info.parent_pid) j["parent_pid"] = *info.parent_pid;
  if (info.parent_id) j["parent_id"] = *info.parent_id;
  if (info.agent_id) j["agent_id"] = *info.agent_id;
  if (info.cwd) j["cwd"] = *info.cwd;
  // Strict: text that is not UTF-8 throws rather than being written altered.
  return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// Leaves `error` untouched on success, and it may be null when the caller does not need the
// reason.
std::optional<InfoJson> parse_info(std::string_view text, std::string* error) {
  // The parser keeps the last of two equal keys; a record naming a field twice is ambiguous, so
  // the callback notes any key repeated in the record's own object.
  std::vector<std::unordered_set<std::string>> keys;
  bool duplicate = false;
  std::string duplicate_key;
  Json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && depth == 1 && !keys.empty()) {
      // Depth 1 is the record's own object: {"pid":1,"pid":2} is refused, but a key repeated
      // inside a nested object is not noticed. Only the first repeated key is remembered for the
      // message.
      const std::string& k = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(k).second && !duplicate) {
        duplicate = true;
        duplicate_key = k;
      }
    }
    return true;
  };
  try {
    std::string reason;
    std::optional<Json> j = parse_json_doc(text, &reason, cb);
    if (!j) fail(std::move(reason));
    // Checked after the parse, so malformed text is reported as such first, and before from_json,
    // which would see only the last of the two values.
    if (duplicate) fail("duplicate field `" + duplicate_key + "`");
    return from_json(*j);
  } catch (const ReadError& e) {
    if (error) *error = e.text;
  } catch (const std::exception& e) {
    // Anything else the parser throws (memory above all): the record cannot be read.
    if (error) *error = e.what();
  }
  return std::nullopt;
}

// `started` is stamped at the moment of the call. parent_id and agent_id are not set here, so a
// caller that needs them fills them in afterwards.
InfoJson build_info_record(std::string_view perch_id, std::string_view mode, uint32_t pid,
                           std::string_view session_id, PerchState state,
                           std::optional<uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson info;
  info.rook_id = std::string(perch_id);
  info.started = local_timestamp();
  info.mode = std::string(mode);
  info.pid = pid;
  info.session_id = std::string(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

// Serialises fully before touching the file, so text that is not UTF-8 stops the thread with the
// existing record still intact.
void write_info_json(const InfoJson& info, const std::filesystem::path& path) {
  std::string text;
  try {
    text = serialize_info(info);
  } catch (const std::exception& e) {
    // A record that cannot be serialised stops the thread, as a failed write does.
    stop_thread("Failed to serialize info.json", e.what());
  }
  if (Status written = write_whole_file(path, text); !written) {
    stop_thread("Failed to write info.json", written.error().message);
  }
}

// A textual pid gives nullopt, just like a missing or unreadable record, so callers cannot tell
// these cases apart.
std::optional<uint32_t> read_info_pid(const std::filesystem::path& perch_dir) noexcept {
  std::optional<InfoJson> info = read_info_record(perch_dir / INFO_JSON_FILE);
  if (!info) return std::nullopt;
  if (const auto* n = std::get_if<uint32_t>(&info->pid)) return *n;
  return std::nullopt;
}

std::optional<InfoJson> read_info_record(const std::filesystem::path& path) noexcept {
  try {
    std::optional<std::string> text = read_whole_file(path);
    if (!text) return std::nullopt;
    return parse_info(*text);
  } catch (const std::exception&) {
    // A file the system refuses, or memory run out: no record, as the contract says.
    return std::nullopt;
  }
}

// Rewrites the record with its other parsed fields kept, after which read_info_pid returns nullopt
// for it. Keys that InfoJson does not hold are lost, and a missing record is not created.
void mark_info_busy(const std::filesystem::path& path) noexcept {
  try {
    std::optional<InfoJson> info = read_info_record(path);
    if (!info) return;
    info->pid = std::string("BUSY");
    (void)write_whole_file(path, serialize_info(*info));
  } catch (const std::exception&) {
    // Best effort: the record stays as it was.
  }
}

// Climbs at most ten parent links and returns the nearest parent whose name contains "claude" in
// any case. With links 50 to 40 to 30 and 30 named "Claude.exe", starting at 50 gives 30; with no
// match it gives 40, the direct parent.
std::optional<uint32_t> find_claude_ancestor_in(const std::vector<ProcessEntry>& table,
                                                uint32_t start_pid) {
  std::unordered_map<uint32_t, const ProcessEntry*> by_pid;
  for (const ProcessEntry& e : table) by_pid[e.pid] = &e;  // a later entry replaces an earlier

  std::optional<uint32_t> fallback;
  std::unordered_set<uint32_t> visited;
  uint32_t current = start_pid;
  for (int step = 0; step < 10; ++step) {
    // Pids can be reused, so the parent links may form a loop; a pid seen before ends the climb.
    if (!visited.insert(current).second) break;
    auto it = by_pid.find(current);
    if (it == by_pid.end()) break;
    const uint32_t parent = it->second->parent_pid;
    if (parent == 0) break;
    // Set on the first step only, and even when the parent itself has no entry in the table.
    if (!fallback) fallback = parent;
    auto p = by_pid.find(parent);
    if (p != by_pid.end()) {
      std::string name = p->second->exe_name;
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (name.find("claude") != std::string::npos) return parent;
    }
    current = parent;
  }
  return fallback;
}

// Starts from the running process, so the result may be merely its direct parent and does not
// prove that a matching name was found.
std::optional<uint32_t> find_claude_ancestor() noexcept {
  try {
    std::optional<std::vector<ProcessEntry>> table = process_snapshot();
    if (!table) return std::nullopt;
    return find_claude_ancestor_in(*table, current_pid());
  } catch (const std::exception&) {
    // A process table the system cannot give whole: no host found.
    return std::nullopt;
  }
}

}  // namespace kiv
