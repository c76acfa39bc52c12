// Where the bridge keeps its files (home/bridge/) and the connection settings that `rook bridge`
// records there for `rook send` to find, and the one check those settings pass. The settings
// file names files (nkey seed, creds, CA) and never holds a secret. Any thread; each call reads
// the file system and environment afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
std::filesystem::path bridge_link_path();   // how the running bridge's link to the server is
std::filesystem::path bridge_retry_path();  // asks the running bridge to try everything now

// bridge_store_path() as it would be, creating nothing: for readers.
std::filesystem::path locate_bridge_store_path();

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

// What other machines may put in this home's spools while their perches do not run: those of
// perches that never ran here, together (so that made-up names cannot fill the disk), and that of
// one that is stopped. From the environment: KIV_BRIDGE_NEVER_RAN_MESSAGES (default 500),
// KIV_BRIDGE_NEVER_RAN_MB and KIV_BRIDGE_STOPPED_MB (MiB, default 64 each), each a whole number
// from 1. A value that is not one is named in `problems` and the default used.
struct WaitingBounds {
  int64_t never_ran_messages = 500;
  int64_t never_ran_bytes = int64_t{64} << 20;
  int64_t stopped_bytes = int64_t{64} << 20;
  std::vector<std::string> problems;
};
WaitingBounds waiting_bounds();

// Where settings come from: the options of `rook bridge`, or the file it recorded with the
// environment over it (`rook send`, `rook list --all`).
enum class SettingsSource { options, recorded };

// The one check of a bridge's settings, completing them: a missing machine becomes the host
// name up to its first ".", then the server URLs, the machine name, one of nkey and creds, and
// key and creds files the user's alone. Options are checked further, as they are recorded for
// later commands: their files must exist and become absolute paths, and the nkey must be a
// seed. invalid_argument, not_found or permission with the reason, in words that say how to
// mend it from `from`.
Result<BridgeSettings> check_settings(BridgeSettings s, SettingsSource from);

// The settings `rook send` and `rook list --all` use: the recorded file (none is no error),
// the environment over it, then check_settings.
Result<BridgeSettings> client_settings();

// The pid recorded in bridge_pid_path() when it names a live process other than this one.
std::optional<uint32_t> live_bridge_pid();

}  // namespace kiv
