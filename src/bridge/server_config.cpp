#include "bridge/server_config.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/text.h"
#include "bridge/nkeys.h"
#include "bridge/wire.h"
#include "common/protocol.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

Error refused(const std::string& what) { return Error{ErrorKind::invalid_argument, what}; }

bool is_host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A path the configuration can carry in double quotes as it is.
std::optional<std::string> quotable_path(const fs::path& p) {
  const std::string text = path_text(p);
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return std::nullopt;
    }
  }
  return text;
}

void append_list(std::string& out, const char* indent, const std::vector<std::string>& subjects) {
  for (const auto& s : subjects) out += std::string(indent) + "\"" + s + "\"\n";
}

}  // namespace

std::optional<ListenAddress> parse_listen(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  if (host.starts_with("[")) {
    if (host.size() < 3 || !host.ends_with("]") ||
        host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") !=
            std::string_view::npos) {
      return std::nullopt;
    }
  } else if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) {
    return std::nullopt;
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(value)};
}

std::vector<std::string> publish_permissions(std::string_view machine) {
  const std::string stream = stream_name(machine);
  const std::string consumer = stream + "." + consumer_name(machine);
  const std::string presence(PRESENCE_STREAM);
  return {
      // Its own messages, to any machine: the subject names the sender.
      message_subject("*", machine),
      // Its own stream (made by the administrator: the server does not look into what a
      // stream's maker asks it to take in) and its own durable consumer on it, and the
      // acknowledgements of what that consumer delivers.
      "$JS.API.INFO",
      "$JS.API.STREAM.INFO." + stream,
      "$JS.API.CONSUMER.CREATE." + consumer,
      "$JS.API.CONSUMER.DURABLE.CREATE." + consumer,
      "$JS.API.CONSUMER.INFO." + consumer,
      "$JS.API.CONSUMER.MSG.NEXT." + consumer,
      "$JS.ACK." + consumer + ".>",
      // The presence bucket: its own key to write, every key to read. Listing the keys takes
      // a short-lived consumer of the bucket, with flow control, found by its subjects (the
      // names of streams tell no one's messages).
      "$JS.API.STREAM.NAMES",
      "$JS.API.STREAM.INFO." + presence,
      presence_subject(machine),
      "$JS.API.DIRECT.GET." + presence + ".>",
      "$JS.API.STREAM.MSG.GET." + presence,
      "$JS.API.CONSUMER.CREATE." + presence,
      "$JS.API.CONSUMER.CREATE." + presence + ".>",
      "$JS.API.CONSUMER.DELETE." + presence + ".>",
      "$JS.FC." + presence + ".>",
  };
}

std::vector<std::string> subscribe_permissions(std::string_view machine) {
  // Every reply of the server comes to the connection's own inboxes.
  return {inbox_prefix(machine) + ".>"};
}

Result<std::string> server_config_text(const ServerConfig& config) {
  // Without users the server would let anyone in.
  if (config.machines.empty()) return refused("no machine given");
  if (!is_user_public_key(config.admin_public_key)) {
    return refused("the administrator's key is not a user nkey public key");
  }
  std::set<std::string> seen;
  for (const auto& [machine, key] : config.machines) {
    if (!is_valid_machine_name(machine)) {
      return refused("invalid machine name '" + utf8_lossy(machine) +
                     "': use 1 to 64 of A-Z a-z 0-9 - _");
    }
    if (!seen.insert(machine).second) return refused("machine " + machine + " is named twice");
    if (!is_user_public_key(key)) {
      return refused("the key of " + machine + " is not a user nkey public key");
    }
  }
  if (!parse_listen(config.listen)) {
    return refused("invalid listen address '" + utf8_lossy(config.listen) +
                   "': use HOST:PORT (an IPv6 host in brackets)");
  }
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    return refused("TLS needs both the certificate and its key");
  }
  // Each path as the file carries it, in double quotes.
  auto quoted = [](const fs::path& p) -> Result<std::string> {
    auto text = quotable_path(p);
    if (!text || !p.is_absolute()) {
      return refused(single_quoted(utf8_lossy(path_text(p))) +
                     " cannot go into the configuration: give an absolute path without "
                     "quotes, backslashes or control characters");
    }
    return "\"" + *text + "\"";
  };
  if (config.store_dir.empty()) return refused("no JetStream storage directory given");
  auto store_dir = quoted(config.store_dir);
  if (!store_dir) return store_dir.error();
  std::string tls;
  if (!config.tls_cert.empty()) {
    auto cert = quoted(config.tls_cert);
    if (!cert) return cert.error();
    auto key = quoted(config.tls_key);
    if (!key) return key.error();
    tls = "\ntls {\n  cert_file: " + *cert + "\n  key_file: " + *key + "\n}\n";
  }

  std::string out =
      "# nats-server configuration written by `rook bridge setup`; run it again to change it.\n"
      "# Each machine's user may publish only its own messages and reach only its own stream,\n"
      "# consumer, presence key and replies.\n"
      "listen: \"" +
      config.listen +
      "\"\n"
      "max_payload: " +
      std::to_string(MAX_PAYLOAD_BYTES + MAX_HEADER_BYTES) +
      "\n"
      "\njetstream {\n  store_dir: " +
      *store_dir + "\n}\n" + tls;
  out += "\nauthorization {\n  users: [\n";
  // The administrator: streams, consumers and buckets, and its own replies; no messages.
  out += "    # the administrator (rook bridge setup --create-streams)\n    {\n      nkey: \"" +
         config.admin_public_key + "\"\n      permissions: {\n";
  out += "        publish: {\n          allow: [\n";
  append_list(out, "            ", {"$JS.API.>"});
  out += "          ]\n        }\n        subscribe: {\n          allow: [\n";
  append_list(out, "            ", {inbox_prefix("") + ".>"});
  out += "          ]\n        }\n      }\n    }\n";
  for (const auto& [machine, key] : config.machines) {
    out += "    # " + machine + "\n    {\n      nkey: \"" + key + "\"\n      permissions: {\n";
    out += "        publish: {\n          allow: [\n";
    append_list(out, "            ", publish_permissions(machine));
    out += "          ]\n        }\n        subscribe: {\n          allow: [\n";
    append_list(out, "            ", subscribe_permissions(machine));
    out += "          ]\n        }\n      }\n    }\n";
  }
  out += "  ]\n}\n";
  return out;
}

}  // namespace kiv
