#include "bridge/settings.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/platform.h"
#include "common/rookery.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The settings fields that are texts, by their JSON key.
template <typename Settings>
auto text_fields(Settings& s) {
  return std::array<std::pair<const char*, decltype(&s.server)>, 4>{
      {{"server", &s.server}, {"machine", &s.machine}, {"creds", &s.creds}, {"tls_ca", &s.tls_ca}}};
}

Error file_error(const fs::path& file, const std::string& what) {
  return Error{EINVAL, file.string() + ": " + what};
}

}  // namespace

fs::path bridge_dir() {
  fs::path dir = home_dir() / "bridge";
  if (std::error_code ec = create_private_directories(dir)) {
    stop_thread("Failed to create bridge directory", ec.message());
  }
  return dir;
}

fs::path bridge_settings_path() { return bridge_dir() / "settings.json"; }
fs::path bridge_store_path() { return bridge_dir() / "bridge.db"; }
fs::path bridge_pid_path() { return bridge_dir() / "bridge.pid"; }

Status save_settings(const BridgeSettings& s, const fs::path& file) {
  nlohmann::ordered_json j;
  for (const auto& [key, field] : text_fields(s)) j[key] = *field;
  j["insecure"] = s.insecure;
  // A whole new file replaces the old one, so a reader never sees half of it.
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(2) << "\n";
    if (!out.flush()) return file_error(tmp, "cannot write");
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) return Error{ec.value(), ec.message()};
  return Ok{};
}

Result<BridgeSettings> load_settings(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{ENOENT, file.string() + ": not found"};
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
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
                                                            {ENV_NATS_TLS_CA, &s.tls_ca},
                                                            {ENV_NATS_TOKEN, &s.token}};
  for (const auto& [name, field] : overrides) {
    auto value = get_env(name);
    if (value && !value->empty()) *field = *value;
  }
}

}  // namespace kiv
