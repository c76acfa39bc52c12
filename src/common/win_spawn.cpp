#include "common/win_spawn.h"

#include <system_error>

#include "base/json_doc.h"
#include "base/text.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Windows reports a child that is still running with this exit code.
constexpr int STILL_ACTIVE_CODE = 259;

// The user profile holding the host's ".claude" directory.
std::optional<fs::path> profile_dir() {
  // A set but unreadable USERPROFILE names no profile; it does not fall back to HOME.
  if (auto raw = get_env("USERPROFILE"); raw && !raw->empty()) {
    auto text = env_text("USERPROFILE");
    if (!text) return std::nullopt;
    return utf8_path(*text);
  }
  if (is_windows()) return std::nullopt;
  auto home = env_text_nonempty("HOME");
  if (!home) return std::nullopt;
  return utf8_path(*home);
}

// Bytes that are not UTF-8 count as no file, so the JSON parser sees only valid text.
std::optional<std::string> read_text_file(const fs::path& p) {
  auto text = read_whole_file(p);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<fs::path> plugin_list_path() noexcept {
  try {
    auto profile = profile_dir();
    if (!profile) return std::nullopt;
    return *profile / ".claude" / "plugins" / "installed_plugins.json";
  } catch (...) {
    // An environment or path that cannot be read: no plugin list.
    return std::nullopt;
  }
}

// The messenger a plugin list names ("plugins" -> "kiv@tessel"[0] -> "installPath", joined
// with messenger_exe_name()), whether it exists or not; nullopt when the list names none.
std::optional<fs::path> messenger_named_in(const fs::path& list) noexcept {
  try {
    auto text = read_text_file(list);
    if (!text) return std::nullopt;
    std::optional<JsonDoc> doc = parse_json_doc(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto plugins = doc->find("plugins");
    if (plugins == doc->end() || !plugins->is_object()) return std::nullopt;
    auto entries = plugins->find("kiv@tessel");
    if (entries == plugins->end() || !entries->is_array() || entries->empty()) {
      return std::nullopt;
    }
    const auto& first = entries->front();
    if (!first.is_object()) return std::nullopt;
    auto install = first.find("installPath");
    if (install == first.end() || !install->is_string()) return std::nullopt;
    return utf8_path(install->get<std::string>()) / messenger_exe_name();
  } catch (...) {
    // The list is the host's file, read as found: anything unexpected in it names no messenger.
    return std::nullopt;
  }
}

// The installed messenger `exe` when it is not the running executable.
std::optional<fs::path> other_than_running(const fs::path& exe) noexcept {
  std::optional<fs::path> self;
  try {
    self = current_exe_path();
  } catch (...) {
    // The running executable unknown: no hand-off, rather than one to ourselves.
  }
  if (!self || same_path(*self, exe)) return std::nullopt;
  return exe;
}

}  // namespace

bool is_process_alive(uint32_t pid) noexcept {
  try {
    return process_exists(pid);
  } catch (...) {
    // Out of memory asking the system: taken for gone, as an unreadable process is.
    return false;
  }
}

std::optional<fs::path> find_plugin_exe() noexcept {
  auto list = plugin_list_path();
  if (!list) return std::nullopt;
  auto exe = messenger_named_in(*list);
  if (!exe || !path_exists(*exe)) return std::nullopt;
  return exe;
}

bool same_path(const fs::path& a, const fs::path& b) noexcept {
  try {
    // Equal paths match before anything is resolved, so they match even when no such file exists.
    if (a == b) return true;
    auto fa = final_path(a);
    if (!fa) return false;
    auto fb = final_path(b);
    return fb && *fa == *fb;
  } catch (...) {
    // A path the file system refuses: taken for another file.
    return false;
  }
}

std::optional<fs::path> find_handoff_exe() noexcept {
  auto plugin = find_plugin_exe();
  if (!plugin) return std::nullopt;
  return other_than_running(*plugin);
}

HandoffTarget::HandoffTarget() : list_(plugin_list_path()) {}

std::optional<fs::path> HandoffTarget::find() noexcept {
  if (!list_) return std::nullopt;
  const std::optional<FileStamp> stamp = file_stamp(*list_);
  if (!read_ || stamp != list_stamp_ || (stamp && !stamp_settled(*stamp, list_read_at_))) {
    // The stamp is taken before the read: a write after it shows as a change next time.
    read_ = true;
    list_stamp_ = stamp;
    list_read_at_ = fs::file_time_type::clock::now();
    named_ = messenger_named_in(*list_);
    judged_ = false;
  }
  if (!named_) return std::nullopt;
  // The running executable replaced under the named path shows as a new identity there.
  const std::optional<FileIdentity> identity = file_identity(*named_);
  if (!judged_ || identity != named_identity_) {
    judged_ = true;
    named_identity_ = identity;
    target_ = identity ? other_than_running(*named_) : std::nullopt;
  }
  return target_;
}

Result<int> spawn_and_wait(const fs::path& exe, const std::vector<std::string>& args,
                           const EnvPairs& env) {
  auto code = spawn_and_wait_child(exe, args, env);
  if (!code) return code.error();
  return *code == STILL_ACTIVE_CODE ? -1 : *code;
}

}  // namespace kiv
