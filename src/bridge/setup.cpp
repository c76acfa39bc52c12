#include "bridge/setup.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include "base/text.h"
#include "bridge/nats_link.h"
#include "bridge/nkeys.h"
#include "bridge/settings.h"
#include "bridge/wire.h"
#include "common/trace.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr const char* CONFIG_FILE = "nats-server.conf";
constexpr const char* KEY_SUFFIX = ".nk";
// No machine's key file: a machine name cannot begin with a dot.
constexpr const char* ADMIN_KEY_FILE = ".admin.nk";
// Bounds the administrator's connection and each of its requests.
constexpr std::chrono::milliseconds ADMIN_TIMEOUT{5000};

void say(const std::string& text) { write_err_line("rook bridge setup: " + text + "\n"); }

Error fail(const std::string& text) { return Error{ErrorKind::other, text}; }

// The public key of the seed that `file` holds, keeping the file; or, when nothing stands at
// its name, of a new seed written there exclusively, readable by the user alone.
Result<std::string> machine_key(const fs::path& file, bool& created) {
  created = false;
  if (entry_exists(file)) {
    if (auto problem = secret_file_problem(file)) return Error{ErrorKind::permission, *problem};
    return seed_file_public_key(file);
  }
  auto seed = new_user_seed();
  if (!seed) return seed.error();
  auto key = user_public_key(*seed);
  if (!key) return key.error();
  if (!create_private_file(file)) {
    return Error{ErrorKind::io, "cannot create '" + path_text(file) + "'"};
  }
  if (Status written = write_private_file(file, *seed + "\n"); !written) {
    remove_quietly(file);
    return Error{written.error().kind,
                 "cannot write '" + path_text(file) + "': " + written.error().message};
  }
  created = true;
  return key;
}

// How the machines reach a server that listens on `listen`.
std::string server_url(const ListenAddress& listen, bool tls) {
  std::string host = listen.host;
  // A server listening on every address is reached by its machine's name.
  if (host == "0.0.0.0" || host == "[::]") host = host_name().value_or("SERVER-HOST");
  return (tls ? "tls://" : "nats://") + host + ":" + std::to_string(listen.port);
}

// Connects to `o.create_streams` with the administrator's key and makes each machine's stream
// and the presence bucket; the reason when it cannot.
Status create_streams(const SetupOptions& o, const fs::path& admin_key) {
  BridgeSettings admin;
  admin.server = o.create_streams;
  admin.tls_ca = o.tls_ca.empty() ? "" : path_text(fs::absolute(o.tls_ca));
  admin.nkey = path_text(admin_key);  // machine empty: the administrator's connection
  auto link = NatsLink::connect(admin, NatsLink::Mode::kOneShot, ADMIN_TIMEOUT);
  if (!link) return link.error();
  for (const auto& machine : o.machines) {
    if (Status s = link->ensure_stream(machine); !s) {
      return Error{s.error().kind, "stream of " + machine + ": " + s.error().message};
    }
  }
  return link->open_presence();
}

}  // namespace

std::optional<std::string> setup_options_problem(const SetupOptions& o) {
  if (!o.public_key.empty()) {
    if (!o.machines.empty() || !o.dir.empty() || o.listen != DEFAULT_LISTEN ||
        !o.tls_cert.empty() || !o.tls_key.empty() || !o.create_streams.empty() ||
        !o.tls_ca.empty()) {
      return "--public-key goes alone";
    }
    return std::nullopt;
  }
  if (o.machines.empty() || o.dir.empty()) {
    return "give --machines M1,M2,... and --dir DIR (or --public-key FILE alone)";
  }
  std::set<std::string> seen;
  for (const auto& m : o.machines) {
    if (!is_valid_machine_name(m)) {
      return "invalid machine name '" + utf8_lossy(m) + "': use 1 to 64 of A-Z a-z 0-9 - _";
    }
    if (!seen.insert(m).second) return "machine " + m + " is named twice";
  }
  if (!parse_listen(o.listen)) {
    return "invalid --listen '" + utf8_lossy(o.listen) +
           "': use HOST:PORT (an IPv6 host in brackets)";
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) return "give --tls-cert and --tls-key together";
  if (!o.tls_ca.empty() && o.create_streams.empty()) return "--tls-ca goes with --create-streams";
  if (!o.create_streams.empty()) {
    if (auto problem = server_url_problem(o.create_streams, !o.tls_ca.empty(), false)) {
      return *problem;
    }
  }
  for (const auto& file : {o.tls_cert, o.tls_key, o.tls_ca}) {
    std::error_code ec;
    if (!file.empty() && !fs::is_regular_file(file, ec)) {
      return "cannot read '" + utf8_lossy(file) + "'";
    }
  }
  return std::nullopt;
}

