// The small marker files in a perch directory: "ready", "status", ".idle-ready",
// ".has-messages", ".stop", ".takeover", "poison" and the "inbox" directory.
//
// Every operation is best effort (errors are ignored, a failed test answers false) except
// prepare_ready_file. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/perch_id.h"

namespace kiv {

void touch_idle_ready(const PerchId& perch_id) noexcept;
bool idle_ready_exists(const PerchId& perch_id) noexcept;
void clear_idle_ready(const PerchId& perch_id) noexcept;

// Creates (or truncates) ".has-messages" in rookery/<perch_id>; called after a spool insert was
// stored.
void touch_has_messages(const std::filesystem::path& rookery, const PerchId& perch_id) noexcept;

// ".stop" in rookery/<perch_id>.
bool stop_requested(const PerchId& perch_id, const std::filesystem::path& rookery) noexcept;
void clear_stop_request(const PerchId& perch_id, const std::filesystem::path& rookery) noexcept;
// Creates ".stop" in an existing perch directory (the loop acts on it within one iteration).
// True when it was written; the perch directory is never created.
bool request_stop(const PerchId& perch_id, const std::filesystem::path& rookery) noexcept;

// A forced start asks the loop it replaces to end: ".takeover" names that loop's process and
// the one taking over. Only the loop named `replaced` acts on it.
struct Takeover {
  uint32_t replaced = 0;
  uint32_t by = 0;
  friend bool operator==(const Takeover&, const Takeover&) = default;
};
// Writes ".takeover" in an existing perch directory; true when it was written.
bool request_takeover(const PerchId& perch_id, const std::filesystem::path& rookery,
                      Takeover takeover) noexcept;
// The request in the file at `path`, or nullopt when there is none or it is not one.
std::optional<Takeover> read_takeover(const std::filesystem::path& path) noexcept;

// The markers a running loop looks at in every iteration, as paths in its perch directory,
// which the loop resolved and checked once when it started: "ready", ".stop", ".idle-ready",
// ".has-messages", which every store into the spool touches, and ".takeover".
struct LoopMarkers {
  std::filesystem::path ready, stop, idle_ready, has_messages, takeover;
};
LoopMarkers loop_markers(const std::filesystem::path& perch_dir);

// Creates the marker at `marker` (empty) or removes it; for a loop touching the markers it
// resolved once, in loop_markers.
void touch_marker(const std::filesystem::path& marker) noexcept;
void clear_marker(const std::filesystem::path& marker) noexcept;

// ".last-warning" in `perch_dir`: the last warning its loop printed, for `rook status`, as its
// Unix milliseconds, a line end and the text. Replaced whole; writing is best effort.
struct LastWarning {
  int64_t time_ms = 0;
  std::string text;
};
void record_last_warning(const std::filesystem::path& perch_dir, const LastWarning& warning) noexcept;
// The warning in `perch_dir`, or nullopt when there is none or it cannot be read.
std::optional<LastWarning> read_last_warning(const std::filesystem::path& perch_dir) noexcept;

// Writes "STATUS:<perch_id> pid=<pid> mode=<mode>" into "status", no line end.
void write_status_file(const PerchId& perch_id, uint32_t pid, std::string_view mode) noexcept;

// Fresh start: creates "inbox", removes "ready" and the inbox's "*.msg" files, writes "ready"
// empty. Throws ThreadStop "Failed to create perch/inbox" or "Failed to create ready file".
void prepare_ready_file(const PerchId& perch_id);

// Signoff clean-up of `perch_dir`: removes "ready", "poison", ".idle-ready", ".has-messages"
// and the inbox's "*.msg" files.
void clear_perch_markers(const std::filesystem::path& perch_dir) noexcept;

// Removes the inbox's entries whose extension is exactly ".msg". Best effort.
void remove_inbox_messages(const std::filesystem::path& inbox) noexcept;

}  // namespace kiv
