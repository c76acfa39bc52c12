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

// What to do about a directory of the home that cannot be made at `dir`: the nearest entry
// above it that exists is what stands in the way.
std::string fix_for(const fs::path& dir) {
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      if (!fs::is_directory(p, ec)) {
        return path_text(p) + " is not a directory: set KIV_HOME to a directory";
      }
      return "check the permissions of " + path_text(p) +
             ", or set KIV_HOME to a directory you can write";
    }
    if (p == p.parent_path()) break;
  }
  return "set KIV_HOME to a directory you can write";
}

// Creates `dir` (with parents) when it does not exist, else stops the thread with `what`, the
// path and the fix; then checks that no one else can change it. Links are followed: a link to
// nothing counts as missing, so creating it fails under its own name. A home that is a file is
// taken as it is and fails below it; a directory inside the home that is a file fails here.
fs::path ensure_dir(const fs::path& dir, std::string_view what, bool inside_home) {
  if (!path_exists(dir)) {
    if (Status made = create_private_directories(dir); !made) {
      stop_thread(what, path_text(dir) + ": " + made.error().message + "; " + fix_for(dir));
    }
  } else if (std::error_code ec; inside_home && !fs::is_directory(dir, ec)) {
    stop_thread(what, path_text(dir) +
                          " is not a directory: set KIV_HOME to a directory, or move that file "
                          "away");
  }
  check_private_dir(dir);
  return dir;
}

LocatedHome default_home() {
  if (auto local = env_text_nonempty("LOCALAPPDATA")) {
    return {utf8_path(*local) / "kiv", "LOCALAPPDATA"};
  }
  if (is_windows()) {
    auto profile = env_text("USERPROFILE");
    if (!profile) {
      stop_thread("LOCALAPPDATA or USERPROFILE must be set on Windows",
                  "neither variable holds a usable value");
    }
    return {utf8_path(*profile) / "AppData" / "Local" / "kiv", "USERPROFILE"};
  }
  // Elsewhere an empty USERPROFILE counts as unset, and the XDG data directory comes next.
  if (auto profile = env_text_nonempty("USERPROFILE")) {
    return {utf8_path(*profile) / "AppData" / "Local" / "kiv", "USERPROFILE"};
  }
  if (auto xdg = env_text_nonempty("XDG_DATA_HOME"))
    return {utf8_path(*xdg) / "kiv", "XDG_DATA_HOME"};
  if (auto home = env_text_nonempty("HOME")) {
    return {utf8_path(*home) / ".local" / "share" / "kiv", "HOME"};
  }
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
    return ensure_dir(utf8_path(*kiv_home), "Failed to create KIV_HOME directory", false);
  }
  return ensure_dir(default_home().dir, "Failed to create kiv home directory", false);
}

LocatedHome locate_home() {
  if (auto kiv_home = env_text_nonempty("KIV_HOME")) return {utf8_path(*kiv_home), "KIV_HOME"};
  return default_home();
}

fs::path locate_home_dir() { return locate_home().dir; }

Result<LocatedHome> locate_readable_home() {
  LocatedHome home = locate_home();
  for (const fs::path& dir : {home.dir, home.dir / ROOKERY_DIR, home.dir / PULSES_DIR}) {
    std::error_code ec;
    if (!fs::exists(dir, ec) && !ec) continue;  // not made yet: nothing in it
    if (!ec && !fs::is_directory(dir, ec)) {
      return Error{ErrorKind::io, path_text(dir) +
                                      " is not a directory: set KIV_HOME to a "
                                      "directory, or move that file away"};
    }
    fs::directory_iterator listing(dir, ec);
    if (ec) {
      return Error{ErrorKind::io, "cannot read " + path_text(dir) + ": " + ec.message() +
                                      "; check its permissions, or set KIV_HOME to another home"};
    }
  }
  return home;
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
  return ensure_dir(home / ROOKERY_DIR, "Failed to create rookery directory", true);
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
  return ensure_dir(home_dir() / PULSES_DIR, "Failed to create pulse directory", true);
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
