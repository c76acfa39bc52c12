#include "common/rookery.h"

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/text.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ROOKERY_DIR = "rookery";
constexpr std::string_view PULSES_DIR = "pulses";
constexpr std::string_view JOURNAL_FILE = "journal.db";
constexpr std::string_view GROUPS_FILE = "groups.json";
constexpr std::string_view GROUPS_LOCK_FILE = "groups.json.lock";
constexpr std::string_view UNSAFE_DIR = "Unsafe kiv directory";

// Creates `dir` (with parents) when it does not exist, else stops the thread with `what`; then
// checks that no one else can change it. Links are followed: a link to nothing counts as
// missing, so creating it fails under its own name.
fs::path ensure_dir(const fs::path& dir, std::string_view what) {
  if (!path_exists(dir)) {
    if (Status made = create_private_directories(dir); !made)
      stop_thread(what, made.error().message);
  }
  check_private_dir(dir);
  return dir;
}

fs::path default_home_dir() {
  if (auto local = env_text_nonempty("LOCALAPPDATA")) return utf8_path(*local) / "kiv";
  if (is_windows()) {
    auto profile = env_text("USERPROFILE");
    if (!profile) {
      stop_thread("LOCALAPPDATA or USERPROFILE must be set on Windows",
                  "neither variable holds a usable value");
    }
    return utf8_path(*profile) / "AppData" / "Local" / "kiv";
  }
  // Elsewhere an empty USERPROFILE counts as unset, and the XDG data directory comes next.
  if (auto profile = env_text_nonempty("USERPROFILE")) {
    return utf8_path(*profile) / "AppData" / "Local" / "kiv";
  }
  if (auto xdg = env_text_nonempty("XDG_DATA_HOME")) return utf8_path(*xdg) / "kiv";
  if (auto home = env_text_nonempty("HOME")) return utf8_path(*home) / ".local" / "share" / "kiv";
  stop_thread("Failed to find the kiv home directory",
              "set KIV_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME");
}

}  // namespace

bool is_valid_machine_name(std::string_view name) {
  constexpr std::size_t MAX_MACHINE_NAME_BYTES = 64;
  if (name.empty() || name.size() > MAX_MACHINE_NAME_BYTES) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string remote_sender(std::string_view perch, std::string_view machine) {
  return std::string(perch) + "@" + std::string(machine);
}

bool is_remote_sender(std::string_view sender) {
  const std::size_t at = sender.rfind('@');
  return at != std::string_view::npos && is_valid_machine_name(sender.substr(at + 1));
}

namespace {

// What makes `dir` unsafe, with the fix, or nullopt. Like OpenSSH's StrictModes for ~/.ssh:
// markers, records and spools in a directory another user can change could be swapped for
// links, read or planted.
std::optional<std::string> unsafe_dir_reason(const fs::path& dir) {
  const std::string shown = path_text(dir);
  switch (directory_access(dir)) {
    case DirAccess::private_to_user:
      return std::nullopt;
    case DirAccess::other_owner:
      return shown +
             " belongs to another user; remove it, or set KIV_HOME to a directory of your own";
    case DirAccess::shared_writable:
      return shown + " is writable by group or others; run: chmod go-w '" + shown + "'";
  }
  return std::nullopt;
}

std::optional<std::string> unsafe_perch_dir_reason(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec))) {
    return path_text(dir) + " is a symbolic link; a perch directory must be a directory of its " +
           "own: remove the link and start the perch again";
  }
  return unsafe_dir_reason(dir);
}

}  // namespace

void check_private_dir(const fs::path& dir) {
  if (auto reason = unsafe_dir_reason(dir)) stop_thread(UNSAFE_DIR, *reason);
}

Status check_perch_dir(const fs::path& dir) {
  if (auto reason = unsafe_perch_dir_reason(dir)) {
    return Error{ErrorKind::unsafe_path, std::string(UNSAFE_DIR) + ": " + *reason};
  }
  return Ok{};
}

fs::path home_dir() {
  if (auto kiv_home = env_text_nonempty("KIV_HOME")) {
    return ensure_dir(utf8_path(*kiv_home), "Failed to create KIV_HOME directory");
  }
  return ensure_dir(default_home_dir(), "Failed to create kiv home directory");
}

fs::path locate_home_dir() {
  if (auto kiv_home = env_text_nonempty("KIV_HOME")) return utf8_path(*kiv_home);
  return default_home_dir();
}

fs::path locate_rookery_dir() { return locate_home_dir() / ROOKERY_DIR; }

fs::path locate_pulses_dir() { return locate_home_dir() / PULSES_DIR; }

fs::path journal_path(const Home& home) { return home.dir / JOURNAL_FILE; }

fs::path journal_path() { return home_dir() / JOURNAL_FILE; }

fs::path locate_journal_path() { return locate_home_dir() / JOURNAL_FILE; }

fs::path groups_path() { return home_dir() / GROUPS_FILE; }

fs::path groups_lock_path() { return home_dir() / GROUPS_LOCK_FILE; }

fs::path locate_groups_path() { return locate_home_dir() / GROUPS_FILE; }

namespace {

fs::path rookery_in(const fs::path& home) {
  return ensure_dir(home / ROOKERY_DIR, "Failed to create rookery directory");
}

}  // namespace

fs::path rookery_dir() { return rookery_in(home_dir()); }

Home resolve_home() {
  fs::path dir = home_dir();
  fs::path rookery = rookery_in(dir);
  return Home{std::move(dir), std::move(rookery)};
}

fs::path perch_dir(const fs::path& rookery, const PerchId& perch_id) {
  fs::path dir = rookery / utf8_path(perch_id);
  if (auto reason = unsafe_perch_dir_reason(dir)) stop_thread(UNSAFE_DIR, *reason);
  return dir;
}

fs::path perch_dir(const PerchId& perch_id) { return perch_dir(rookery_dir(), perch_id); }

fs::path info_json_path(const PerchId& perch_id) { return perch_dir(perch_id) / INFO_JSON_FILE; }

fs::path ready_file_path(const PerchId& perch_id) { return perch_dir(perch_id) / READY_FILE; }

fs::path pulses_dir() {
  return ensure_dir(home_dir() / PULSES_DIR, "Failed to create pulse directory");
}

std::string new_session_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0)
    stop_thread("System clock before UNIX epoch", "the clock reads before 1970");
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(nanos) + "-" + std::to_string(current_pid());
}

std::string normalize_path_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.starts_with("//?/")) out.erase(0, 4);
  return out;
}

}  // namespace kiv
