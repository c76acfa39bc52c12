/*
 * Maps the bridge's files to paths under the home directory, and builds checked connection
 * settings from a JSON file and the environment. client_settings is the reading path:
 * load_settings, then apply_environment, then check_settings, an order that lets the environment
 * win and has the check see the final values. What is written goes to a ".tmp" sibling first and
 * is put in place by replace_file. The functions share no state in memory, only the files
 * themselves.
 */
#include "bridge/settings.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "bridge/nkeys.h"
#include "bridge/wire.h"
#include "common/rookery.h"
#include "common/win_spawn.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The settings fields that are texts, by their JSON key.
template <typename Settings>
auto text_fields(Settings& s) {
  // The element type follows the constness of `s`, so one table serves save_settings (const) and
  // load_settings (written through). The token has no row, which is what keeps it out of the file.
  // A new text field is neither saved nor loaded until it gets a row here, and the 5 must grow
  // with it.
  return std::array<std::pair<const char*, decltype(&s.server)>, 5>{{{"server", &s.server},
                                                                     {"machine", &s.machine},
                                                                     {"creds", &s.creds},
                                                                     {"nkey", &s.nkey},
                                                                     {"tls_ca", &s.tls_ca}}};
}

Error file_error(const fs::path& file, const std::string& what) {
  return Error{ErrorKind::invalid_data, path_text(file) + ": " + what};
}

Error refused(std::string why) { return Error{ErrorKind::invalid_argument, std::move(why)}; }

}  // namespace

namespace {
// Shared by bridge_store_path and locate_bridge_store_path, so that the creating and the
// non-creating form name the same file.
constexpr std::string_view BRIDGE_DIR = "bridge";
constexpr std::string_view STORE_FILE = "bridge.db";
}  // namespace

fs::path bridge_dir() {
  fs::path dir = home_dir() / BRIDGE_DIR;
  // The path functions built on bridge_dir run this too, so merely asking for a path can create
  // the directory, or stop the thread when that fails.
  if (Status made = create_private_directories(dir); !made) {
    stop_thread("Failed to create bridge directory", made.error().message);
  }
  return dir;
}

fs::path bridge_settings_path() { return bridge_dir() / "settings.json"; }
fs::path bridge_store_path() { return bridge_dir() / STORE_FILE; }
fs::path locate_bridge_store_path() { return locate_home_dir() / BRIDGE_DIR / STORE_FILE; }
fs::path bridge_pid_path() { return bridge_dir() / "bridge.pid"; }
fs::path bridge_relay_path() { return bridge_dir() / "relay.json"; }
fs::path bridge_link_path() { return bridge_dir() / "link.json"; }
fs::path bridge_retry_path() { return bridge_dir() / "retry"; }

Result<std::string> bridge_identity() {
  const fs::path file = bridge_dir() / "id";
  // An unreadable file, or one that holds anything but a message id, counts as no identity and is
  // replaced below.
  if (auto text = read_whole_file(file); text && is_message_id(*text)) return *text;
  const std::string id = new_message_id();
  fs::path temp = file;
  temp += ".tmp";
  // The id is returned only once it is on disk; otherwise the next start would make another one
  // and the bridge would look like a different one.
  if (Status s = replace_file(file, temp, id); !s) return s.error();
  return id;
}

Status save_settings(const BridgeSettings& s, const fs::path& file) {
  nlohmann::ordered_json j;
  for (const auto& [key, field] : text_fields(s)) j[key] = *field;
  j["insecure"] = s.insecure;
  fs::path temp = file;
  temp += ".tmp";
  return replace_file(file, temp, j.dump(2) + "\n");
}

Result<BridgeSettings> load_settings(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text) return Error{ErrorKind::not_found, path_text(file) + ": cannot be read"};
  // With exceptions off, a syntax error gives a discarded value instead of a throw; an empty file
  // ends up there too.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return file_error(file, "not a JSON object");
  BridgeSettings s;
  for (const auto& [key, field] : text_fields(s)) {
    auto it = j.find(key);
    // A missing key keeps the field's default, while a key of the wrong type fails the whole load.
    if (it == j.end()) continue;
    if (!it->is_string()) return file_error(file, std::string(key) + " is not a text");
    *field = it->get<std::string>();
  }
  // Anything but a boolean leaves `insecure` false, the stricter setting.
  if (auto it = j.find("insecure"); it != j.end() && it->is_boolean()) s.insecure = it->get<bool>();
  return s;
}

void apply_environment(BridgeSettings& s) {
  // The machine name and `insecure` have no row, so the environment cannot change them.
  const std::pair<const char*, std::string*> overrides[] = {{ENV_NATS_URL, &s.server},
                                                            {ENV_NATS_CREDS, &s.creds},
                                                            {ENV_NATS_NKEY, &s.nkey},
                                                            {ENV_NATS_TLS_CA, &s.tls_ca},
                                                            {ENV_NATS_TOKEN, &s.token}};
  for (const auto& [name, field] : overrides) {
    auto value = get_env(name);
    // An empty variable counts as unset: it cannot clear a value that the file gave.
    if (value && !value->empty()) *field = *value;
  }
}

