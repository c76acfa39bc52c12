// Where the bridge keeps its files (home/bridge/) and the connection settings that `rook bridge`
// records there for `rook send` to find. The settings file names files (nkey seed, creds, CA)
// and never holds a secret. Any thread; each call reads the file system and environment afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace kiv {

// Environment variables read by every command that reaches the server. They win over the file.
constexpr const char* ENV_NATS_URL = "KIV_NATS_URL";        // server URL(s)
constexpr const char* ENV_NATS_CREDS = "KIV_NATS_CREDS";    // path of a creds file
constexpr const char* ENV_NATS_NKEY = "KIV_NATS_NKEY";      // path of a user nkey seed file
constexpr const char* ENV_NATS_TLS_CA = "KIV_NATS_TLS_CA";  // path of a CA certificate file
constexpr const char* ENV_NATS_TOKEN = "KIV_NATS_TOKEN";    // a secret token (environment only)

struct BridgeSettings {
  std::string server;   // one URL, or several separated by ","
  std::string machine;  // this home's machine name
  std::string creds;    // path of a creds file, or empty
  std::string tls_ca;   // path of a CA certificate file, or empty
  bool insecure = false;
  std::string token;  // from the environment only; never written
  std::string nkey;   // path of a user nkey seed file, or empty
};

// home/bridge, created when missing. Throws ThreadStop "Failed to create bridge directory".
std::filesystem::path bridge_dir();

// The files inside bridge_dir().
std::filesystem::path bridge_settings_path();
std::filesystem::path bridge_store_path();
std::filesystem::path bridge_pid_path();
std::filesystem::path bridge_relay_path();  // the running bridge's door for senders

// This home's bridge identity: 32 hexadecimal digits, made on first use and kept in
// bridge_dir()/id, so that a bridge restarted in the same home is known as the same one.
Result<std::string> bridge_identity();

// Writes `s` (without its token) to `file` as JSON, whole or not at all.
Status save_settings(const BridgeSettings& s, const std::filesystem::path& file);

// Reads `file`; an Error when it is missing or not a settings object.
Result<BridgeSettings> load_settings(const std::filesystem::path& file);

// Overrides the fields of `s` that the environment sets (non-empty values), token included.
void apply_environment(BridgeSettings& s);

// Why the key or creds file `file` must not be used, as ssh says it of a key that its group or
// others may open: "permissions 0644 for '<file>' are too open; run: chmod 600 '<file>'".
// Nullopt when it is the user's alone, or where the system cannot tell (Windows).
std::optional<std::string> secret_file_problem(const std::filesystem::path& file);

}  // namespace kiv
