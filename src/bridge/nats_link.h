// One connection to the NATS server with JetStream: the message streams, a durable pull
// consumer per machine, and the presence stream (one key per machine, kept as a key-value
// bucket keeps its keys). The only module that speaks to libnats.
//
// A machine of a deployment that `rook bridge setup` wrote is in an account of its own and
// reaches the streams through what that account imports (server_config.h); on a server of one
// account (a test server on loopback) every call goes to that account's JetStream, and a bridge
// makes what it needs. A link finds out which on its first call that needs it.
//
// A NatsLink is used by one thread at a time. Errors carry libnats's status code and its text
// (with the server's JetStream error code when there is one).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "bridge/settings.h"
#include "bridge/wire.h"

namespace kiv {

// One message fetched from the consumer. Acknowledge it only once it is safe with the perch.
class IncomingMessage {
 public:
  struct Raw;
  explicit IncomingMessage(std::unique_ptr<Raw> raw);
  IncomingMessage(IncomingMessage&&) noexcept;
  IncomingMessage& operator=(IncomingMessage&&) noexcept;
  ~IncomingMessage();

  // The sender's message id ("Nats-Msg-Id"), empty when it has none.
  std::string msg_id() const;
  std::string subject() const;
  // Valid while this message lives.
  std::string_view payload() const;
  // How many times the server has offered it, this time included (1 when it cannot tell).
  int64_t deliveries() const;

  // Tells the server the message is done with; a lost acknowledgement means a redelivery.
  Status ack();
  // Asks the server to offer it again after `delay`.
  void nak(std::chrono::milliseconds delay) noexcept;

 private:
  std::unique_ptr<Raw> raw_;
};

// True for a failure of NatsLink::publish that no retry mends (too_large, permission).
bool is_final_publish_failure(const Error& e);

class NatsLink {
 public:
  struct State;

  // How the connection behaves when the server goes away.
  enum class Mode {
    kOneShot,     // fail fast, no reconnection (a command that falls back to the outbox)
    kLongLived,   // reconnect without end (the bridge)
    kBackground,  // as kLongLived, and the first connection too is made in the background:
                  // connect() returns at once, and connected() tells when the link is up
  };

  // Connects to `s.server` with the nkey seed file, creds file, CA file and token of `s`; the
  // connection's reply subjects begin with inbox_prefix(s.machine). `timeout` bounds the
  // connection and each JetStream request.
  static Result<NatsLink> connect(const BridgeSettings& s, Mode mode,
                                  std::chrono::milliseconds timeout);

  // True while the connection to the server is up (not connecting, reconnecting or closed).
  bool connected() const;
  // True once the connection has given up for good (the server refused its login twice).
  bool closed() const;

  NatsLink(NatsLink&&) noexcept;
  NatsLink& operator=(NatsLink&&) noexcept;
  ~NatsLink();

  // The last error the connection met, when it has met one (a refused login, a certificate that
  // does not verify).
  std::optional<Error> last_error() const;

  // ---- The administrator's calls: making and removing what the machines use ----

  // Creates `machine`'s message stream within `limits`, or brings an existing one to them.
  Status ensure_stream(std::string_view machine, const StreamLimits& limits);

  // Creates the durable consumer of `machine`'s bridge on its stream, or brings it to our
  // settings.
  Status ensure_consumer(std::string_view machine);

  // Creates the presence stream for a deployment of `machines`, or brings it to our settings.
  Status ensure_presence(int machines);

  // The machines that have a stream on the server, in name order.
  Result<std::vector<std::string>> machines_with_streams();

  // Deletes `machine`'s stream, with its consumer and whatever waits in it, and its presence
  // key. A stream already gone is no error.
  Status remove_machine(std::string_view machine);

  // ---- A machine's calls ----

  // `machine`'s stream as it stands: on a server of one account a missing one is made.
  Status use_stream(std::string_view machine);

  // Publishes `payload` on `subject` with `msg_id` and waits for the server's acknowledgement
  // (a duplicate within the window is acknowledged too, as already stored). The error's kind
  // sorts it: too_large and permission are final (a machine outside the deployment is "no
  // machine <m> in this deployment"); not_found (no stream takes the subject yet), timed_out and
  // other (a full stream among them) may pass; io means the connection is gone.
  Status publish(std::string_view subject, std::string_view msg_id, std::string_view payload);

  // Binds the durable consumer of `machine` on its stream: the administrator's, in an account
  // of its own (an error that says how to make it when it is missing), else made when missing.
  Status subscribe(std::string_view machine);

  // Up to `batch` messages of the consumer, as soon as there are any, waiting at most `wait` for
  // the first; none on a timeout. What one call holds stays within one largest message's worth:
  // a message above 1 MiB comes alone (given up to 2 s more to arrive). Requires subscribe().
  Result<std::vector<IncomingMessage>> fetch(int batch, std::chrono::milliseconds wait);

  // On a server of one account, makes the presence stream when it is missing.
  Status open_presence();

  // Puts `value` under `key`, or deletes the key (a marker that readers skip).
  Status put_presence(std::string_view key, std::string_view value);
  Status delete_presence(std::string_view key);

  // Puts `value` under `key` only when the key holds no value: nullopt when it is now ours,
  // else the value it holds.
  Result<std::optional<std::string>> claim_presence(std::string_view key, std::string_view value);

  // Every live key of the presence stream with its value, in key order (at most 4096); an
  // absent stream on a server of one account is an empty list.
  Result<std::vector<std::pair<std::string, std::string>>> presence_entries();

 private:
  explicit NatsLink(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kiv
