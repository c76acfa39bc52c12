// The nats-server configuration for a set of machines. The streams and the presence live in an
// account of their own, which only the administrator's user logs into; each machine has an
// account of its own too, known by its nkey, into which that account exports only what the
// machine may do: publish as itself to each machine of the deployment, pull and acknowledge from
// its own consumer, read presence and write its own presence key. What a machine asks of the
// server, and every reply the server gives it, stays within its own account, so no reply
// subject, API call or header of one machine reaches another's stream, consumer, traffic or
// presence. Every store is bounded: each stream (StreamLimits), the account and the server.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/wire.h"

namespace kiv {

// Where the server listens unless told otherwise.
constexpr std::string_view DEFAULT_LISTEN = "127.0.0.1:4222";

// The most machines one deployment has.
constexpr int MAX_MACHINES = 256;

// A machine and the public key of its user nkey.
struct MachineKey {
  std::string machine;
  std::string public_key;
};

struct ServerConfig {
  std::vector<MachineKey> machines;
  // The administrator's public key: the one user who creates and changes the streams and the
  // presence stream (a machine that could would choose what its stream takes in).
  std::string admin_public_key;
  std::string listen{DEFAULT_LISTEN};  // "HOST:PORT"; an IPv6 host in brackets
  std::filesystem::path store_dir;     // absolute; the server stores under <store_dir>/jetstream
  std::filesystem::path tls_cert;      // the server's certificate and key (PEM), both or neither
  std::filesystem::path tls_key;
  std::filesystem::path pid_file;  // absolute, or empty for none
  StreamLimits limits;             // of each machine's stream
};

// The account that holds the streams and the presence, and the account of `machine`.
constexpr std::string_view STREAMS_ACCOUNT = "KIV";
std::string machine_account(std::string_view machine);

// One service that the streams' account exports to the machine accounts that import it: the
// subject there, and the subject the importers see it as.
struct SharedService {
  std::string subject;
  std::string seen_as;
  bool streamed = false;  // answered with many messages (a fetch), not one
};

// What `machine` may do in a deployment of `machines`: its services, each imported by it alone,
// and the presence reading (by sequence or by key) that every machine imports.
std::vector<SharedService> machine_services(std::string_view machine,
                                            const std::vector<std::string>& machines);
std::vector<SharedService> presence_reading();

// The subjects `machine`'s user may publish to, and those it may subscribe to, within its
// account (what the account imports, and its own inboxes).
std::vector<std::string> publish_permissions(std::string_view machine,
                                             const std::vector<std::string>& machines);
std::vector<std::string> subscribe_permissions(std::string_view machine);

// A listen address taken apart.
struct ListenAddress {
  std::string host;  // as written, brackets of an IPv6 host included
  uint16_t port = 0;
};

// `text` as "HOST:PORT" (port 1 to 65535; the host a name, an IPv4 address or a bracketed IPv6
// address), or nullopt.
std::optional<ListenAddress> parse_listen(std::string_view text);

// Why `limits` cannot bound a stream (a bound below 1, a message limit beyond MIN_MESSAGE_LIMIT
// to the largest a bridge sends, a stream that cannot hold one message of it); nullopt when
// they can.
std::optional<std::string> stream_limits_problem(const StreamLimits& limits);

// The text of nats-server.conf for `config`. invalid_argument, naming the culprit, for an
// invalid or repeated machine name, a key that is not a user public key, a listen address
// parse_listen refuses, more than MAX_MACHINES machines, a relative store_dir or pid_file, only one
// of the TLS files, a path with a character the file cannot carry (a quote, a backslash, a control
// character), or limits that are not positive (a message size above the largest a bridge sends is
// one).
Result<std::string> server_config_text(const ServerConfig& config);

}  // namespace kiv
