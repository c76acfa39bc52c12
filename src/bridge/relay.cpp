#include "bridge/relay.h"

#include <random>

#include <nlohmann/json.hpp>

#include "bridge/wire.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "io/files.h"

namespace kiv {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view MAGIC = "kivr";
// A request's header line beside the payload.
constexpr std::size_t MAX_REQUEST_BYTES = RELAY_MAX_PAYLOAD + 4096;
constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024;
constexpr std::size_t MAX_DOOR_FILE_BYTES = 4096;

// Loopback answers at once; a bridge that does not is treated as absent.
constexpr milliseconds CONNECT_WAIT{500};
constexpr milliseconds WRITE_WAIT{1000};
// A sender has this long from its connection to deliver its whole request.
constexpr milliseconds READ_WAIT{1000};

constexpr struct {
  RelayVerdict verdict;
  std::string_view name;
} VERDICTS[] = {{RelayVerdict::sent, "sent"},
                {RelayVerdict::queued, "queued"},
                {RelayVerdict::stored, "stored"},
                {RelayVerdict::refused, "refused"}};

// Reads a length prefix and that many bytes, refusing a length above `max`.
std::optional<std::string> read_counted(ByteStream& s, std::size_t max) {
  unsigned char prefix[LENGTH_PREFIX_BYTES];
  if (!read_exact(s, reinterpret_cast<char*>(prefix), sizeof prefix)) return std::nullopt;
  const std::size_t n = decode_length_prefix(prefix);
  if (n > max) return std::nullopt;
  std::string bytes(n, '\0');
  if (!read_exact(s, bytes.data(), n)) return std::nullopt;
  return bytes;
}

// 32 hexadecimal digits straight from the system's random source: message ids come from a fast
// generator whose later outputs would tell its earlier ones, which a secret must not share.
std::string new_token() {
  std::random_device source;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  for (int word = 0; word < 4; ++word) {
    uint32_t v = source();
    for (int i = 0; i < 8; ++i, v >>= 4) token += HEX[v & 0xF];
  }
  return token;
}

// Compares in time that does not depend on where the texts differ.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The text of `key` in the object `j`, or nullopt.
std::optional<std::string> text_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string encode_answer(const RelayAnswer& a) {
  nlohmann::ordered_json j;
  for (const auto& v : VERDICTS) {
    if (v.verdict == a.verdict) j["verdict"] = v.name;
  }
  j["reason"] = a.reason;
  j["behind"] = a.behind;
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return length_prefix(static_cast<uint32_t>(text.size())) + text;
}

std::optional<RelayAnswer> decode_answer(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto name = text_field(j, "verdict");
  auto reason = text_field(j, "reason");
  auto behind = j.find("behind");
  if (!name || !reason || behind == j.end() || !behind->is_number_integer()) return std::nullopt;
  for (const auto& v : VERDICTS) {
    if (v.name == *name && behind->get<int64_t>() >= 0) {
      return RelayAnswer{v.verdict, std::move(*reason), behind->get<int64_t>()};
    }
  }
  return std::nullopt;
}

// The request on `s`, when it is whole, well formed and carries `token`.
std::optional<RelayRequest> read_request(ByteStream& s, std::string_view token) {
  char magic[MAGIC.size()];
  if (!read_exact(s, magic, sizeof magic) || std::string_view(magic, sizeof magic) != MAGIC) {
    return std::nullopt;
  }
  auto bytes = read_counted(s, MAX_REQUEST_BYTES);
  if (!bytes) return std::nullopt;
  const std::size_t nl = bytes->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  auto header = nlohmann::json::parse(std::string_view(*bytes).substr(0, nl), nullptr, false);
  if (!header.is_object()) return std::nullopt;
  auto sent_token = text_field(header, "token");
  auto id = text_field(header, "id");
  auto machine = text_field(header, "machine");
  if (!sent_token || !same_token(*sent_token, token) || !id || !is_message_id(*id) || !machine ||
      !is_valid_machine_name(*machine)) {
    return std::nullopt;
  }
  bytes->erase(0, nl + 1);
  return RelayRequest{std::move(*id), std::move(*machine), std::move(*bytes)};
}

}  // namespace