Status run_bridge_setup(const SetupOptions& o) {
  if (!o.public_key.empty()) {
    auto key = seed_file_public_key(o.public_key);
    if (!key) return fail(key.error().message);
    write_stdout(*key + "\n");
    return Ok{};
  }

  const fs::path dir = fs::absolute(o.dir);
  if (Status made = create_private_directories(dir); !made) {
    return fail("cannot create '" + path_text(dir) + "': " + made.error().message);
  }
  ServerConfig config;
  config.listen = o.listen;
  config.store_dir = dir;  // the server keeps its streams in <store_dir>/jetstream
  if (!o.tls_cert.empty()) {
    config.tls_cert = fs::absolute(o.tls_cert);
    config.tls_key = fs::absolute(o.tls_key);
  }
  std::string keys_said;
  for (const auto& machine : o.machines) {
    bool created = false;
    auto key = machine_key(dir / (machine + KEY_SUFFIX), created);
    if (!key) return fail(key.error().message);
    config.machines.push_back({machine, *key});
    keys_said += " " + machine + (created ? " (new key)" : " (key kept)");
  }
  bool admin_created = false;
  const fs::path admin_key = dir / ADMIN_KEY_FILE;
  auto admin = machine_key(admin_key, admin_created);
  if (!admin) return fail(admin.error().message);
  config.admin_public_key = *admin;
  auto text = server_config_text(config);
  if (!text) return fail(text.error().message);
  const fs::path config_file = dir / CONFIG_FILE;
  fs::path temp = config_file;
  temp += ".tmp";
  if (Status written = replace_file(config_file, temp, *text); !written) {
    return fail("cannot write '" + path_text(config_file) + "': " + written.error().message);
  }

  const ListenAddress listen = *parse_listen(o.listen);
  const bool tls = !o.tls_cert.empty();
  const std::string url = server_url(listen, tls);
  const bool in_clear_beyond_loopback = server_url_problem(url, false, false).has_value() && !tls;
  if (in_clear_beyond_loopback) {
    say("warning: the server listens beyond this machine without TLS, so messages travel in "
        "the clear; give --tls-cert and --tls-key");
  }
  std::string out = "wrote " + path_text(config_file) + " for" + keys_said + "\n";
  out += "start the server:   nats-server -c '" + path_text(config_file) + "'\n";
  out += "or, if it runs:     nats-server --signal reload\n";
  std::string machine_list;
  for (const auto& m : o.machines) machine_list += (machine_list.empty() ? "" : ",") + m;
  out += "then create the streams: rook bridge setup --machines " + machine_list + " --dir " +
         path_text(dir) + " --create-streams " + url + (tls ? " --tls-ca ~/ca.pem" : "") + "\n";
  if (tls) {
    out +=
        "each machine checks the server's certificate with the CA that signed it (~/ca.pem "
        "below)\n";
  }
  out += "copy each key to its machine only (mode 0600), then run there:\n";
  for (const auto& m : config.machines) {
    out += "  " + m.machine + ": rook bridge --server " + url + " --machine " + m.machine +
           " --nkey ~/" + m.machine + KEY_SUFFIX + (tls ? " --tls-ca ~/ca.pem" : "") +
           (in_clear_beyond_loopback ? " --insecure" : "") + "\n";
  }
  write_stdout(out);
  if (!o.create_streams.empty()) {
    if (Status made = create_streams(o, admin_key); !made) {
      return fail("cannot create the streams on " + o.create_streams + ": " + made.error().message);
    }
    write_stdout("created the streams of " + machine_list + " and the presence bucket\n");
  }
  return Ok{};
}

}  // namespace kiv
