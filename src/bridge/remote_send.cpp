#include "bridge/remote_send.h"

#include <chrono>
#include <optional>

#include "bridge/nats_link.h"
#include "bridge/relay.h"
#include "bridge/settings.h"
#include "bridge/store.h"
#include "common/trace.h"
#include "common/win_spawn.h"
#include "platform/platform.h"

namespace kiv {

namespace {

// A send gives up on the server soon: it has the outbox to fall back on.
constexpr std::chrono::milliseconds SEND_TIMEOUT{3000};

// The answer of this home's running bridge to `entry`, when it serves `s`'s server and machine
// and answers in time; nullopt when the sender must send the message itself (no bridge, a
// body too large for the relay, silence).
std::optional<RelayAnswer> relay_through_bridge(const BridgeSettings& s,
                                                const std::string& to_machine,
                                                const OutboxEntry& entry) {
  if (entry.payload.size() > RELAY_MAX_PAYLOAD) return std::nullopt;
  auto door = read_relay_door(bridge_relay_path());
  if (!door || door->server != s.server || door->machine != s.machine ||
      door->pid == current_pid() || !is_process_alive(door->pid)) {
    return std::nullopt;
  }
  return relay_send(*door, RelayRequest{entry.msg_id, to_machine, entry.payload});
}

// What became of a message, whether the bridge or the send itself sent it.
Result<RemoteSendReport> report(const RelayAnswer& answer, const std::string& to_machine) {
  switch (answer.verdict) {
    case RelayVerdict::sent:
      return RemoteSendReport{RemoteSent::server, ""};
    case RelayVerdict::queued:
      return RemoteSendReport{RemoteSent::outbox, "stored in the outbox behind " +
                                                      std::to_string(answer.behind) +
                                                      " earlier message(s) for " + to_machine +
                                                      "; the bridge forwards them in order"};
    case RelayVerdict::stored:
      return RemoteSendReport{RemoteSent::outbox,
                              "the server did not take the message (" + answer.reason +
                                  "); stored in the outbox, the bridge forwards it once the "
                                  "server answers"};
    case RelayVerdict::refused:
      break;
  }
  return Error{ErrorKind::permission,
               "message not sent: the server refuses it (" + answer.reason + ")"};
}

}  // namespace

Result<RemoteSendReport> send_remote(const RemoteAddress& to, std::string_view from,
                                     std::string_view body) {
  auto settings = client_settings();
  if (!settings) return settings.error();
  const WireMessage message{to.perch, std::string(from), std::string(body)};
  if (auto problem = message_size_problem(message.from, message.body, settings->machine)) {
    return Error{ErrorKind::too_large, "message not sent: " + *problem};
  }
  OutboxEntry entry{0, new_message_id(), message_subject(to.machine, settings->machine),
                    encode_message(message), unix_now_secs()};
  if (auto answer = relay_through_bridge(*settings, to.machine, entry)) {
    return report(*answer, to.machine);
  }
  auto store = BridgeStore::open(bridge_store_path());
  // Behind messages for the same machine still in the outbox, this one waits its turn, so
  // that their order holds.
  if (store) {
    auto waiting = store->outbox_count(entry.subject);
    if (waiting && *waiting > 0 && store->outbox_add(entry)) {
      return report(RelayAnswer{RelayVerdict::queued, "", *waiting}, to.machine);
    }
  }
  Status sent = [&]() -> Status {
    auto link = NatsLink::connect(*settings, NatsLink::Mode::kOneShot, SEND_TIMEOUT);
    if (!link) return link.error();
    return link->publish(entry.subject, entry.msg_id, entry.payload);
  }();
  if (sent) return report(RelayAnswer{RelayVerdict::sent, "", 0}, to.machine);
  if (is_final_publish_failure(sent.error())) {
    return report(RelayAnswer{RelayVerdict::refused, sent.error().message, 0}, to.machine);
  }
  if (store && store->outbox_add(entry)) {
    return report(RelayAnswer{RelayVerdict::stored, sent.error().message, 0}, to.machine);
  }
  return Error{ErrorKind::io, "message not sent: the server did not take it (" +
                                  sent.error().message + ") and the outbox " +
                                  (store ? std::string("refused it")
                                         : "cannot be opened: " + store.error().message)};
}

}  // namespace kiv