Status write_relay_door(const std::filesystem::path& file, const RelayDoor& door) {
  nlohmann::ordered_json j{{"pid", door.pid},
                           {"address", format_socket_address(door.address)},
                           {"token", door.token},
                           {"server", door.server},
                           {"machine", door.machine}};
  std::filesystem::path temp = file;
  temp += ".tmp";
  return replace_file(file, temp, j.dump() + "\n");
}

std::optional<RelayDoor> read_relay_door(const std::filesystem::path& file) {
  auto text = read_file_head(file, MAX_DOOR_FILE_BYTES + 1);
  if (!text || text->size() > MAX_DOOR_FILE_BYTES) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto pid = j.find("pid");
  auto address = text_field(j, "address");
  auto token = text_field(j, "token");
  auto server = text_field(j, "server");
  auto machine = text_field(j, "machine");
  if (pid == j.end() || !pid->is_number_unsigned() || !address || !token || !server || !machine) {
    return std::nullopt;
  }
  auto socket_address = parse_socket_address(*address);
  if (!socket_address || socket_address->ip != "127.0.0.1" || !is_message_id(*token) ||
      !is_valid_machine_name(*machine) || pid->get<uint64_t>() == 0 ||
      pid->get<uint64_t>() > UINT32_MAX) {
    return std::nullopt;
  }
  return RelayDoor{static_cast<uint32_t>(pid->get<uint64_t>()), std::move(*socket_address),
                   std::move(*token), std::move(*server), std::move(*machine)};
}

std::optional<RelayAnswer> relay_send(const RelayDoor& door, const RelayRequest& request) {
  auto conn = connect_tcp(door.address, CONNECT_WAIT);
  // A port that another user has taken since the bridge stopped is no door of ours.
  if (!conn || listener_owner(*conn) == PeerOwner::other_user) return std::nullopt;
  // Until the answer is read, closing resets the connection: the bridge then drops the request.
  set_abortive_close(*conn, true);
  nlohmann::ordered_json header{
      {"token", door.token}, {"id", request.msg_id}, {"machine", request.to_machine}};
  const std::string line = header.dump() + "\n";
  std::string bytes;
  bytes.reserve(MAGIC.size() + LENGTH_PREFIX_BYTES + line.size() + request.payload.size());
  bytes.append(MAGIC).append(
      length_prefix(static_cast<uint32_t>(line.size() + request.payload.size())));
  bytes.append(line).append(request.payload);
  SocketStream out(*conn, steady_clock::now() + WRITE_WAIT);
  if (!write_all(out, bytes)) return std::nullopt;
  SocketStream in(*conn, steady_clock::now() + RELAY_ANSWER_WAIT);
  auto text = read_counted(in, MAX_ANSWER_BYTES);
  if (!text) return std::nullopt;
  auto answer = decode_answer(*text);
  if (answer) set_abortive_close(*conn, false);
  return answer;
}

Result<RelayListener> RelayListener::open() {
  auto socket = listen_tcp(SocketAddress{"127.0.0.1", 0}, 64);
  if (!socket) return socket.error();
  auto address = local_address(*socket);
  if (!address) return address.error();
  RelayListener l;
  l.socket_ = std::move(*socket);
  l.address_ = std::move(*address);
  l.token_ = new_token();
  return l;
}

void RelayListener::serve_one(int wait_ms, const Handler& handle) {
  auto ready = wait_readable(socket_, wait_ms);
  if (!ready || !*ready) return;
  auto conn = accept_connection(socket_);
  // Loopback is open to every local user; the token is the proof, this a first sieve.
  if (!conn || peer_owner(*conn) == PeerOwner::other_user) return;
  SocketStream in(*conn, steady_clock::now() + READ_WAIT);
  auto request = read_request(in, token_);
  if (!request) return;
  const Socket& sender = *conn;
  auto answer = handle(*request, [&sender] { return peer_reset(sender); });
  if (!answer) return;
  SocketStream out(*conn, steady_clock::now() + WRITE_WAIT);
  (void)write_all(out, encode_answer(*answer));
}

}  // namespace kiv
