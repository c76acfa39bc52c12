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

std::string machine_account(std::string_view machine) { return "MACHINE_" + std::string(machine); }

std::vector<SharedService> machine_services(std::string_view machine,
                                            const std::vector<std::string>& machines) {
  const std::string stream = stream_name(machine);
  const std::string consumer = stream + "." + consumer_name(machine);
  const std::string api = std::string(MACHINE_API_PREFIX);
  std::vector<SharedService> services;
  // Its own messages, to each machine of the deployment: the subject names the sender. A
  // machine outside it is no subject of this account, and the server says so at once.
  for (const auto& to : machines) {
    const std::string subject = message_subject(to, machine);
    services.push_back({subject, subject});
  }
  // Its own durable consumer, made by the administrator: what it holds, the next messages, and
  // the acknowledgements of what it delivers.
  services.push_back({"$JS.API.CONSUMER.INFO." + consumer, api + ".CONSUMER.INFO." + consumer});
  services.push_back(
      {"$JS.API.CONSUMER.MSG.NEXT." + consumer, api + ".CONSUMER.MSG.NEXT." + consumer, true});
  services.push_back({"$JS.ACK." + consumer + ".>", "$JS.ACK." + consumer + ".>"});
  // Its own presence key to write.
  services.push_back({presence_subject(machine), presence_subject(machine)});
  return services;
}

std::vector<SharedService> presence_reading() {
  const std::string direct_get = ".DIRECT.GET." + std::string(PRESENCE_STREAM);
  const std::string by_key = direct_get + "." + presence_subject(">");
  const std::string api(MACHINE_API_PREFIX);
  return {{"$JS.API" + direct_get, api + direct_get}, {"$JS.API" + by_key, api + by_key}};
}

std::vector<std::string> publish_permissions(std::string_view machine,
                                             const std::vector<std::string>& machines) {
  // Any destination, so that one outside the deployment draws the server's "no responders"
  // rather than a refusal that only a time-out would report.
  std::vector<std::string> subjects{message_subject("*", machine)};
  for (const SharedService& s : machine_services(machine, machines)) {
    if (!s.seen_as.starts_with("kiv.to.")) subjects.push_back(s.seen_as);
  }
  for (const SharedService& s : presence_reading()) subjects.push_back(s.seen_as);
  return subjects;
}

std::vector<std::string> subscribe_permissions(std::string_view machine) {
  // Every reply of the server comes to the connection's own inboxes.
  return {inbox_prefix(machine) + ".>"};
}

namespace {

// A quoted list of strings, one a line.
std::string quoted_list(const std::string& indent, const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += indent + "\"" + item + "\"\n";
  return out;
}

// A user known by its nkey, allowed to publish and subscribe to these subjects only.
std::string user_entry(const std::string& indent, const std::string& key,
                       const std::vector<std::string>& publish,
                       const std::vector<std::string>& subscribe) {
  const std::string in = indent + "  ";
  return indent + "{\n" + in + "nkey: \"" + key + "\"\n" + in + "permissions: {\n" + in +
         "  publish: { allow: [\n" + quoted_list(in + "    ", publish) + in + "  ] }\n" + in +
         "  subscribe: { allow: [\n" + quoted_list(in + "    ", subscribe) + in + "  ] }\n" + in +
         "}\n" + indent + "}\n";
}

}  // namespace

std::optional<std::string> stream_limits_problem(const StreamLimits& l) {
  const int64_t largest = static_cast<int64_t>(MAX_PAYLOAD_BYTES + MAX_HEADER_BYTES);
  if (l.max_messages < 1 || l.max_bytes < 1 || l.max_messages_per_sender < 1) {
    return "the stream limits must be positive";
  }
  if (l.max_message_bytes < MIN_MESSAGE_LIMIT || l.max_message_bytes > largest) {
    return "the largest message must be from " + std::to_string(MIN_MESSAGE_LIMIT) + " to " +
           std::to_string(largest) + " bytes";
  }
  if (l.max_bytes < l.max_message_bytes) {
    return "a stream must hold at least one message of the largest size";
  }
  return std::nullopt;
}

