// What travels between machines: addresses "<perch>@<machine>", the subject and stream names,
// the message payload, message ids, and the checks on a server URL. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/message_id.h"
#include "common/protocol.h"
#include "common/rookery.h"

namespace kiv {

// Each machine's messages wait in a stream of their own ("KIV_TO_<machine>", subjects
// "kiv.to.<machine>.from.*") that only its bridge reads. The sending machine is a token of the
// subject, so a server can let each machine publish only under its own name.
std::string stream_name(std::string_view machine);
std::string stream_subjects(std::string_view machine);

// The subject of a message from `from_machine` to `to_machine`.
std::string message_subject(std::string_view to_machine, std::string_view from_machine);

// The sending machine of `subject` when it is a valid subject of `machine`'s stream.
std::optional<std::string> sender_machine(std::string_view subject, std::string_view machine);

// The server drops a second message with an id it has seen within this window.
constexpr std::chrono::seconds DUPLICATE_WINDOW{120};

// A message waits this long for its machine's bridge before the server drops it.
constexpr std::chrono::hours STREAM_MAX_AGE{24 * 7};

// The key-value bucket of live perches, one key per machine, and how long a key lives unless
// its bridge refreshes it.
constexpr std::string_view PRESENCE_BUCKET = "kiv_presence";
constexpr std::chrono::seconds PRESENCE_TTL{30};

// The bucket's stream, and the subject a machine writes its own key on.
constexpr std::string_view PRESENCE_STREAM = "KV_kiv_presence";
std::string presence_subject(std::string_view machine);

// Where a machine of a deployment that `rook bridge setup` wrote reaches the JetStream API of
// the account that holds the streams: only the calls it may make are imported there.
constexpr std::string_view MACHINE_API_PREFIX = "kiv.js";

// The prefix of the reply subjects of `machine`'s connections ("_INBOX_<machine>"), so that a
// server can let each machine receive its own replies and no one else's; an empty machine is
// the administrator who creates the streams, with a prefix no machine's can be.
std::string inbox_prefix(std::string_view machine);

// A perch on a named machine.
struct RemoteAddress {
  std::string perch;
  std::string machine;
};

// Splits "<perch>@<machine>" at its last "@". Nullopt when there is no "@" (a local perch).
// The parts are not checked.
std::optional<RemoteAddress> split_remote_address(std::string_view recipient);

// The durable consumer name of `machine`'s bridge.
std::string consumer_name(std::string_view machine);

// `name` up to its first "." when that is a valid machine name, else nullopt.
std::optional<std::string> machine_from_host_name(std::string_view name);

// One message between machines. The sending machine travels in the subject, never in here.
struct WireMessage {
  std::string to;    // recipient perch on the receiving machine
  std::string from;  // sending perch; empty: none
  std::string body;
};

// The payload: one line of compact JSON with the texts "to" and "from", a "\n", then the body's
// bytes as they are (any bytes, so the payload is never much larger than the body).
std::string encode_message(const WireMessage& m);

// A decoded payload whose body is a view into it, so that the largest body is not copied.
struct WireView {
  std::string to;
  std::string from;
  std::string_view body;  // valid while the payload is
};

// The longest route line read (two perch ids, escaped), and the longest payload of the older
// form: unescaping its body costs another copy, and no bridge of this version sends it.
constexpr std::size_t MAX_ROUTE_LINE_BYTES = 4096;
constexpr std::size_t MAX_OLDER_FORM_BYTES = 64 * 1024;

// Nullopt when `payload` is not of that form, or its route line is longer than
// MAX_ROUTE_LINE_BYTES or nested deeper than JSON documents are read. The older form, one JSON
// object of the texts "to", "from", "from_machine" and "body", is read too, up to
// MAX_OLDER_FORM_BYTES (its "from_machine" is ignored; its body, unescaped, then lives in
// `storage`).
std::optional<WireView> decode_view(std::string_view payload, std::string& storage);

// decode_view with a body of its own.
std::optional<WireMessage> decode_message(std::string_view payload);

// The largest payload the stream takes: a frame's worth of body and the routing line; and
// room for the headers beside it.
constexpr std::size_t MAX_PAYLOAD_BYTES = MAX_MESSAGE_BYTES + 4096;
constexpr std::size_t MAX_HEADER_BYTES = 4096;

// The most a machine's stream holds: messages, bytes and the size of one message, and messages
// from one sending machine (each sender's messages have a subject of their own). A message
// beyond a bound is refused to its sender, never dropped from the stream.
struct StreamLimits {
  int64_t max_messages = 10000;
  int64_t max_bytes = 256 * 1024 * 1024;
  int64_t max_message_bytes = static_cast<int64_t>(MAX_PAYLOAD_BYTES + MAX_HEADER_BYTES);
  int64_t max_messages_per_sender = 2000;
};

// The smallest limit on one message a stream may be given.
constexpr int64_t MIN_MESSAGE_LIMIT = 4096;

// The presence stream: at most one value per machine, each at most PRESENCE_MAX_BYTES, so it
// holds at most presence_max_bytes for a deployment of `machines`.
constexpr int64_t PRESENCE_MAX_BYTES = 256 * 1024;
constexpr int64_t presence_max_bytes(int machines) {
  return (machines < 1 ? 1 : machines) * (PRESENCE_MAX_BYTES + MAX_HEADER_BYTES);
}

// Nullopt when a body from the perch `from` on `from_machine` fits one frame as its recipient
// will get it; else the reason. Checked before sending and again on receipt.
std::optional<std::string> message_size_problem(std::string_view from, std::string_view body,
                                                std::string_view from_machine);

// Nullopt when `urls` (one URL, or several separated by ",") may be used; else the reason.
// Refused: an empty list, a scheme other than nats:// or tls://, a user or password in the URL
// (secrets belong in a creds file or the environment), and a host other than loopback unless
// `tls_ca` or `insecure`.
std::optional<std::string> server_url_problem(std::string_view urls, bool tls_ca, bool insecure);

}  // namespace kiv
