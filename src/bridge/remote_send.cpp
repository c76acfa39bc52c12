#include "bridge/remote_send.h"

#include <chrono>
#include <optional>

#include "bridge/nats_link.h"
#include "bridge/relay.h"
#include "bridge/settings.h"
#include "bridge/store.h"
#include "common/trace.h"
#include "common/win_spawn.h"
#include "io/files.h"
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

// The outbox entry of a message from `from` to `to`, for the machine `s` names; an Error when
// the message is too large to go.
Result<OutboxEntry> outbox_entry(const BridgeSettings& s, const RemoteAddress& to,
                                 std::string_view from, std::string_view body) {
  const WireMessage message{to.perch, std::string(from), std::string(body)};
  if (auto problem = message_size_problem(message.from, message.body, s.machine)) {
    return Error{ErrorKind::too_large, "message not sent: " + *problem};
  }
  return OutboxEntry{0, new_message_id(), message_subject(to.machine, s.machine),
                     encode_message(message), unix_now_secs()};
}

// The receiving machine of a subject message_subject made, or nullopt.
std::optional<std::string> receiving_machine(std::string_view subject) {
  constexpr std::string_view PREFIX = "kiv.to.";
  if (!subject.starts_with(PREFIX)) return std::nullopt;
  subject.remove_prefix(PREFIX.size());
  const std::size_t end = subject.find(".from.");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(subject.substr(0, end));
}

// The message sent later that `e` holds, or nullopt when it is not in the form ours take.
std::optional<RemoteLater> later_of(const LaterEntry& e) {
  const std::optional<WireMessage> m = decode_message(e.entry.payload);
  const std::optional<std::string> machine = receiving_machine(e.entry.subject);
  if (!m || !machine) return std::nullopt;
  return RemoteLater{e.id, m->to + "@" + *machine, e.send_at, m->from, m->body};
}

}  // namespace

Result<RemoteLater> schedule_remote(const RemoteAddress& to, std::string_view from,
                                    std::string_view body, int64_t at, std::string_view id) {
  auto settings = client_settings();
  if (!settings) return settings.error();
  Result<OutboxEntry> entry = outbox_entry(*settings, to, from, body);
  if (!entry) return entry.error();
  auto store = BridgeStore::open(bridge_store_path());
  if (!store) return store.error();
  const LaterEntry later{std::string(id), at, std::move(*entry)};
  if (Status kept = store->later_add(later); !kept) return kept.error();
  return RemoteLater{later.id, to.perch + "@" + to.machine, at, std::string(from),
                     std::string(body)};
}

Result<std::vector<RemoteLater>> remote_later() {
  const std::filesystem::path file = locate_bridge_store_path();
  if (!path_exists(file)) return std::vector<RemoteLater>{};
  auto store = BridgeStore::open(file);
  if (!store) return store.error();
  Result<std::vector<LaterEntry>> all = store->later_all();
  if (!all) return all.error();
  std::vector<RemoteLater> out;
  for (const LaterEntry& e : *all) {
    if (auto later = later_of(e)) out.push_back(std::move(*later));
  }
  return out;
}

Result<std::optional<RemoteLater>> cancel_remote_later(std::string_view id) {
  Result<std::vector<RemoteLater>> all = remote_later();
  if (!all) return all.error();
  for (const RemoteLater& later : *all) {
    if (later.id != id) continue;
    auto store = BridgeStore::open(bridge_store_path());
    if (!store) return store.error();
    Result<bool> gone = store->later_remove(id);
    if (!gone) return gone.error();
    // Gone since we looked: the bridge sent it on.
    if (!*gone) return std::optional<RemoteLater>();
    return std::optional<RemoteLater>(later);
  }
  return std::optional<RemoteLater>();
}

Result<RemoteSendReport> send_remote(const RemoteAddress& to, std::string_view from,
                                     std::string_view body) {
  auto settings = client_settings();
  if (!settings) return settings.error();
  Result<OutboxEntry> made = outbox_entry(*settings, to, from, body);
  if (!made) return made.error();
  OutboxEntry entry = std::move(*made);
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
