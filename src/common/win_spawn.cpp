/*
 * Finds the messenger that the host's plugin list names, tells whether the running program should
 * hand off to it, and runs a child to its end. The lookup goes from the profile directory to the
 * list file, through checked JSON, to a path that must exist; a step that fails ends it with
 * nullopt, so callers cannot tell the causes apart. The handoff check builds on that lookup and on
 * same_path. The noexcept functions turn exceptions into the negative answer, while spawn_and_wait
 * passes its error on to the caller.
 */
#include "common/win_spawn.h"

#include <system_error>

#include "common/files.h"
#include "common/json_doc.h"
#include "common/text.h"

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

}  // namespace

bool is_process_alive(uint32_t pid) noexcept {
  try {
    return process_exists(pid);
  } catch (...) {
    return false;
  }
}

std::optional<fs::path> find_plugin_exe() noexcept {
  try {
    auto profile = profile_dir();
    if (!profile) return std::nullopt;
    auto text = read_text_file(*profile / ".claude" / "plugins" / "installed_plugins.json");
    if (!text) return std::nullopt;
    std::optional<JsonDoc> doc = parse_json_doc(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto plugins = doc->find("plugins");
    if (plugins == doc->end() || !plugins->is_object()) return std::nullopt;
    auto entries = plugins->find("kiv@tessel");
    if (entries == plugins->end() || !entries->is_array() || entries->empty()) {
      return std::nullopt;
    }
    // Only the first element counts: when it is unusable, later ones are not tried.
    const auto& first = entries->front();
    if (!first.is_object()) return std::nullopt;
    auto install = first.find("installPath");
    if (install == first.end() || !install->is_string()) return std::nullopt;
    fs::path exe = utf8_path(install->get<std::string>()) / messenger_exe_name();
    std::error_code ec;
    auto st = fs::status(exe, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    return exe;
  } catch (...) {
    return std::nullopt;
  }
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
    return false;
  }
}

std::optional<fs::path> find_handoff_exe() noexcept {
  auto plugin = find_plugin_exe();
  if (!plugin) return std::nullopt;
  std::optional<fs::path> self;
  try {
    self = current_exe_path();
  } catch (...) {
  }
  // With its own path unknown, the program cannot rule out that the plugin is itself, so it
  // declines the handoff rather than risk starting itself again.
  if (!self || same_path(*self, *plugin)) return std::nullopt;
  return plugin;
}

Result<int> spawn_and_wait(const fs::path& exe, const std::vector<std::string>& args,
                           const EnvPairs& env) {
  auto code = spawn_and_wait_child(exe, args, env);
  if (!code) return code.error();
  return *code == STILL_ACTIVE_CODE ? -1 : *code;
}

}  // namespace kiv
