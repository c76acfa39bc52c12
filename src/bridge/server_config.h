// The nats-server configuration for a set of machines: JetStream on, one user per machine known
// by its nkey, and each user allowed only its own part of the subjects, so that no machine can
// read another's messages, take them off its stream, or write its presence. Pure functions, any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv {

// Where the server listens unless told otherwise.
constexpr std::string_view DEFAULT_LISTEN = "127.0.0.1:4222";

// A machine and the public key of its user nkey.
struct MachineKey {
  std::string machine;
  std::string public_key;
};

struct ServerConfig {
  std::vector<MachineKey> machines;
  // The administrator's public key: the one user who creates and changes the streams and the
  // presence bucket (a machine that could would choose what its stream takes in).
  std::string admin_public_key;
  std::string listen{DEFAULT_LISTEN};  // "HOST:PORT"; an IPv6 host in brackets
  std::filesystem::path store_dir;     // absolute; the server stores under <store_dir>/jetstream
  std::filesystem::path tls_cert;      // the server's certificate and key (PEM), both or neither
  std::filesystem::path tls_key;
};

// A listen address taken apart.
struct ListenAddress {
  std::string host;  // as written, brackets of an IPv6 host included
  uint16_t port = 0;
};

// `text` as "HOST:PORT" (port 1 to 65535; the host a name, an IPv4 address or a bracketed IPv6
// address), or nullopt.
std::optional<ListenAddress> parse_listen(std::string_view text);

// The subjects `machine`'s user may publish to, and those it may subscribe to.
std::vector<std::string> publish_permissions(std::string_view machine);
std::vector<std::string> subscribe_permissions(std::string_view machine);

// The text of nats-server.conf for `config`. invalid_argument, naming the culprit, for an
// invalid or repeated machine name, a key that is not a user public key, a listen address
// parse_listen refuses, a relative store_dir, only one of the TLS files, or a path with a
// character the file cannot carry (a quote, a backslash, a control character).
Result<std::string> server_config_text(const ServerConfig& config);

}  // namespace kiv
