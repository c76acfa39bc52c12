#include "bridge/wire.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_doc.h"
#include "base/text.h"

namespace kiv {

namespace {

// Loopback hosts: "localhost", 127.0.0.0/8 and ::1 (bracketed in a URL).
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::optional<std::string> url_problem(std::string_view url, bool tls_ca, bool insecure) {
  const std::string shown = single_quoted(url);
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return shown + " has no nats:// or tls:// scheme";
  const std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "nats" && scheme != "tls") {
    return shown + ": only nats:// and tls:// servers are supported";
  }
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.find('@') != std::string_view::npos) {
    return "the server URL holds a user or password; put secrets in a creds file (--creds) or "
           "in KIV_NATS_TOKEN, never on the command line";
  }
  std::string_view host = rest;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return shown + " names no host";
  if (!is_loopback_host(host) && !tls_ca && !insecure) {
    return shown +
           " is not on this machine: give --tls-ca FILE to check the server's certificate, or "
           "--insecure to send in the clear";
  }
  return std::nullopt;
}

}  // namespace

std::optional<RemoteAddress> split_remote_address(std::string_view recipient) {
  auto at = recipient.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return RemoteAddress{std::string(recipient.substr(0, at)), std::string(recipient.substr(at + 1))};
}

std::string stream_name(std::string_view machine) { return "KIV_TO_" + std::string(machine); }

std::string stream_subjects(std::string_view machine) {
  return "kiv.to." + std::string(machine) + ".from.*";
}

std::string message_subject(std::string_view to_machine, std::string_view from_machine) {
  return "kiv.to." + std::string(to_machine) + ".from." + std::string(from_machine);
}

std::optional<std::string> sender_machine(std::string_view subject, std::string_view machine) {
  const std::string prefix = "kiv.to." + std::string(machine) + ".from.";
  if (!subject.starts_with(prefix)) return std::nullopt;
  const std::string_view from = subject.substr(prefix.size());
  if (!is_valid_machine_name(from)) return std::nullopt;
  return std::string(from);
}

std::string presence_subject(std::string_view machine) {
  return "$KV." + std::string(PRESENCE_BUCKET) + "." + std::string(machine);
}

std::string inbox_prefix(std::string_view machine) {
  return machine.empty() ? "_KIV_ADMIN_INBOX" : "_INBOX_" + std::string(machine);
}

std::string consumer_name(std::string_view machine) { return "kiv-bridge-" + std::string(machine); }

std::optional<std::string> machine_from_host_name(std::string_view name) {
  std::string_view first = name.substr(0, name.find('.'));
  if (!is_valid_machine_name(first)) return std::nullopt;
  return std::string(first);
}

std::string encode_message(const WireMessage& m) {
  nlohmann::ordered_json route{{"to", m.to}, {"from", m.from}};
  return route.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n" +
         m.body;
}

std::optional<WireView> decode_view(std::string_view payload, std::string& storage) {
  // The route line never holds a raw "\n" (JSON escapes it); the older form has none at all.
  // Either is measured before it is parsed, and parsed only so deep: what another machine sends
  // must not cost more than its size.
  const std::size_t nl = payload.substr(0, MAX_OLDER_FORM_BYTES + 1).find('\n');
  const bool older = nl == std::string_view::npos;
  const std::string_view head = older ? payload : payload.substr(0, nl);
  if (head.size() > (older ? MAX_OLDER_FORM_BYTES : MAX_ROUTE_LINE_BYTES)) return std::nullopt;
  auto doc = parse_json_doc(head);
  if (!doc || !doc->is_object()) return std::nullopt;
  const JsonDoc& j = *doc;
  WireView m;
  std::string ignored_machine;
  std::vector<std::pair<const char*, std::string*>> fields = {{"to", &m.to}, {"from", &m.from}};
  if (older) fields.insert(fields.end(), {{"from_machine", &ignored_machine}, {"body", &storage}});
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  m.body = older ? std::string_view(storage) : payload.substr(nl + 1);
  return m;
}

std::optional<WireMessage> decode_message(std::string_view payload) {
  std::string storage;
  auto view = decode_view(payload, storage);
  if (!view) return std::nullopt;
  return WireMessage{std::move(view->to), std::move(view->from), std::string(view->body)};
}

std::optional<std::string> message_size_problem(std::string_view from, std::string_view body,
                                                std::string_view from_machine) {
  const std::size_t frame = payload_size(remote_sender(from, from_machine), body);
  if (frame <= MAX_MESSAGE_BYTES) return std::nullopt;
  return "the message is " + std::to_string(frame) + " bytes with its sender, above the limit of " +
         std::to_string(MAX_MESSAGE_BYTES);
}

std::optional<std::string> server_url_problem(std::string_view urls, bool tls_ca, bool insecure) {
  if (urls.empty()) return "no server URL given";
  while (true) {
    auto comma = urls.find(',');
    std::string_view one = urls.substr(0, comma);
    while (one.starts_with(' ')) one.remove_prefix(1);
    while (one.ends_with(' ')) one.remove_suffix(1);
    if (auto problem = url_problem(one, tls_ca, insecure)) return problem;
    if (comma == std::string_view::npos) return std::nullopt;
    urls.remove_prefix(comma + 1);
  }
}

}  // namespace kiv
