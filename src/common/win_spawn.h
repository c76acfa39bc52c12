// Processes: liveness, the host's installed messenger, and running a child to its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

// True when `pid` names a running (or at least existing) process.
bool is_process_alive(uint32_t pid) noexcept;

// The installed messenger named by the host's plugin list
// (<profile>/.claude/plugins/installed_plugins.json, "plugins" -> "kiv@tessel"[0] ->
// "installPath", joined with messenger_exe_name()), when that file exists. The profile is
// USERPROFILE, else HOME on POSIX builds.
std::optional<std::filesystem::path> find_plugin_exe() noexcept;

// True when `a` and `b` name the same file (equal paths, or equal final paths).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// The installed messenger when it is not the running executable.
std::optional<std::filesystem::path> find_handoff_exe() noexcept;

// find_handoff_exe for a loop that asks every iteration: the plugin list's path is resolved once,
// the list read and parsed again only when its stamp changes, and the file it names judged again
// only when its identity changes (a new file there, a link moved, or one removed). One thread at
// a time.
class HandoffTarget {
 public:
  HandoffTarget();

  // As find_handoff_exe, at the cost of a few stats while nothing changes.
  std::optional<std::filesystem::path> find() noexcept;

  // The plugin list's path (nullopt without a profile), and the messenger the list named at the
  // last find(), whether it exists or not: what a watch on the hand-off covers.
  const std::optional<std::filesystem::path>& plugin_list() const { return list_; }
  const std::optional<std::filesystem::path>& named() const { return named_; }

 private:
  std::optional<std::filesystem::path> list_;
  bool read_ = false;
  std::optional<FileStamp> list_stamp_;
  std::filesystem::file_time_type list_read_at_{};
  std::optional<std::filesystem::path> named_;
  bool judged_ = false;
  std::optional<FileIdentity> named_identity_;
  std::optional<std::filesystem::path> target_;
};

// Runs `exe` with `args` and `env` (ours when empty) sharing our standard streams, waits for it
// and returns its exit code (-1 for 259). Start failures return the platform's error text, e.g.
// "CreateProcessW failed (err=2)".
Result<int> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const EnvPairs& env);

}  // namespace kiv