Result<std::string> server_config_text(const ServerConfig& config) {
  // Without users the server would let anyone in.
  if (config.machines.empty()) return refused("no machine given");
  if (config.machines.size() > static_cast<std::size_t>(MAX_MACHINES)) {
    return refused("at most " + std::to_string(MAX_MACHINES) + " machines make a deployment");
  }
  if (!is_user_public_key(config.admin_public_key)) {
    return refused("the administrator's key is not a user nkey public key");
  }
  std::set<std::string> seen;
  std::vector<std::string> machines;
  for (const auto& [machine, key] : config.machines) {
    if (!is_valid_machine_name(machine)) {
      return refused("invalid machine name '" + utf8_lossy(machine) +
                     "': use 1 to 64 of A-Z a-z 0-9 - _");
    }
    if (!seen.insert(machine).second) return refused("machine " + machine + " is named twice");
    if (!is_user_public_key(key)) {
      return refused("the key of " + machine + " is not a user nkey public key");
    }
    machines.push_back(machine);
  }
  if (!parse_listen(config.listen)) {
    return refused("invalid listen address '" + utf8_lossy(config.listen) +
                   "': use HOST:PORT (an IPv6 host in brackets)");
  }
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    return refused("TLS needs both the certificate and its key");
  }
  if (auto problem = stream_limits_problem(config.limits)) return refused(*problem);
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
  std::string pid_file;
  if (!config.pid_file.empty()) {
    auto pid = quoted(config.pid_file);
    if (!pid) return pid.error();
    // `nats-server --signal reload=<this file>` finds the server among others on the host.
    pid_file = "pid_file: " + *pid + "\n";
  }

  // What the streams' account may hold: the streams and consumers of the largest deployment,
  // all on disk. A reload, which adding a machine needs, leaves an
  // account's limits as the server started with them, so they do not follow the number of
  // machines. The files are bounded stream by stream: an account limit on them is refused by a
  // server whose disk is smaller than the largest deployment's streams.
  const int64_t n = MAX_MACHINES;
  const int64_t largest = std::max<int64_t>(config.limits.max_message_bytes, PRESENCE_MAX_BYTES);
  std::string out =
      "# nats-server configuration written by `rook bridge setup`; run it again to change it.\n"
      "# The streams and the presence live in the account " +
      std::string(STREAMS_ACCOUNT) +
      ", which only the administrator logs into;\n"
      "# each machine has an account of its own, into which " +
      std::string(STREAMS_ACCOUNT) +
      " exports only what that machine may do.\n"
      "listen: \"" +
      config.listen + "\"\nmax_payload: " + std::to_string(largest) + "\n" + pid_file +
      "\njetstream {\n  store_dir: " + *store_dir + "\n}\n" + tls;

  const std::vector<SharedService> reading = presence_reading();
  out += "\naccounts {\n  \"" + std::string(STREAMS_ACCOUNT) + "\": {\n";
  out += "    jetstream: { max_mem: 0, max_streams: " + std::to_string(n + 1) +
         ", max_consumers: " + std::to_string(n) + " }\n";
  out += "    users: [\n      # the administrator (rook bridge setup --create-streams)\n";
  out += user_entry("      ", config.admin_public_key, {"$JS.API.>", presence_subject("*")},
                    {inbox_prefix("") + ".>"});
  out += "    ]\n    exports: [\n";
  // Every machine's account, that of one added on a reload too (a reload does not widen an
  // export's list of accounts): the accounts of this file are the deployment's machines alone.
  for (const SharedService& s : reading) out += "      { service: \"" + s.subject + "\" }\n";
  for (const auto& m : machines) {
    out += "      # " + m + "\n";
    for (const SharedService& s : machine_services(m, machines)) {
      out += "      { service: \"" + s.subject + "\", accounts: [\"" + machine_account(m) + "\"]" +
             (s.streamed ? ", response_type: \"stream\"" : "") + " }\n";
    }
  }
  out += "    ]\n  }\n";
  for (const auto& [m, key] : config.machines) {
    out += "  # " + m + "\n  \"" + machine_account(m) + "\": {\n    users: [\n";
    out += user_entry("      ", key, publish_permissions(m, machines), subscribe_permissions(m));
    out += "    ]\n    imports: [\n";
    std::vector<SharedService> services = machine_services(m, machines);
    services.insert(services.end(), reading.begin(), reading.end());
    for (const SharedService& s : services) {
      out += "      { service: { account: \"" + std::string(STREAMS_ACCOUNT) + "\", subject: \"" +
             s.subject + "\" }" + (s.seen_as != s.subject ? ", to: \"" + s.seen_as + "\"" : "") +
             " }\n";
    }
    out += "    ]\n  }\n";
  }
  out += "}\n";
  return out;
}

}  // namespace kiv
