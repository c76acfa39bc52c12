// The perch record "info.json": which perch lives in a directory, since when, run by which
// process, in which mode and state, serving which host process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace kiv {

enum class PerchState { listener, capsule, live, psyche, spine, touch, working };

// The JSON string of a state ("listener", ...), and the state of such a string.
std::string_view perch_state_name(PerchState s);
std::optional<PerchState> parse_perch_state(std::string_view name);

// A process id (JSON number 0..4294967295) or a text such as "BUSY".
using PidValue = std::variant<uint32_t, std::string>;

struct InfoJson {
  std::string rook_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::listener;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
};

// Compact JSON, keys in field order, absent optional keys left out, no final newline.
std::string serialize_info(const InfoJson& info);

// Parses a record; on failure returns nullopt and, when `error` is given, the reason (for a bad
// pid: "data did not match any variant of untagged enum PidValue"). A key given twice fails.
std::optional<InfoJson> parse_info(std::string_view text, std::string* error = nullptr);

// A record started now (local_timestamp) with `pid` in number form and no parent_id/agent_id.
InfoJson build_info_record(std::string_view perch_id, std::string_view mode, uint32_t pid,
                           std::string_view session_id, PerchState state,
                           std::optional<uint32_t> parent_pid, std::optional<std::string> cwd);

// Writes the whole file. Throws ThreadStop "Failed to serialize info.json" or
// "Failed to write info.json".
void write_info_json(const InfoJson& info, const std::filesystem::path& path);

// The numeric pid stored in perch_dir/info.json; nullopt when missing, unreadable, malformed
// or in text form. Never fails.
std::optional<uint32_t> read_info_pid(const std::filesystem::path& perch_dir) noexcept;

// The parsed record, or nullopt when it cannot be read or parsed.
std::optional<InfoJson> read_info_record(const std::filesystem::path& path) noexcept;

// Rewrites the record with pid "BUSY", everything else unchanged. Best effort.
void mark_info_busy(const std::filesystem::path& path) noexcept;

// The nearest ancestor within 10 steps whose executable name contains "claude" (any case),
// else the immediate parent; nullopt when the process table cannot be read or has no parent.
std::optional<uint32_t> find_claude_ancestor() noexcept;

// The walk of find_claude_ancestor over a process table, starting at `start_pid`.
std::optional<uint32_t> find_claude_ancestor_in(const std::vector<ProcessEntry>& table,
                                                uint32_t start_pid);

}  // namespace kiv
