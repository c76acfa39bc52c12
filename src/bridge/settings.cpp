#include "bridge/settings.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "bridge/wire.h"
#include "common/rookery.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The settings fields that are texts, by their JSON key.
template <typename Settings>
auto text_fields(Settings& s) {
  return std::array<std::pair<const char*, decltype(&s.server)>, 5>{{{"server", &s.server},
                                                                     {"machine", &s.machine},
                                                                     {"creds", &s.creds},
                                                                     {"nkey", &s.nkey},
                                                                     {"tls_ca", &s.tls_ca}}};
}

Error file_error(const fs::path& file, const std::string& what) {
  return Error{ErrorKind::invalid_data, path_text(file) + ": " + what};
}

}  // namespace

fs::path bridge_dir() {
  fs::path dir = home_dir() / "bridge";
  if (Status made = create_private_directories(dir); !made) {
    stop_thread("Failed to create bridge directory", made.error().message);
  }
  return dir;
}

fs::path bridge_settings_path() { return bridge_dir() / "settings.json"; }
fs::path bridge_store_path() { return bridge_dir() / "bridge.db"; }
fs::path bridge_pid_path() { return bridge_dir() / "bridge.pid"; }
fs::path bridge_relay_path() { return bridge_dir() / "relay.json"; }

Result<std::string> bridge_identity() {
  const fs::path file = bridge_dir() / "id";
  if (auto text = read_whole_file(file); text && is_message_id(*text)) return *text;
  const std::string id = new_message_id();
  fs::path temp = file;
  temp += ".tmp";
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
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return file_error(file, "not a JSON object");
  BridgeSettings s;
  for (const auto& [key, field] : text_fields(s)) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return file_error(file, std::string(key) + " is not a text");
    *field = it->get<std::string>();
  }
  if (auto it = j.find("insecure"); it != j.end() && it->is_boolean()) s.insecure = it->get<bool>();
  return s;
}

void apply_environment(BridgeSettings& s) {
  const std::pair<const char*, std::string*> overrides[] = {{ENV_NATS_URL, &s.server},
                                                            {ENV_NATS_CREDS, &s.creds},
                                                            {ENV_NATS_NKEY, &s.nkey},
                                                            {ENV_NATS_TLS_CA, &s.tls_ca},
                                                            {ENV_NATS_TOKEN, &s.token}};
  for (const auto& [name, field] : overrides) {
    auto value = get_env(name);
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

}  // namespace kiv
