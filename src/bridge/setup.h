// `rook bridge setup`: one user nkey per machine and the nats-server configuration that knows
// each machine by its key, so that every machine reaches its own messages and no one else's.
//
// A build without the bridge links bridge_absent.cpp instead: there these say so and fail.
#pragma once

#include <string>
#include <vector>

#include "bridge/server_config.h"

namespace kiv {

struct SetupOptions {
  std::vector<std::string> machines;
  std::string dir;  // where the keys and nats-server.conf go
  std::string listen{DEFAULT_LISTEN};
  std::string tls_cert;  // the server's certificate and key files, both or neither
  std::string tls_key;
  std::string public_key;  // a seed file whose public key is all that is asked for
};

// Writes `dir/<machine>.nk` (a new seed, mode 0600) for each machine that has none there yet,
// keeping the others, then `dir/nats-server.conf` whole, and prints the command that starts the
// server and the one to run on each machine. With `public_key` set (and nothing else), prints
// that seed's public key instead. Returns 0 when done, BRIDGE_FAILED (the reason on standard
// error) when a file cannot be read or written, BRIDGE_REFUSED for refused options, having
// written nothing.
int run_bridge_setup(const SetupOptions& options);

}  // namespace kiv