std::optional<std::string> secret_file_problem(const fs::path& file) {
  const auto mode = file_mode_open_to_others(file);
  if (!mode) return std::nullopt;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(*mode));
  const std::string name = single_quoted(utf8_lossy(path_text(file)));
  return "permissions " + std::string(octal) + " for " + name + " are too open; run: chmod 600 " +
         name;
}

WaitingBounds waiting_bounds() {
  WaitingBounds b;
  auto positive = [&](const char* name, int64_t unit, int64_t& field) {
    auto text = get_env(name);
    if (!text || text->empty()) return;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The number must take up the whole text, so "12x" fails on its rest, and an overflow shows in
    // `ec`. The upper bound keeps the product below in range: 2^40 times the largest unit, 2^20,
    // is 2^60, which fits int64_t.
    if (ec != std::errc() || end != text->data() + text->size() || value < 1 ||
        value > (int64_t{1} << 40)) {
      // `field` still holds its default in bytes here, so dividing by the unit names it as the
      // user would write it: 67108864 / 1048576 = 64.
      b.problems.push_back(std::string(name) + "=" + single_quoted(utf8_lossy(*text)) +
                           " is no whole number from 1; using " + std::to_string(field / unit));
      return;
    }
    field = value * unit;
  };
  positive("KIV_BRIDGE_NEVER_RAN_MESSAGES", 1, b.never_ran_messages);
  positive("KIV_BRIDGE_NEVER_RAN_MB", int64_t{1} << 20, b.never_ran_bytes);
  positive("KIV_BRIDGE_STOPPED_MB", int64_t{1} << 20, b.stopped_bytes);
  return b;
}

Result<BridgeSettings> check_settings(BridgeSettings s, SettingsSource from) {
  const bool options = from == SettingsSource::options;
  if (s.server.empty()) {
    return refused(
        "no NATS server is set for this home: run 'rook bridge --server URL' once, or set " +
        std::string(ENV_NATS_URL));
  }
  if (s.machine.empty()) {
    auto host = host_name();
    // A host name that yields no machine name becomes "", which the next test refuses with advice
    // that fits the source.
    s.machine = host ? machine_from_host_name(*host).value_or("") : "";
    if (s.machine.empty()) {
      return refused(options ? "the host name is no machine name; give --machine NAME"
                             : "this machine has no usable name: run 'rook bridge --machine "
                               "NAME' once");
    }
  }
  if (!is_valid_machine_name(s.machine)) {
    return refused("invalid machine name '" + utf8_lossy(s.machine) +
                   "': use 1 to 64 of A-Z a-z 0-9 - _" +
                   (options ? "" : " (run 'rook bridge --machine NAME' once)"));
  }
  if (auto problem = server_url_problem(s.server, !s.tls_ca.empty(), s.insecure)) {
    return refused(*problem);
  }
  if (!s.nkey.empty() && !s.creds.empty()) {
    return refused(options ? "give --nkey or --creds, not both"
                           : "both an nkey and a creds file are set (by 'rook bridge' or the "
                             "environment); keep one");
  }
  if (options) {
    // Recorded settings skip this loop, so a file that has gone since is not reported here.
    for (auto* file : {&s.nkey, &s.creds, &s.tls_ca}) {
      if (file->empty()) continue;
      std::error_code ec;
      if (!fs::is_regular_file(*file, ec)) {
        return Error{ErrorKind::not_found, "cannot read '" + utf8_lossy(*file) + "'"};
      }
      // Recorded as absolute paths: `send` runs from any directory.
      *file = path_text(fs::absolute(*file));
    }
  }
  // The CA file is left out, as a certificate is public. With options the paths are already
  // absolute here, so the chmod advice works from any directory.
  for (const auto& file : {s.nkey, s.creds}) {
    if (file.empty()) continue;
    if (auto problem = secret_file_problem(file)) return Error{ErrorKind::permission, *problem};
  }
  // Deriving the public key shows that the file holds a seed before its path is recorded; the key
  // itself is dropped.
  if (options && !s.nkey.empty()) {
    if (auto key = seed_file_public_key(s.nkey); !key) return key.error();
  }
  return s;
}

Result<BridgeSettings> client_settings() {
  auto loaded = load_settings(bridge_settings_path());
  // A failed load leaves the defaults, so the environment alone can supply a server; if it does
  // not, check_settings refuses the empty one.
  BridgeSettings s = loaded.ok() ? *loaded : BridgeSettings{};
  apply_environment(s);
  return check_settings(std::move(s), SettingsSource::recorded);
}

std::optional<uint32_t> live_bridge_pid() {
  auto text = read_whole_file(bridge_pid_path());
  if (!text) return std::nullopt;
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  // Parsing stops at the first character that is no digit, so a trailing newline does no harm.
  // This process's own pid is ruled out because a record left by an ended bridge may carry a
  // number the system has since given to this process.
  if (ec != std::errc() || pid == current_pid() || !is_process_alive(pid)) return std::nullopt;
  return pid;
}

}  // namespace kiv
