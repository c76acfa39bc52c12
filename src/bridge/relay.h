// The relay: a loopback door through which `rook send <perch>@<machine>` hands its message to
// this home's running bridge, which publishes it on the connection it holds and answers with what
// became of it. A send that gets no answer it can rely on sends the message itself, with the same
// message id, so that the server keeps only one of two copies.
//
// The door's file names the bridge's process, its address, the server and machine it serves, and
// a token only this user can read. A request carries the token, and the bridge serves no other
// user's process. On the wire a request is "kivr" (read as a frame length, beyond any that a
// perch's listener takes, so a perch never mistakes it for a message), a 4-byte big-endian length
// and that many bytes: one line of JSON ("token", "id", "machine") and the message's payload. The
// answer is a 4-byte big-endian length and one JSON object ("verdict", "reason", "behind").
//
// Any thread; a RelayListener is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/platform.h"

namespace kiv {

// The largest payload (route line and body) a sender hands to the bridge; a larger one goes the
// sender's own way, so that what the bridge holds for senders stays small.
constexpr std::size_t RELAY_MAX_PAYLOAD = 1024 * 1024;

// How long a sender waits for the bridge's answer once its request is written. The bridge waits
// less than that for the server (RELAY_PUBLISH_WAIT), so that it answers in time.
constexpr std::chrono::milliseconds RELAY_ANSWER_WAIT{4000};
constexpr std::chrono::milliseconds RELAY_PUBLISH_WAIT{2000};

// Where a running bridge takes messages from its home's senders.
struct RelayDoor {
  uint32_t pid = 0;
  SocketAddress address;
  std::string token;    // 32 hexadecimal digits
  std::string server;   // the bridge's server URL(s), as set
  std::string machine;  // the bridge's machine name
};

// Writes `door` to `file`, whole or not at all.
Status write_relay_door(const std::filesystem::path& file, const RelayDoor& door);

// The door in `file`, when it is one: nullopt when the file is missing, too long, malformed, or
// names no loopback address. Says nothing about whether its bridge still runs.
std::optional<RelayDoor> read_relay_door(const std::filesystem::path& file);

// One message for another machine.
struct RelayRequest {
  std::string msg_id;      // 32 hexadecimal digits, as new_message_id makes them
  std::string to_machine;  // a machine name
  std::string payload;     // encode_message's form
};

// What the bridge made of a request.
enum class RelayVerdict {
  sent,     // the server acknowledged it
  queued,   // in the outbox behind `behind` earlier messages for its machine
  stored,   // in the outbox: the server did not take it, for `reason`, which may pass
  refused,  // not sent and not kept: the server refuses it for good, for `reason`
};

struct RelayAnswer {
  RelayVerdict verdict = RelayVerdict::sent;
  std::string reason;
  int64_t behind = 0;
};

// Hands `request` to the bridge behind `door`. Its answer, or nullopt when there is none to rely
// on: no connection, a listener of another user, a failed write, no well-formed answer within
// RELAY_ANSWER_WAIT. The request is then taken back (the connection reset), and the bridge, when
// it reads it late, drops it.
std::optional<RelayAnswer> relay_send(const RelayDoor& door, const RelayRequest& request);

class RelayListener {
 public:
  // Binds 127.0.0.1:0 and makes a fresh token.
  static Result<RelayListener> open();

  const SocketAddress& address() const { return address_; }
  const std::string& token() const { return token_; }

  // Called for each well-formed request; `withdrawn` tells whether its sender has taken it back
  // meanwhile. Returns the answer, or nullopt to leave the sender without one (it then sends the
  // message itself).
  using Handler = std::function<std::optional<RelayAnswer>(const RelayRequest& request,
                                                           const std::function<bool()>& withdrawn)>;

  // Waits up to `wait_ms` for a sender and serves it with `handle`. A sender of another user, one
  // with another token, a malformed or oversized request, or one not fully sent within a second
  // is dropped unanswered.
  void serve_one(int wait_ms, const Handler& handle);

 private:
  RelayListener() = default;
  Socket socket_;
  SocketAddress address_;
  std::string token_;
};

}  // namespace kiv
