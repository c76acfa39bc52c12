// `rook bridge setup`: one user nkey per machine and the nats-server configuration that puts
// each machine in an account of its own (server_config.h), so that every machine reaches its
// own messages and no one else's. What it was given is kept beside the keys, so that a later run
// (adding a machine, revoking one, creating the streams) changes only what it is told to.
//
// A build without the bridge links bridge_absent.cpp instead: there these fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "bridge/server_config.h"

namespace kiv {

// What `rook bridge setup` is given. An option left out (nullopt) keeps what the last run in the
// same folder was given, else its default.
struct SetupOptions {
  std::vector<std::string> machines;      // empty: the machines of the last run
  std::string dir;                        // where the keys and nats-server.conf go
  std::optional<std::string> listen;      // default DEFAULT_LISTEN
  std::optional<std::string> public_url;  // how the machines reach the server; default: listen
  std::optional<std::string> tls_cert;    // the server's certificate and key files, both or neither
  std::optional<std::string> tls_key;
  std::optional<int64_t> max_messages;  // the bounds of each machine's stream (StreamLimits)
  std::optional<int64_t> max_bytes;
  std::optional<int64_t> max_message_bytes;
  std::optional<int64_t> max_messages_per_sender;
  std::string public_key;      // a seed file whose public key is all that is asked for
  std::string create_streams;  // a server URL: create the streams there, as the administrator
  std::optional<std::string> tls_ca;  // the CA file that checks that server's certificate
};

// The file in `dir` that keeps what setup was given.
constexpr const char* SETUP_RECORD_FILE = "setup.json";

// With `public_key` set (and nothing else), prints that seed's public key. Otherwise completes
// `options` from the last run's record and checks them whole: invalid_argument, nothing written,
// for a malformed option, one that goes with another, or a file it names that is missing. Then
// writes `dir/<machine>.nk` (a new seed, mode 0600) for each machine that has none there
// yet and the administrator's `dir/.admin.nk` likewise, keeping the others, `dir` made 0700 (a
// warning when it is open to others), then `dir/nats-server.conf` and the record whole, and
// prints how to start or reload the server, how to create the streams and the command to run on
// each machine. With `create_streams`, it then connects to that server as the administrator,
// creates (or brings to the limits) each machine's stream and consumer and the presence stream,
// and removes the stream, consumer and presence of every machine no longer named. Other errors
// (a file that cannot be read or written, a server that refuses) with the reason.
Status run_bridge_setup(const SetupOptions& options);

}  // namespace kiv
