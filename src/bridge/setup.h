// `rook bridge setup`: one user nkey per machine and the nats-server configuration that knows
// each machine by its key, so that every machine reaches its own messages and no one else's.
//
// A build without the bridge links bridge_absent.cpp instead: there these fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "bridge/server_config.h"

namespace kiv {

struct SetupOptions {
  std::vector<std::string> machines;
  std::string dir;  // where the keys and nats-server.conf go
  std::string listen{DEFAULT_LISTEN};
  std::string tls_cert;  // the server's certificate and key files, both or neither
  std::string tls_key;
  std::string public_key;      // a seed file whose public key is all that is asked for
  std::string create_streams;  // a server URL: create the streams there, as the administrator
  std::string tls_ca;          // the CA file that checks that server's certificate
};

// Why `options` cannot be used, checked before anything is written: a missing or malformed
// option, or one that goes with another; nullopt when they can be.
std::optional<std::string> setup_options_problem(const SetupOptions& options);

// Writes `dir/<machine>.nk` (a new seed, mode 0600) for each machine that has none there yet,
// and the administrator's `dir/.admin.nk` likewise, keeping the others, then
// `dir/nats-server.conf` whole, and prints the command that starts the server, the one that
// creates the streams, and the one to run on each machine. With `create_streams`, it then
// connects to that server as the administrator and creates (or brings to our settings) each
// machine's stream and the presence bucket. With `public_key` set (and nothing else), prints
// that seed's public key instead. `options` must have passed setup_options_problem. An Error,
// with the reason, when a file cannot be read or written or the streams cannot be created.
Status run_bridge_setup(const SetupOptions& options);

}  // namespace kiv
